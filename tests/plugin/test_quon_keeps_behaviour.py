"""``pytest --quon`` leaves the tests' behaviour as plain pytest has it, and
runs in projects that have no repository address.

The fixture project (tests/plugin/legacy_project) turns every warning into an
error, marks one test to ignore a deprecation, has a conftest wrapping the
test protocol, and starts child processes with ``close_fds=False`` and with
``Popen``'s arguments given by position: each of these failed only under the
sensor. Its copies here are a git repository without a remote (the project
is then named after its directory) and a directory outside any repository.
"""
import sys

import pytest

from shop_runs import make_shop

PROBES = sys.version_info < (3, 13)

TESTS = {
    "tests/test_old.py::test_marked_warning_is_ignored",
    "tests/test_old.py::test_unmarked_warning_is_an_error",
    "tests/test_old.py::test_runs_inside_the_protocol_hooks",
    "tests/test_new.py::test_new",
    "tests/test_new.py::test_child_inherits_with_close_fds_false",
    "tests/test_new.py::test_child_env_and_fds_given_by_position",
}


@pytest.fixture(scope="module")
def legacy(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="legacy_project", vcs="local")
    run.plain = run.pytest(quon=False)
    run.first = run.pytest()
    return run


def test_first_run_matches_plain_pytest_with_warnings_as_errors(legacy):
    first, plain = legacy.first, legacy.plain
    assert plain.returncode == 0, plain.output[-3000:]
    assert set(plain.outcomes) == TESTS
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == plain.outcomes


def test_project_without_remote_is_named_after_its_directory(legacy):
    config = (legacy.root / ".quon" / "config.yaml").read_text()
    assert 'uri: "file://%s"' % legacy.root.resolve() in config, config
    assert legacy.first.job_id, legacy.first.output[-2000:]
    # Its baseline is found again: an edit runs only the tests it reaches.
    legacy.edit("legacy/__init__.py", "return 2", "return 1 + 1")
    try:
        res = legacy.pytest("--quon-baseline", legacy.first.job_id, "--quon-skip-redundant")
    finally:
        legacy.restore()
    assert res.returncode == 0, res.output[-3000:]
    assert res.ran == ({"tests/test_new.py::test_new"} if PROBES else TESTS), res.output[-3000:]


def test_directory_outside_any_repository(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="legacy_project", vcs="none")
    res = run.pytest()
    assert res.returncode == 0, res.output[-3000:]
    assert res.outcomes == dict.fromkeys(TESTS, "passed")
    assert 'uri: "file://%s"' % run.root.resolve() in (run.root / ".quon" / "config.yaml").read_text()
