"""The frames a test finds above itself (a traceback it prints, a stack it
walks) are those of plain pytest's run loop."""
from shop_runs import assert_recordings_pass
from test_quon_runs import shop_of_files

# Writes the file name and function of each frame of pytest above the test
# (trio's KeyboardInterrupt tests print such a stack), then every frame from
# pytest's loop down to the test, with its line and source. The test is not
# the first of its worker, and the last: the worker runs it with no test
# after it, sharing a module fixture with the one before.
TEST_STACK = ("import os\nimport traceback\n\nimport pytest\n\n\n"
              "@pytest.fixture(scope='module')\n"
              "def shared():\n"
              "    return 1\n\n\n"
              "def test_first(shared):\n"
              "    pass\n\n\n"
              "def test_stack(shared):\n"
              "    stack = traceback.extract_stack()\n"
              "    frames = [(os.path.basename(f.filename), f.name) for f in stack]\n"
              "    frames = [f for f in frames if f[0] in ('main.py', 'plugin.py', 'runner.py')]\n"
              "    loop = max(i for i, f in enumerate(stack) if f.name == 'pytest_runtestloop')\n"
              "    below = [(os.path.basename(f.filename), f.lineno, f.name, f.line) for f in stack[loop:]]\n"
              "    with open(os.environ['STACK_OUT'], 'a') as out:\n"
              "        out.write(repr(frames) + '\\n' + repr(below) + '\\n')\n")


def test_a_tests_stack_shows_pytests_run_loop(tmp_path_factory, local_daemon, site_python, tmp_path):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "run-loop-frames-src",
                        {"tests/test_stack.py": TEST_STACK})
    out = tmp_path / "stacks.txt"
    plain = run.pytest(quon=False, env={"STACK_OUT": str(out)})
    assert plain.returncode == 0, plain.output[-3000:]
    quon = run.pytest("--quon-workers", "1", env={"STACK_OUT": str(out)})
    assert quon.returncode == 0, quon.output[-3000:]
    stacks = out.read_text().splitlines()
    assert len(stacks) == 4 and "pytest_runtestloop" in stacks[0], stacks
    assert stacks[2] == stacks[0]
    assert "main.py" in stacks[1] and "test_stack" in stacks[1], stacks
    assert stacks[3] == stacks[1]


def test_a_projects_own_run_loop_leaves_the_engines_loop_in_place(tmp_path_factory, local_daemon, site_python):
    """A conftest's loop hook would come before pytest's, and runs each test
    itself, without the protocol hook: the tests still run on the engine's
    workers, reported once each, as before."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "own-run-loop-src", {
        "tests/conftest.py": "from _pytest.runner import runtestprotocol\n\n\n"
                             "def pytest_runtestloop(session):\n"
                             "    for item in session.items:\n"
                             "        runtestprotocol(item, nextitem=None)\n"
                             "    return True\n",
        "tests/test_some.py": "def test_one():\n    pass\n\n\ndef test_two():\n    assert False\n",
    })
    plain = run.pytest(quon=False)
    quon = run.pytest("--quon-workers", "1")
    assert plain.outcomes == {"tests/test_some.py::test_one": "passed", "tests/test_some.py::test_two": "failed"}, \
        plain.output[-3000:]
    assert quon.outcomes == plain.outcomes, quon.output[-3000:]
    assert quon.returncode == plain.returncode == 1, quon.output[-3000:]


# Each test finds pytest's loop frame below it and what its locals name: the
# running test, its index in the session's list, and a test after it or
# None. Where the engine runs from that loop, they named the first test
# collected (and the second) under every test of a worker, and kept both
# alive for the run.
LOOP_LOCALS = ("import sys\n\nimport pytest\n\n\n"
               "def loop_locals():\n"
               "    frame = sys._getframe()\n"
               "    while frame.f_code.co_name != 'pytest_runtestloop' or 'item' not in frame.f_locals:\n"
               "        frame = frame.f_back\n"
               "    return frame.f_locals\n\n\n"
               "@pytest.mark.parametrize('n', range(6))\n"
               "def test_the_loop_names_this_test(n, request):\n"
               "    found = loop_locals()\n"
               "    assert found['item'] is request.node\n"
               "    assert request.session.items[found['i']] is request.node\n"
               "    assert found['nextitem'] is None or found['nextitem'] in request.session.items\n")


def test_pytests_loop_names_the_running_test(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "run-loop-locals-src",
                        {"tests/test_loop.py": LOOP_LOCALS})
    assert_recordings_pass(run, ["tests/test_loop.py::test_the_loop_names_this_test[%d]" % n for n in range(6)],
                           workers=("1", "4"))
