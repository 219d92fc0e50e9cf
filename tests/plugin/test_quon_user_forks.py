"""A test that forks (``os.fork``, multiprocessing's fork start method) sees
under ``pytest --quon`` what it sees plainly: CPython 3.12 and later warn
(DeprecationWarning) when a process that forks has other threads, and a
project that turns warnings into errors fails on it; the worker's own threads
must not be there when the test forks."""
import textwrap


from shop_runs import assert_recordings_pass
from test_quon_runs import shop_of_files

TEST = textwrap.dedent("""\
    import multiprocessing
    import os
    import warnings


    def threads():
        return sorted(open("/proc/self/task/%s/comm" % t).read().strip() for t in os.listdir("/proc/self/task"))


    def child():
        pass


    def test_fork_warns_nothing():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for n in range(3):
                pid = os.fork()
                if pid == 0:
                    os.write(1, b"forked child %d says hi\\n" % n)
                    os._exit(0)
                os.waitpid(pid, 0)
                print("after fork", n, flush=True)
            # More than a pipe holds: a capture whose reader did not come
            # back would block the test here.
            for _ in range(100 if os.environ.get("FORK_BULK") else 0):
                os.write(1, b"x" * 1023 + b"\\n")
            p = multiprocessing.get_context("fork").Process(target=child)
            p.start()
            p.join()
        assert [str(w.message) for w in caught] == [], threads()
        assert p.exitcode == 0
""")


def test_forks_of_a_test_warn_as_plainly(tmp_path_factory, local_daemon, site_python):
    """The worker's threads (its command thread, the telemetry sender, the
    output capture's reader) end before a test's fork and start again after
    it: what the test and its child print still comes out, through quon's
    capture of the terminal and without it."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "user-forks", {
        "app.py": "def square(x):\n    return x * x\n",
        "tests/test_fork.py": TEST,
    })
    assert_recordings_pass(run, ["tests/test_fork.py::test_fork_warns_nothing"])
    res = run.pytest("-s", "--quon-workers", "1", "--quon-no-baseline", env={"FORK_BULK": "1"})
    assert res.returncode == 0 and res.outcomes == {"tests/test_fork.py::test_fork_warns_nothing": "passed"}, \
        res.output[-3000:]
    res = run.pytest("-s", "--quon-workers", "1", "--quon-no-baseline", "--quon-no-capture")
    assert res.returncode == 0, res.output[-3000:]
    for n in range(3):
        assert "forked child %d says hi" % n in res.output and "after fork %d" % n in res.output, res.output[-3000:]
