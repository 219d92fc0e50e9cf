"""``pytest --quon`` on tests whose Python children start Python children of
their own, as a library that pickles functions into a subprocess worker does:
the test runs a script, the script starts a child with a copy of its own
environment and reads everything the child writes. The grandchild sees the
run's variables in the copied environment; whether or not the descriptors
they name reached it, it must write nothing of ours into the program's
output."""
import textwrap

from shop_runs import assert_recordings_pass
from test_quon_runs import shop_of_files

CHILD = textwrap.dedent("""\
    import os
    import subprocess
    import sys

    # What the child writes on its standard error is part of its output.
    cmd = [sys.executable, "-c", "import app; print(app.square(3))"]
    for close_fds in (True, False):
        out = subprocess.run(cmd, capture_output=True, env=os.environ.copy(), close_fds=close_fds)
        assert (out.returncode, out.stdout, out.stderr) == (0, b"9\\n", b""), out
    # A descriptor number in the environment that the child did not inherit.
    env = dict(os.environ)
    if "QUON_CONSOLE_FD" in env:
        env["QUON_CONSOLE_FD"] = "987654"
    out = subprocess.run(cmd, capture_output=True, env=env)
    assert (out.returncode, out.stdout, out.stderr) == (0, b"9\\n", b""), out
    print("ok")
""")

TEST = textwrap.dedent("""\
    import os
    import pathlib
    import subprocess
    import sys
    import tempfile

    import pytest

    CHILD = pathlib.Path(__file__).with_name("child.py")
    ROOT = str(CHILD.parent.parent)


    @pytest.mark.parametrize("where", ["project", "outside"])
    def test_grandchild_output_is_the_program_own(where):
        script = str(CHILD)
        if where == "outside":
            # A script written to a temporary file: the sensor does not
            # follow it, and its children inherit the environment only.
            fd, script = tempfile.mkstemp(suffix="_child.py")
            os.write(fd, CHILD.read_bytes())
            os.close(fd)
        try:
            env = dict(os.environ, PYTHONPATH=ROOT)
            out = subprocess.run([sys.executable, script], capture_output=True, text=True, cwd=ROOT, env=env)
        finally:
            if where == "outside":
                os.unlink(script)
        assert (out.returncode, out.stdout, out.stderr) == (0, "ok\\n", ""), out.stderr
""")


def test_grandchildren_write_only_what_the_program_writes(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "grandchildren", {
        "app.py": "def square(x):\n    return x * x\n",
        "tests/child.py": CHILD,
        "tests/test_grandchild.py": TEST,
    })
    assert_recordings_pass(run, ["tests/test_grandchild.py::test_grandchild_output_is_the_program_own[%s]" % w
                                 for w in ("project", "outside")])
    # At the debug level the terminal is not captured: the console lines of
    # the test's process go to its standard error of before the tests, and
    # its children's (which log at that level too) must go there as well,
    # not into the standard error the test reads.
    expected = dict.fromkeys(["tests/test_grandchild.py::test_grandchild_output_is_the_program_own[%s]" % w
                              for w in ("project", "outside")], "passed")
    res = run.pytest("--quon-workers", "1", "--quon-no-baseline", "--quon-debug")
    assert res.returncode == 0, res.stdout[-3000:]
    assert res.outcomes == expected, res.stdout[-3000:]
