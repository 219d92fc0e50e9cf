"""A conftest that notes the process id at its import and takes any test
report made in another process for a fork child of a test that escaped
into pytest, and ends that process (filelock's suite does this). Plain
pytest runs every test in the process that imported the conftest; quon's
workers are forks of the process that collected the tests, so each of them
ends at its first test and the run ends with every test unfinished."""
import pytest

from test_quon_runs import shop_of_files

CONFTEST = """\
import os

import pytest

_SESSION_PID = os.getpid()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_makereport(item, call):
    if os.getpid() != _SESSION_PID:
        os.write(2, b"fork child escaped into pytest\\n")
        os._exit(70)
"""


@pytest.mark.xfail(strict=True, reason="workers are forks of the process that imported the conftests: a conftest "
                                       "that checks the process id at each report ends them")
def test_a_conftest_that_checks_its_process_id_runs_as_under_plain_pytest(tmp_path_factory, local_daemon,
                                                                            site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "worker-pid-src", {
        "app/__init__.py": "",
        "conftest.py": CONFTEST,
        "tests/test_a.py": "def test_a():\n    pass\n",
    })
    plain = run.pytest(quon=False)
    assert plain.returncode == 0 and plain.outcomes == {"tests/test_a.py::test_a": "passed"}, plain.output[-3000:]
    quon = run.pytest("--quon-no-baseline", "--quon-workers", "1")
    assert quon.outcomes == plain.outcomes, quon.output[-3000:]
    assert quon.returncode == 0, quon.output[-3000:]
