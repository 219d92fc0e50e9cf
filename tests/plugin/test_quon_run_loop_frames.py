"""The frames a test finds above itself (a traceback it prints, a stack it
walks) are those of plain pytest's run loop."""
import pytest

from test_quon_runs import shop_of_files

# Writes, one a line, the file name and function of each frame of pytest
# above the test (trio's KeyboardInterrupt tests print such a stack).
FILES = {
    "tests/test_stack.py": "import os\nimport traceback\n\n\n"
                           "def test_stack():\n"
                           "    frames = [(os.path.basename(f.filename), f.name) for f in traceback.extract_stack()]\n"
                           "    frames = [f for f in frames if f[0] in ('main.py', 'plugin.py', 'runner.py')]\n"
                           "    with open(os.environ['STACK_OUT'], 'a') as out:\n"
                           "        out.write(repr(frames) + '\\n')\n",
}


@pytest.mark.xfail(strict=True, reason="a worker's tests run from quon's pytest_runtestloop (plugin.py, "
                   "self.session.run()), not from _pytest/main.py's: a printed stack shows that frame")
def test_a_tests_stack_shows_pytests_run_loop(tmp_path_factory, local_daemon, site_python, tmp_path):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "run-loop-frames-src", FILES)
    out = tmp_path / "stacks.txt"
    plain = run.pytest(quon=False, env={"STACK_OUT": str(out)})
    assert plain.returncode == 0, plain.output[-3000:]
    quon = run.pytest("--quon-workers", "1", env={"STACK_OUT": str(out)})
    assert quon.returncode == 0, quon.output[-3000:]
    stacks = out.read_text().splitlines()
    assert len(stacks) == 2 and "pytest_runtestloop" in stacks[0], stacks
    assert stacks[1] == stacks[0]
