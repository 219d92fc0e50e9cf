"""``pytest --quon`` with collection errors and failure limits ends as plain
pytest does: ``--continue-on-collection-errors`` runs the tests that
collected and reports the errors, ``-x`` and ``--maxfail`` stop the run
(the workers get no more tests once the limit is reached)."""
import re

import pytest

from conftest import site_pytest_version
from shop_runs import make_shop
from test_quon_runs import shop_of_files

TEST_A = """\
def test_a1():
    pass


def test_a2():
    assert 0


def test_a3():
    pass
"""

TEST_C = """\
def test_c1():
    pass


def test_c2():
    pass
"""

BROKEN = "def test_broken(:\n    pass\n"


def only_tests(outcomes):
    """The outcomes of tests, without the collection errors JUnit lists."""
    return {k: v for k, v in outcomes.items() if "test_broken" not in k}


@pytest.fixture(scope="module")
def project(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("collect-src")
    (src / "tests").mkdir()
    (src / "tests" / "test_a.py").write_text(TEST_A)
    (src / "tests" / "test_c.py").write_text(TEST_C)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    run.baseline = run.pytest()
    assert run.baseline.returncode == 1 and run.baseline.job_id, run.baseline.output[-3000:]
    (run.root / "tests" / "test_broken.py").write_text(BROKEN)
    return run


# Arguments -> (exit status, whether the collected tests run), as plain
# pytest has them with one module that does not collect.
COLLECT_CASES = {
    (): (2, False),
    ("--continue-on-collection-errors",): (1, True),
    ("-x",): (1, False),
    ("-x", "--continue-on-collection-errors"): (1, False),
    # The error in the last module: the collection ends, then the run stops.
    ("-x", "tests/test_a.py", "tests/test_broken.py"): (2, False),
}


def stop_lines(output):
    """The short summary's collection errors and the lines on why the run
    stopped ("!!! Interrupted: 1 error during collection !!!")."""
    return [ln for ln in re.sub(r"\x1b\[[0-9;]*m", "", output).splitlines()
            if ln.startswith(("ERROR tests/", "!!!"))]


@pytest.mark.parametrize("args", list(COLLECT_CASES), ids=lambda a: " ".join(a) or "plain")
def test_collection_errors_end_the_run_as_in_plain_pytest(project, args):
    status, runs = COLLECT_CASES[args]
    plain = project.pytest(*args, quon=False)
    res = project.pytest(*args, "--quon-no-baseline")
    assert plain.returncode == status, plain.output[-3000:]
    assert res.returncode == status, res.output[-3000:]
    assert "ERROR collecting tests/test_broken.py" in res.output, res.output[-3000:]
    assert "INTERNALERROR" not in res.output, res.output[-3000:]
    assert only_tests(res.outcomes) == only_tests(plain.outcomes), res.output[-3000:]
    assert bool(only_tests(res.outcomes)) == runs, res.output[-3000:]
    assert stop_lines(res.stdout) == stop_lines(plain.stdout), res.output[-3000:]


def test_selecting_run_continues_after_collection_errors(project):
    # test_a1 edited: it runs with test_a2, which failed before; the others
    # are skipped as redundant, and the broken module is reported.
    project.edit("tests/test_a.py", "def test_a1():\n    pass", "def test_a1():\n    assert True")
    try:
        plain = project.pytest("--continue-on-collection-errors", quon=False)
        res = project.pytest("--continue-on-collection-errors", "--quon-baseline", project.baseline.job_id,
                             "--quon-skip-redundant")
    finally:
        project.restore()
        (project.root / "tests" / "test_broken.py").write_text(BROKEN)
    assert plain.returncode == res.returncode == 1, res.output[-3000:]
    assert "ERROR collecting tests/test_broken.py" in res.output, res.output[-3000:]
    ran = only_tests(res.outcomes)
    # The edited test and the one that failed before.
    assert set(ran) >= {"tests/test_a.py::test_a1", "tests/test_a.py::test_a2"}, res.output[-3000:]
    assert all(plain.outcomes[k] == v for k, v in ran.items()), res.output[-3000:]


def test_failure_limit_stops_handing_out_tests(tmp_path_factory, local_daemon, site_python):
    # A failure first, then enough slow tests that a run going on to the end
    # takes far longer than one that stops.
    src = tmp_path_factory.mktemp("maxfail-src")
    (src / "tests").mkdir()
    slow = "".join("\n\ndef test_slow%d():\n    time.sleep(0.5)\n" % i for i in range(16))
    (src / "tests" / "test_fail.py").write_text("import time\n\n\ndef test_fails():\n    assert 0\n" + slow)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    for args, stop in ((("-x",), "stopping after 1 failures"), (("--maxfail", "1"), "stopping after 1 failures")):
        res = run.pytest(*args, "--quon-no-baseline")
        assert res.returncode == 1, res.output[-3000:]
        assert stop in res.output, res.output[-3000:]
        assert res.outcomes["tests/test_fail.py::test_fails"] == "failed", res.output[-3000:]
        assert len(res.outcomes) < 17, res.output[-3000:]


# The master's report of a failure (the test does not run in its process)
# leaves a mark the workers can see.
PROMPT_CONFTEST = """\
import os
import pathlib

MARK = pathlib.Path(__file__).parent / "failure-reported"


def pytest_runtest_logreport(report):
    running_here = os.environ.get("PYTEST_CURRENT_TEST", "").startswith(report.nodeid + " ")
    if report.failed and not running_here:
        MARK.write_text(report.nodeid)
"""

# A slow test, so that the failure right after it is no part of an earlier
# batch of reports; then a test that waits for the master to report the
# failure, and more tests for -x to spare.
PROMPT_TESTS = """\
import pathlib
import time

ROOT = pathlib.Path(__file__).parent.parent


def test_0_slow():
    time.sleep(1.2)


def test_1_fails():
    assert 0


def test_2_waits_for_the_report():
    (ROOT / "waited").write_text("started")
    deadline = time.monotonic() + 15
    while not (ROOT / "failure-reported").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    (ROOT / "waited").write_text("reported" if (ROOT / "failure-reported").exists() else "not reported")
""" + "".join("\n\ndef test_3_after_%02d():\n    pass\n" % i for i in range(20))


def test_failure_reaches_the_master_while_the_next_test_runs(tmp_path_factory, local_daemon, site_python):
    # Finished tests travel in batches; a failure must not wait for the tests
    # after it to end, or -x and --maxfail stop late (and the progress shows
    # it late).
    src = tmp_path_factory.mktemp("prompt-src")
    (src / "tests").mkdir()
    (src / "conftest.py").write_text(PROMPT_CONFTEST)
    (src / "tests" / "test_prompt.py").write_text(PROMPT_TESTS)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    res = run.pytest("-x", "--quon-no-baseline", "--quon-workers", "1")
    assert res.returncode == 1, res.output[-3000:]
    assert "stopping after 1 failures" in res.output, res.output[-3000:]
    assert (run.root / "failure-reported").read_text() == "tests/test_prompt.py::test_1_fails"
    # The waiting test saw the report, or the stop came before it started;
    # a test that started runs to its end.
    waited = run.root / "waited"
    assert not waited.exists() or waited.read_text() == "reported", res.output[-3000:]
    if waited.exists():
        assert res.outcomes["tests/test_prompt.py::test_2_waits_for_the_report"] == "passed", res.output[-3000:]


# A test that runs on one worker while the other fails: the failure comes
# once the slow test has started, and the slow test's body and its fixture's
# teardown each leave a file behind when they get to run.
DRAIN_TESTS = """\
import pathlib
import time

import pytest

ROOT = pathlib.Path(__file__).parent.parent


@pytest.fixture
def resource():
    yield
    (ROOT / "teardown-done").write_text("done")


def test_0_slow(resource):
    (ROOT / "slow-started").write_text("started")
    time.sleep(2)
    (ROOT / "body-done").write_text("done")


def test_1_fails_while_the_slow_test_runs():
    deadline = time.monotonic() + 15
    while not (ROOT / "slow-started").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert 0
"""


@pytest.mark.parametrize("args", [("-x",), ("--maxfail", "1")], ids=["x", "maxfail"])
def test_stop_lets_a_started_test_finish_and_tear_down(tmp_path_factory, local_daemon, site_python, args):
    # Plain pytest never cuts a test short: a test that has started when the
    # failure limit is reached runs to its end, teardown included, and is
    # reported.
    src = tmp_path_factory.mktemp("drain-src")
    (src / "tests").mkdir()
    (src / "tests" / "test_drain.py").write_text(DRAIN_TESTS)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    res = run.pytest(*args, "--quon-no-baseline", "--quon-workers", "2")
    assert res.returncode == 1, res.output[-3000:]
    assert "stopping after 1 failures" in res.output, res.output[-3000:]
    assert (run.root / "slow-started").exists(), res.output[-3000:]
    assert (run.root / "body-done").exists(), res.output[-3000:]
    assert (run.root / "teardown-done").exists(), res.output[-3000:]
    assert res.outcomes == {"tests/test_drain.py::test_0_slow": "passed",
                            "tests/test_drain.py::test_1_fails_while_the_slow_test_runs": "failed"}, res.output[-3000:]


DIFF = """\
import builtins
import sys

_import = builtins.__import__


def check(module):
    return module


def _imp(*args, **kwargs):
    before = set(sys.modules)
    module = _import(*args, **kwargs)
    for name in set(sys.modules) - before:
        check(sys.modules[name])
    return module


# Every import after this one goes through the project's own __import__,
# which looks at each module it loads, as it looks at those loaded before.
builtins.__import__ = _imp
for _module in list(sys.modules.values()):
    check(_module)
"""


# A change that breaks the import of a project module: its path, the text
# replaced and what replaces it, in a project of its own.
IMPORT_BREAKS = {
    # The module raises at import: the test module importing it does not
    # collect.
    "raises-at-import": ({
        "app.py": "def setup():\n    return 1\n\n\nVALUE = setup()\n",
        "tests/test_a.py": "import app\n\n\ndef test_a():\n    assert app.VALUE == 1\n",
        "tests/test_b.py": "def test_b():\n    pass\n",
    }, "app.py", "    return 1\n", "    raise TypeError('broken')\n"),
    # The program replaces builtins.__import__ with a function of its own
    # that looks at every module an import loads; the change makes that
    # function raise, at the import of its module (after the replacement)
    # and at every import of a module not loaded yet: the test modules do
    # not collect, and neither would any import of ours in the same process
    # after it.
    "program-import-hook": ({
        "app/__init__.py": "",
        "app/diff.py": DIFF,
        "tests/test_a.py": "from app import diff\nimport colorsys\n\n\ndef test_a():\n    assert diff.check(1) == 1\n",
        "tests/test_b.py": "import app.diff\n\n\ndef test_b():\n    pass\n",
    }, "app/diff.py", "    return module\n", "    raise TypeError('unhashable')\n"),
}


@pytest.mark.parametrize("case", list(IMPORT_BREAKS))
def test_selecting_run_ends_on_a_change_that_breaks_imports(case, tmp_path_factory, local_daemon, site_python):
    """A selecting run after a change that breaks the collection of test
    modules reports their errors and ends with plain pytest's status,
    whatever it selected."""
    files, path, old, new = IMPORT_BREAKS[case]
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, case, files)
    first = run.pytest()
    assert first.returncode == 0 and first.job_id, first.output[-3000:]
    run.edit(path, old, new)
    for args in ((), ("--continue-on-collection-errors",)):
        plain = run.pytest(*args, quon=False)
        assert plain.returncode == (1 if args else 2), plain.output[-3000:]
        res = run.pytest(*args, "--quon-baseline", first.job_id, "--quon-skip-redundant")
        assert res.returncode == plain.returncode, res.stdout[-3000:]
        assert "ERROR collecting tests/test_a.py" in res.output, res.stdout[-3000:]
        assert "INTERNALERROR" not in res.output, res.output[-3000:]
        assert stop_lines(res.stdout) == stop_lines(plain.stdout), res.stdout[-3000:]


def test_collection_that_breaks_off_does_not_end_as_a_run_with_nothing_to_do(tmp_path_factory, local_daemon,
                                                                              site_python):
    """A hook of the project raises during the collection (no collection
    error of a module: pytest's collection itself breaks off, an internal
    error in plain pytest): the run fails and shows the error."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "collect-crash-src", {
        "tests/conftest.py": ("def pytest_collectstart(collector):\n"
                              "    if collector.name == 'test_b.py':\n"
                              "        raise RuntimeError('collection broke off')\n"),
        "tests/test_a.py": "def test_a():\n    pass\n",
        "tests/test_b.py": "def test_b():\n    pass\n",
    })
    plain = run.pytest(quon=False)
    res = run.pytest("--quon-no-baseline")
    if site_pytest_version() < (8, 0):
        # pytest 7 names the module by its path from the root, "tests/test_b.py": nothing breaks.
        assert res.returncode == plain.returncode == 0 and res.outcomes == plain.outcomes, res.output[-3000:]
        return
    assert plain.returncode == 3, plain.output[-3000:]
    assert res.returncode not in (0, 5), res.stdout[-3000:]
    assert "collection broke off" in res.output, res.stdout[-3000:]
