"""``pytest --quon`` leaves the program as plain pytest runs it: each fixture
project here passes plain, and its tests have the same outcomes under the
sensor.

- logging_project: a conftest's ``logging.basicConfig`` (its level, its
  handler) holds, ``caplog`` sees the records, and a child process's own
  logging set-up, or the lack of one (``logging.lastResort``), gives its
  stderr exactly as in a plain run;
- yaml_registry_project: a registry dict literal stays a dict of its exact
  type (``type(x) is dict``, ``yaml.safe_dump``), and an edit of one of its
  entries still selects the tests that read it;
- enum_project: with class construction hooks on, an Enum whose body defines
  a nested class imports and behaves as plain;
- thread_project: a plugin that starts a thread at import (``-p agent``)
  stops the run with a usage error naming the thread and the option that
  lets it go on, and with that option (or its ini value) every test runs.
"""

import pytest

from shop_runs import assert_edit_selects, make_shop


def remote(name):
    """A project address of its own: no other test's run is its baseline."""
    return "git@example.com:acme/parity-%s.git" % name


def _failures(res):
    """The failure sections of a run's output (pytest's own "___ name ___"
    headers), else its end."""
    start = res.output.find("= FAILURES =")
    return res.output[start:start + 8000] if start >= 0 else res.output[-4000:]


def parity(run, tests):
    """Runs ``run``'s project plain and under the sensor: both pass exactly ``tests``."""
    plain = run.pytest(quon=False)
    assert plain.returncode == 0, plain.output[-3000:]
    assert plain.outcomes == dict.fromkeys(tests, "passed"), plain.output[-3000:]
    res = run.pytest()
    assert res.returncode == 0, _failures(res)
    assert res.outcomes == plain.outcomes, _failures(res)
    return res


L = "tests/test_logs.py::"
LOG_TESTS = {L + t for t in ("test_basic_config_of_the_conftest_holds", "test_caplog_sees_info_records",
                             "test_caplog_at_debug", "test_child_with_its_own_logging",
                             "test_child_without_logging_set_up", "test_formatter_finds_the_calling_code")}


def test_logging_set_up_of_the_program_and_its_children(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="logging_project", remote=remote("logging"))
    parity(run, LOG_TESTS)


Y = "tests/test_units.py::"
YAML_TESTS = {Y + t for t in ("test_exact_type", "test_yaml_safe_dump", "test_exact_type_dispatch", "test_reads",
                              "test_unrelated")}


def test_registries_stay_dicts_and_edits_still_select(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="yaml_registry_project", class_hooks=False,
                    remote=remote("yaml"))
    run.first = parity(run, YAML_TESTS)
    assert run.first.job_id, run.first.output[-2000:]
    # The registry is recorded whole: an edit of one entry selects every
    # reader of the registry, those it makes fail among them.
    assert_edit_selects(run, "lib/units.py", "FOOT: [3048, 10000]", "FOOT: [3048, 1000]",
                        {Y + "test_yaml_safe_dump", Y + "test_exact_type_dispatch"}, Y + "test_unrelated")


K = "tests/test_kinds.py::"
ENUM_TESTS = {K + t for t in ("test_members", "test_nested_class", "test_plain_nested_class")}


def test_enum_with_a_nested_class_under_class_hooks(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="enum_project", class_hooks=True,
                    remote=remote("enum"))
    parity(run, ENUM_TESTS)


THREAD_TESTS = {"tests/test_a.py::test_one", "tests/test_a.py::test_plugin_loaded"}


@pytest.fixture(scope="module")
def threaded(tmp_path_factory, local_daemon, site_python):
    return make_shop(tmp_path_factory, site_python, local_daemon, fixture="thread_project", remote=remote("thread"))


def test_thread_started_by_a_plugin_is_a_usage_error(threaded):
    plain = threaded.pytest("-p", "agent", quon=False)
    assert plain.returncode == 0 and plain.outcomes == dict.fromkeys(THREAD_TESTS, "passed"), plain.output[-3000:]
    res = threaded.pytest("-p", "agent")
    assert res.returncode == pytest.ExitCode.USAGE_ERROR, res.output[-4000:]
    assert res.outcomes == {}
    # pytest's usage error, through the run's terminal capture.
    error = next((line for line in res.output.splitlines() if "ERROR: quon: " in line), "")
    assert "'metrics-agent'" in error and "--quon-tolerate-threads" in error and "quon_tolerate_threads" in error, \
        res.output[-4000:]
    for crash in ("SIGABRT", "Aborted", "backtrace", "Traceback"):
        assert crash not in res.output, res.output[-4000:]


@pytest.mark.parametrize("way", [["--quon-tolerate-threads"], ["-o", "quon_tolerate_threads=true"]],
                         ids=["option", "ini"])
def test_thread_started_by_a_plugin_tolerated(threaded, way):
    res = threaded.pytest("-p", "agent", *way)
    assert res.returncode == 0, _failures(res)
    assert res.outcomes == dict.fromkeys(THREAD_TESTS, "passed"), res.output[-4000:]
