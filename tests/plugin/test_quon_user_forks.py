"""A test that forks (``os.fork``, multiprocessing's fork start method) sees
under ``pytest --quon`` what it sees plainly: CPython 3.12 and later warn
(DeprecationWarning) when a process that forks has other threads, and a
project that turns warnings into errors fails on it; the worker's own threads
must not be there when the test forks."""
import sys
import textwrap

import pytest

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
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            p = multiprocessing.get_context("fork").Process(target=child)
            p.start()
            p.join()
        assert [str(w.message) for w in caught] == [], threads()
        assert p.exitcode == 0
""")


# The worker's threads (the output capture's reader, the telemetry sender, the
# hub's) run while its test does: stopping them around the test's forks is
# still to be done.
@pytest.mark.xfail(sys.version_info >= (3, 12), strict=True,
                   reason="the worker's threads are alive when its test forks")
def test_forks_of_a_test_warn_as_plainly(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "user-forks", {
        "app.py": "def square(x):\n    return x * x\n",
        "tests/test_fork.py": TEST,
    })
    assert_recordings_pass(run, ["tests/test_fork.py::test_fork_warns_nothing"])
