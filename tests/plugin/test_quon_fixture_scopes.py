"""Class, module and session fixtures on the workers: each worker sets them
up and tears them down as often, and in the same order, as plain pytest does
for the same tests in the same order, however the master cuts its work into
batches; a fixture's teardown error at the end of the run is reported as
under plain pytest.

The project (scopes_project) writes a line "<pid> <event>" for every set-up,
teardown and test: a worker's lines are its sequence."""
import collections
import re
import sys
import xml.etree.ElementTree as ET

import pytest

from shop_runs import lines_by_process, make_shop

ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture(scope="module")
def shop(tmp_path_factory, site_python, local_daemon):
    return make_shop(tmp_path_factory, site_python, local_daemon, fixture="scopes_project")


@pytest.mark.parametrize("workers", ["1", "2", "4"])
def test_each_worker_sets_up_shared_fixtures_as_plain_pytest(shop, workers):
    log = shop.root.parent / ("quon-%s.log" % workers)
    res = shop.pytest("--quon-workers", workers, "--quon-no-baseline", "-rA", "-o", "junit_logging=all",
                      env={"FIXTURE_LOG": str(log)})
    assert res.returncode == 0, res.output[-3000:]
    assert len(res.outcomes) == 27 and set(res.outcomes.values()) == {"passed"}, res.output[-3000:]
    shown = passes_shown(res.stdout)
    junit = junit_output(shop)
    assert len(junit) == 27  # one test case per test
    workers_events = lines_by_process(log)
    assert sum(e.startswith("test ") for events in workers_events.values() for e in events) == 27
    for n, events in enumerate(workers_events.values()):
        tests = [e[len("test "):] for e in events if e.startswith("test ")]
        plain_log = shop.root.parent / ("plain-%s-%d.log" % (workers, n))
        plain = shop.pytest(*tests, "-rA", "-o", "junit_logging=all", quon=False, env={"FIXTURE_LOG": str(plain_log)})
        assert plain.returncode == 0, plain.output[-3000:]
        [plain_events] = lines_by_process(plain_log).values()
        assert events == plain_events
        # What each test's teardown printed, however late it ran: the fixtures
        # the test was the last to use.
        assert {t: shown.get(t) for t in tests} == passes_shown(plain.stdout)
        plain_junit = junit_output(shop)
        assert {t: junit.get(t) for t in plain_junit} == plain_junit


def junit_output(shop):
    """(class name, name) -> the captured output of each test case of the
    shop's last run's JUnit XML, in order."""
    root = ET.parse(shop.root.parent / ("run%d.xml" % shop.count)).getroot()
    return {(case.get("classname"), case.get("name")): [(e.tag, e.text) for e in case
                                                        if e.tag in ("system-out", "system-err")]
            for case in root.iter("testcase")}


def passes_shown(out):
    """Node id -> what -rA shows of a passed test: its captured sections
    (the project's tests print their node ids as they set up)."""
    # pytest 7 and 8 write the junit file's line before the summary, pytest 9
    # after it: it is no test's.
    out = re.sub(r"^-+ generated xml file: .* -+\n", "", ANSI.sub("", out), flags=re.M)
    section = re.split(r"^=+ short test summary info =+$", out.split("= PASSES =", 1)[1], flags=re.M)[0]
    shown = {}
    for block in re.split(r"^_{3,} \S.* _{3,}$", section, flags=re.M)[1:]:
        m = re.search(r"^-+ Captured stdout setup -+\n(\S+)\n", block, re.M)
        assert m, block
        shown[m.group(1)] = block.strip()
    return shown


def test_a_session_fixtures_teardown_error_is_reported_once_per_worker(shop):
    """As with plain pytest, the error is that of the last test of the
    process that set the fixture up: one per worker that used it."""
    log = shop.root.parent / "error.log"
    env = {"FIXTURE_LOG": str(log), "FAIL_TEARDOWN": "session"}
    res = shop.pytest("--quon-workers", "2", "--quon-no-baseline", env=env)
    out = ANSI.sub("", res.output)
    assert res.returncode == 1, out[-3000:]
    users = [events for events in lines_by_process(log).values() if "set up session" in events]
    assert users and all(events.count("tear down session") == 1 for events in users), out[-3000:]
    errors = re.findall(r"^ERROR (tests/\S+) - RuntimeError: teardown of session f", out, re.M)
    last_tests = {[e for e in events if e.startswith("test ")][-1][len("test "):] for events in users}
    assert sorted(errors) == sorted(last_tests), out[-3000:]
    assert out.count("ERROR at teardown of") == len(users)
    assert re.search(r"\b27 passed, %d errors?\b" % len(users), out), out[-3000:]
    plain = shop.pytest(quon=False, env=dict(env, FIXTURE_LOG=str(shop.root.parent / "error-plain.log")))
    plain_out = ANSI.sub("", plain.output)
    assert plain.returncode == 1
    assert re.findall(r"^ERROR (tests/\S+) - RuntimeError: teardown of session f", plain_out, re.M) == [
        "tests/test_d.py::test_alone[2]"]
    # The same explanation: the fixture's frames, none of the worker's.
    assert error_section(out) == error_section(plain_out)
    # Those tests failed: the next run against this one runs them again, and
    # ends as plain pytest does on them. Whether that run sets the fixture up
    # depends on which tests were the workers' last: test_d's tests do not use it.
    again = shop.pytest("--quon-baseline", res.job_id, "--quon-skip-redundant", env=env)
    again_out = ANSI.sub("", again.output)
    # Without probes (3.13) every test runs again.
    assert again.ran == set(errors) if sys.version_info < (3, 13) else again.ran >= set(errors), again_out[-3000:]
    plain_again = shop.pytest(*sorted(again.ran), quon=False,
                              env=dict(env, FIXTURE_LOG=str(shop.root.parent / "again-plain.log")))
    assert again.returncode == plain_again.returncode, again_out[-3000:]
    uses_fixture = any("test_d.py" not in t for t in again.ran)
    assert again.returncode == (1 if uses_fixture else 0), again_out[-3000:]
    assert bool(re.findall(r"^ERROR (tests/\S+) - RuntimeError: teardown of session f", again_out, re.M)) == \
        uses_fixture, again_out[-3000:]


def error_section(out):
    """The first teardown error's explanation, without its test's name."""
    section = out.split("ERROR at teardown of", 1)[1].split("\n", 1)[1]
    return re.split(r"^(?:_{5,}|={5,}|-{5,} Captured) ", section, maxsplit=1, flags=re.M)[0]


def test_a_change_in_what_a_late_teardown_runs_selects_the_fixtures_tests(tmp_path_factory, site_python,
                                                                          local_daemon):
    """The session fixture's teardown runs when each worker closes, after
    its last test: what it runs is recorded as the fixture's, so a change
    there selects the tests that use the fixture, and its failure is
    reported as in a full plain run."""
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="scopes_project")
    env = {"FIXTURE_LOG": str(run.root.parent / "select.log")}
    first = run.pytest(env=env)
    assert first.returncode == 0 and first.job_id, first.output[-3000:]
    run.edit("app/cleanup.py", "    STOPPED.append(name)", "    raise RuntimeError('cannot stop ' + name)")
    plain = run.pytest(quon=False, env=env)
    assert plain.returncode == 1 and "RuntimeError: cannot stop session" in plain.output
    again = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant", env=env)
    out = ANSI.sub("", again.output)
    assert again.returncode == 1, out[-3000:]
    assert "ERROR at teardown of" in out and "RuntimeError: cannot stop session" in out, out[-3000:]
    assert {t for t in again.ran if "test_d.py" not in t} == {t for t in first.ran if "test_d.py" not in t}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_change_that_only_a_later_set_up_runs_selects_the_fixtures_tests(tmp_path_factory, site_python,
                                                                           local_daemon, workers):
    """The module fixture "settings" is set up for test_b's tests, and set
    up again for test_c's, where it runs other code. The pause lets a
    worker that runs both modules report its coverage in between. What the
    second set-up runs reaches the fixture's span, whichever worker set it
    up first: a change there selects every test using the fixture, and
    fails test_c's as plain pytest does."""
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="scopes_project")
    env = {"FIXTURE_LOG": str(run.root.parent / "later.log"), "SETTINGS_PAUSE": "0.3"}
    first = run.pytest("--quon-workers", workers, env=env)
    assert first.returncode == 0 and first.job_id, first.output[-3000:]
    run.edit("app/settings.py", '    return "c"', "    raise RuntimeError('no settings for c')")
    plain = run.pytest(quon=False, env=env)
    failing = {t for t, outcome in plain.outcomes.items() if outcome != "passed"}
    assert plain.returncode == 1 and failing == {t for t in plain.ran if t.startswith("tests/test_c.py")}
    again = run.pytest("--quon-workers", workers, "--quon-baseline", first.job_id, "--quon-skip-redundant", env=env)
    out = ANSI.sub("", again.output)
    assert again.returncode == 1, out[-3000:]
    assert {t: again.outcomes.get(t) for t in failing} == {t: "failed" for t in failing}, out[-3000:]
    assert "RuntimeError: no settings for c" in out
    users = {t for t in first.ran if t.startswith(("tests/test_b.py", "tests/test_c.py"))}
    assert users <= again.ran, out[-3000:]


@pytest.mark.parametrize("stop", ["-x", "--maxfail=2"])
def test_a_run_that_stops_tears_down_what_each_worker_set_up(shop, stop):
    """The session stops: every fixture a worker set up is torn down once,
    whether the worker's last test was the failure (pytest then tears down
    everything) or another test (torn down when the worker closes)."""
    log = shop.root.parent / ("stop%s.log" % stop)
    env = {"FIXTURE_LOG": str(log), "FAIL_TEST": "tests/test_b.py::test_plain[0]"}
    res = shop.pytest("--quon-workers", "4", "--quon-no-baseline", stop, env=env)
    out = ANSI.sub("", res.output)
    assert res.returncode == 1, out[-3000:]
    assert "ERROR at teardown of test_plain[0]" in out, out[-3000:]
    for events in lines_by_process(log).values():
        ups = collections.Counter(e[len("set up "):] for e in events if e.startswith("set up "))
        downs = collections.Counter(e[len("tear down "):] for e in events if e.startswith("tear down "))
        assert ups == downs, events
