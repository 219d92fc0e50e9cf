"""``pytest --quon`` where the engine runs failed tests again and moves tests
between workers: pytest's counts, reports and exit status are those of a
plain run, with every test counted once by its first attempt and the retried
ones named with what their retries ended with;
and a worker whose next test was stolen tears down what that test would have
shared before it sets up a test of another module or class.
"""
import re
import shutil
import sys

import pytest

from shop_runs import make_shop

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def summary_line(output):
    """pytest's final counts ("4 failed, 60 passed"), without the time."""
    lines = [ANSI.sub("", line) for line in output.splitlines()]
    found = [line for line in lines if re.search(r"\d+ (passed|failed|error)", line) and " in " in line]
    assert found, output[-3000:]
    return re.sub(r" in [\d.]+s.*", "", found[-1]).strip("= ")


def short_summary(output):
    """The FAILED and ERROR lines of the short test summary, as printed."""
    lines = [ANSI.sub("", line) for line in output.splitlines()]
    return sorted(line.split(" - ")[0] for line in lines if line.startswith(("FAILED ", "ERROR ")))


PASSING = 56


def write_project(src):
    (src / "tests").mkdir()
    (src / "tests" / "test_flaky.py").write_text(
        "import pathlib\n\n\n"
        "def test_flaky():\n"
        "    mark = pathlib.Path(__file__).resolve().parents[2] / 'flaky.mark'\n"
        "    if not mark.exists():\n"
        "        mark.write_text('failed once')\n"
        "        assert False, 'the first attempt fails'\n")
    (src / "tests" / "test_mixed.py").write_text(
        "import pathlib\n\nimport pytest\n\n\n"
        "@pytest.fixture\ndef broken():\n    raise RuntimeError('set-up fails')\n\n\n"
        "@pytest.mark.parametrize('n', range(%d))\ndef test_ok(n):\n    pass\n\n\n"
        "@pytest.mark.parametrize('n', range(3))\ndef test_fails(n):\n    assert n < 0\n\n\n"
        "def test_setup_error(broken):\n    pass\n" % PASSING)


@pytest.fixture(scope="module")
def mixed(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("mixed-src")
    write_project(src)
    return make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)


def test_retried_failures_are_counted_once_as_in_plain_pytest(mixed):
    """Every failure is retried (the budget allows it): pytest's summary,
    short summary and exit status are the plain run's, each test counted
    once, and a line names every test run again."""
    det = ("tests/test_mixed.py",)
    plain = mixed.pytest(*det, quon=False)
    res = mixed.pytest(*det)
    assert plain.returncode == res.returncode == 1, res.output[-3000:]
    assert summary_line(plain.output) == "3 failed, %d passed, 1 error" % PASSING
    assert summary_line(res.output) == summary_line(plain.output), res.output[-3000:]
    assert short_summary(res.output) == short_summary(plain.output), res.output[-3000:]
    assert res.outcomes == plain.outcomes
    retried = [ANSI.sub("", line) for line in res.output.splitlines() if "RETRIED " in line]
    assert sorted(retried) == sorted(
        ["RETRIED tests/test_mixed.py::test_fails[%d] - failed on attempt 2" % n for n in range(3)]
        + ["RETRIED tests/test_mixed.py::test_setup_error - error on attempt 2"]), res.output[-3000:]
    assert "quon: 4 failed tests run again, counted by the first attempt:" in ANSI.sub("", res.output)


def test_a_failure_whose_retry_passes_counts_as_failed(mixed):
    """test_flaky fails on its first run only: it is still retried and its
    retry noted, but the run reports the first run's failure, with its
    explanation, as a plain run of it does. The saved baseline keeps the
    failure, so that the next selecting run runs the test again."""
    mark = mixed.root.parent / "flaky.mark"
    mark.unlink(missing_ok=True)
    det = ("tests/test_flaky.py", "tests/test_mixed.py::test_ok")
    plain = mixed.pytest(*det, quon=False)
    mark.unlink()
    res = mixed.pytest(*det)
    assert plain.returncode == res.returncode == 1, res.output[-3000:]
    assert summary_line(res.output) == summary_line(plain.output) == "1 failed, %d passed" % PASSING, res.output[-3000:]
    assert res.outcomes == plain.outcomes
    assert res.outcomes["tests/test_flaky.py::test_flaky"] == "failed"
    assert short_summary(res.output) == short_summary(plain.output) == ["FAILED tests/test_flaky.py::test_flaky"]
    out = ANSI.sub("", res.output)
    assert "AssertionError: the first attempt fails" in out, out[-3000:]
    assert ("RETRIED tests/test_flaky.py::test_flaky - passed on attempt 2 (counted as failed, as its first run)"
            in out), out[-3000:]
    assert "quon: 1 failed test run again, counted by the first attempt:" in out
    assert res.job_id, out[-3000:]

    # Nothing changed since: the failed test runs again (and passes now, its
    # mark left by the runs above), the others are redundant where the
    # interpreter has probes.
    again = mixed.pytest(*det, "--quon-baseline", res.job_id, "--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    assert again.outcomes.get("tests/test_flaky.py::test_flaky") == "passed", again.output[-6000:]
    if sys.version_info < (3, 13):
        assert "tests/test_mixed.py::test_ok[0]" not in again.ran, again.output[-3000:]


def write_order_project(src):
    """test_default fails once its module's default changes; test_set, run
    after it, leaves that default set to the value test_default expects."""
    (src / "pkg").mkdir()
    (src / "pkg" / "__init__.py").write_text("")
    (src / "pkg" / "config.py").write_text(
        "run_validators = True\n\n\n"
        "def set_run_validators(run):\n    global run_validators\n    run_validators = run\n")
    (src / "tests").mkdir()
    (src / "tests" / "test_config.py").write_text(
        "from pkg import config\n\n\n"
        "def test_default():\n    assert config.run_validators is True\n\n\n"
        "def test_set():\n    config.set_run_validators(False)\n    assert config.run_validators is False\n"
        "    config.set_run_validators(True)\n")
    (src / "tests" / "test_other.py").write_text(
        "import pytest\n\n\n@pytest.mark.parametrize('n', range(20))\ndef test_other(n):\n    pass\n")


def test_a_failure_that_later_tests_mend_stays_a_failure(tmp_path_factory, local_daemon, site_python):
    """After the default changes, test_default fails in every plain run; its
    retry runs after test_set restored the default and passes. The test must
    still count as failed, as in the plain run."""
    src = tmp_path_factory.mktemp("order-src")
    write_order_project(src)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    first = run.pytest("--quon-workers", "1", "--quon-no-baseline")
    assert first.returncode == 0 and first.job_id, first.output[-3000:]
    edit = ("pkg/config.py", "run_validators = True", "run_validators = False")
    plain = run.pytest_edited(*edit, quon=False)
    assert plain.outcomes["tests/test_config.py::test_default"] == "failed", plain.output[-3000:]
    res = run.pytest_edited(*edit, "--quon-workers", "1", "--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert res.outcomes["tests/test_config.py::test_default"] == "failed", res.output[-3000:]
    assert res.returncode == 1

def run_teardown_scenario(run):
    """Runs the teardown project until its scenario happened: test_a2 stolen
    from test_a1's worker, which then took tests of module c. Which idle
    worker steals what depends on timing, so a run may miss it (then it
    passes without showing anything); three runs are allowed. Returns the
    run's result and its marks."""
    marks = run.root.parent / "marks"
    for _ in range(3):
        shutil.rmtree(marks, ignore_errors=True)
        res = run.pytest("--quon-workers", "3", "--quon-no-baseline", timeout=240)
        assert "previous item was not torn down" not in res.output
        assert "RETRIED" not in res.output, res.output[-3000:]
        read = {p.name: p.read_text() for p in marks.iterdir()}
        if read.get("a1.done") == "stolen" and "c." + read["a1"] in read:
            return res, read
    raise AssertionError("the scenario did not happen in three runs:\n" + res.output[-3000:])


def test_worker_tears_down_what_its_stolen_next_test_would_have_shared(tmp_path_factory, local_daemon, site_python):
    """Worker 1 runs test_a1 told that test_a2 of the same class comes next,
    so the class and module stay set up after it; meanwhile worker 0, whose
    tests come first, runs dry and steals test_a2 and the rest of the class.
    Idle then, test_a1's worker steals tests of another module and class,
    collected after its own, from worker 2: test_a1's class and module are
    torn down (class first) before those set up. (pytest would otherwise stop
    them with "previous item was not torn down properly", and the engine's
    retry of them would hide it.)"""
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="teardown_project")
    res, read = run_teardown_scenario(run)
    assert read["a2"] != read["a1"]
    torn = read["c." + read["a1"]].split(",")
    assert torn[-2:] == ["class TestSlow", "module a"], torn
    assert res.returncode == 0, res.output[-3000:]
    assert set(res.outcomes.values()) == {"passed"} and len(res.outcomes) == 21, res.outcomes


def test_a_late_teardown_error_is_the_earlier_tests_teardown_error(tmp_path_factory, local_daemon, site_python):
    """The class fixture's teardown fails on test_a1's worker, which tears
    the class down late (its next test stolen): the error is reported as the
    teardown error of the class's test it ran last, and fails the run. That
    is test_a1, or a later test of the class that the worker took back once
    idle (they come after its own). (It fails once: that worker may later
    steal more of the class's tests.)"""
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="teardown_project")
    run.edit("tests/test_a.py", 'yield from state.scope("class TestSlow")',
             'yield from state.scope("class TestSlow")\n'
             '        if state.read("a1") == str(os.getpid()) and state.read("failed") is None:\n'
             '            state.mark("failed")\n'
             '            raise RuntimeError("class teardown fails")')
    res, read = run_teardown_scenario(run)
    last = read["last." + read["a1"]]
    out = ANSI.sub("", res.output)
    assert "ERROR at teardown of TestSlow.%s" % last in out, out[-3000:]
    assert "RuntimeError: class teardown fails" in out
    assert "ERROR tests/test_a.py::TestSlow::%s" % last in out
    assert res.returncode == 1


def write_burst_project(src):
    """A burst of instant tests, then a long one, then a few more, in one
    module; another module whose last test waits for the long one to start,
    so that its worker runs dry while the first is inside the long test with
    the burst's finish reports still held (they leave in batches). Every
    test appends its name to runs.txt beside the project. The waiting module
    is collected first: a worker runs its tests in collection order, so one
    that had run a waiting test collected after the long one's module could
    not take its last tests (a run on a loaded machine went that way)."""
    (src / "tests").mkdir()
    (src / "tests" / "marks.py").write_text(
        "import os\nimport pathlib\nimport time\n\n"
        "MARKS = pathlib.Path(__file__).resolve().parents[2] / 'marks'\n\n\n"
        "def ran(name):\n"
        "    MARKS.mkdir(exist_ok=True)\n"
        "    with open(MARKS / 'runs.txt', 'a') as f:\n"
        "        f.write('%s %d\\n' % (name, os.getpid()))\n\n\n"
        "def wait_for(name, limit=15):\n"
        "    deadline = time.monotonic() + limit\n"
        "    while not (MARKS / name).exists() and time.monotonic() < deadline:\n"
        "        time.sleep(0.01)\n")
    (src / "tests" / "__init__.py").write_text("")
    (src / "tests" / "test_b.py").write_text(
        "import time\n\nimport pytest\n\nfrom .marks import MARKS, ran, wait_for\n\n\n"
        "@pytest.mark.parametrize('n', range(20))\ndef test_burst(n):\n    ran('burst%d' % n)\n\n\n"
        "def test_long():\n"
        "    ran('long')\n"
        "    (MARKS / 'long.started').write_text('')\n"
        "    wait_for('other.idle')\n"
        "    time.sleep(1.5)  # the other worker, idle, steals meanwhile\n\n\n"
        "@pytest.mark.parametrize('n', range(5))\ndef test_tail(n):\n    ran('tail%d' % n)\n")
    (src / "tests" / "test_a.py").write_text(
        "import time\n\nimport pytest\n\nfrom .marks import MARKS, ran, wait_for\n\n\n"
        "@pytest.mark.parametrize('n', range(25))\ndef test_other(n):\n"
        "    ran('other%d' % n)\n"
        "    if n == 24:\n"
        "        wait_for('long.started')\n"
        "        time.sleep(0.3)\n"
        "        (MARKS / 'other.idle').write_text('')\n")


def test_a_stolen_test_runs_once(tmp_path_factory, local_daemon, site_python):
    """The master steals from a worker deep in a long test whose earlier
    tests it has not heard of yet: the thief gets only what that worker
    gives up, and no test runs twice."""
    src = tmp_path_factory.mktemp("burst-src")
    write_burst_project(src)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    res = run.pytest("--quon-workers", "2", "--quon-no-baseline", timeout=120)
    assert res.returncode == 0, res.output[-3000:]
    assert len(res.outcomes) == 51 and set(res.outcomes.values()) == {"passed"}, res.outcomes
    runs = [line.split() for line in (run.root.parent / "marks" / "runs.txt").read_text().splitlines()]
    names = [name for name, _ in runs]
    twice = sorted({name for name in names if names.count(name) > 1})
    assert not twice, "ran more than once: %s\n%s" % (twice, res.output[-3000:])
    assert len(names) == 51
    pid = dict(runs)
    # The scenario happened: the tests after the long one were stolen.
    assert any(pid["tail%d" % n] != pid["long"] for n in range(5)), runs
