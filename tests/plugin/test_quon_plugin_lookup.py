"""``pytest --quon`` in a project whose plugin manager does not find the
terminal reporter by name (tests/plugin/lookup_project: its conftest breaks
the lookup, as a broken copy of the plugin framework in the project does).

The workers silence their terminal reporter; when that relied on the
lookup, every worker kept writing its progress to an output that no longer
reads it and died at its first test, again at each restart, and the run
ran no test at all."""
from shop_runs import make_shop

TESTS = {
    "tests/test_calc.py::test_add": "passed",
    "tests/test_calc.py::test_add_negative": "passed",
    "tests/test_calc.py::test_add_fails": "failed",
}


def test_workers_run_the_tests_when_the_lookup_finds_no_reporter(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="lookup_project", vcs="local")
    plain = run.pytest(quon=False)
    assert plain.returncode == 1, plain.output[-3000:]
    assert plain.outcomes == TESTS
    res = run.pytest(timeout=75)
    assert res.returncode == 1, res.output[-3000:]
    assert res.outcomes == TESTS, res.output[-3000:]
