"""A worker's interrupt and termination signals are the program's, as in a
plain run: the interpreter's handler turns SIGINT into KeyboardInterrupt in
a test that interrupts itself (as an async framework's KeyboardInterrupt
tests do), and in a process the test forks, whatever the worker ran before
(a test setting a handler of its own would otherwise mend it for the tests
after it, so that only a worker that starts with such a test fails). So are
the vassal's while it imports the conftests and collects: a conftest (or a
module it imports) that interrupts itself or forks at import sees what it
sees under plain pytest."""
import signal
import textwrap

import pytest

from shop_runs import assert_recordings_pass
from test_quon_runs import shop_of_files

CAUGHT = textwrap.dedent("""\
    def caught(sig):
        \"\"\"Whether this process has a handler for ``sig`` (its bit in SigCgt).\"\"\"
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
        raise AssertionError("no SigCgt line")
""")

INTERRUPTS = textwrap.dedent("""\
    import signal

    import pytest

    from tests.caught import caught


    @pytest.mark.parametrize("n", range(3))
    def test_interrupt_is_a_keyboard_interrupt(n):
        assert caught(signal.SIGINT) and not caught(signal.SIGTERM)
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
""")

FORKS = textwrap.dedent("""\
    import os
    import signal

    from tests.caught import caught


    def test_a_forked_child_keeps_the_interpreters_handler():
        pid = os.fork()
        if pid == 0:
            code = 3 if caught(signal.SIGTERM) else 0
            try:
                signal.raise_signal(signal.SIGINT)
            except KeyboardInterrupt:
                code += 7
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 7, status


    def test_a_handler_the_test_sets_is_used():
        got = []
        old = signal.signal(signal.SIGINT, lambda *a: got.append(1))
        try:
            signal.raise_signal(signal.SIGINT)
        finally:
            signal.signal(signal.SIGINT, old)
        assert got == [1]
""")


@pytest.fixture
def interrupts_not_ignored():
    """A process started in the background of a shell without job control
    ignores SIGINT, and so do the programs it starts (an ignored signal stays
    ignored across exec): Python then installs no handler of its own, in the
    plain run as under quon. A handler of ours here is reset to the default
    action by exec, so the runs this test starts begin as from a terminal."""
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        yield
        return
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.usefixtures("interrupts_not_ignored")
def test_a_workers_interrupts_are_the_interpreters(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "worker-signals", {
        "app.py": "def one():\n    return 1\n",
        "tests/__init__.py": "",
        "tests/caught.py": CAUGHT,
        "tests/test_interrupts.py": INTERRUPTS,
        "tests/test_forks.py": FORKS,
    })
    assert_recordings_pass(run, ["tests/test_forks.py::test_a_forked_child_keeps_the_interpreters_handler",
                                 "tests/test_forks.py::test_a_handler_the_test_sets_is_used"] +
                           ["tests/test_interrupts.py::test_interrupt_is_a_keyboard_interrupt[%d]" % n
                            for n in range(3)], workers=("1", "2", "4"))


# Run at the conftest's import, in the process that collects (and in the
# master, which imports the conftests too): the handlers Python names, those
# the process has, and what a child it forks does with SIGINT.
AT_IMPORT = textwrap.dedent("""\
    import os
    import signal
    import warnings

    from tests.caught import caught


    def _child_interrupted():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a fork beside other threads
            pid = os.fork()
        if pid == 0:
            try:
                signal.raise_signal(signal.SIGINT)
            except KeyboardInterrupt:
                os._exit(7)
            os._exit(0)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


    SEEN = {
        "names": (signal.getsignal(signal.SIGINT) is signal.default_int_handler,
                  signal.getsignal(signal.SIGTERM) is signal.SIG_DFL),
        "caught": (caught(signal.SIGINT), caught(signal.SIGTERM)),
        "child": _child_interrupted(),
    }
""")

SEEN_TEST = textwrap.dedent("""\
    from tests.conftest import SEEN


    def test_the_conftest_saw_the_interpreters_handlers():
        assert SEEN == {"names": (True, True), "caught": (True, False), "child": 7}
""")


@pytest.mark.usefixtures("interrupts_not_ignored")
def test_the_collections_interrupts_are_the_interpreters(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "collect-signals", {
        "app.py": "def one():\n    return 1\n",
        "tests/__init__.py": "",
        "tests/caught.py": CAUGHT,
        "tests/conftest.py": AT_IMPORT,
        "tests/test_seen.py": SEEN_TEST,
    })
    assert_recordings_pass(run, ["tests/test_seen.py::test_the_conftest_saw_the_interpreters_handlers"],
                           workers=("1", "2"))
