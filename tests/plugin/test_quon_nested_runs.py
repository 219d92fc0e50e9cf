"""A test that runs pytest inside its own process (``pytest.main``,
pytester's in-process runs, as a project testing its own pytest plugin
does) gets under ``pytest --quon`` what it gets in a plain run: the inner
run, with the plugin loaded (as the installed entry point loads it),
collects, runs and reports as plain pytest, and none of the outer run's hooks
act on it."""
import pytest

from shop_runs import make_shop

CONFTEST = 'pytest_plugins = ["pytester"]\n'

TEST_NESTED = '''\
import pytest

INNER = """
import pytest


@pytest.fixture
def value():
    return 2


def test_inner_passes(value):
    assert value == 2


def test_inner_fails():
    assert 1 == 0
"""


def test_inprocess(pytester):
    pytester.makepyfile(test_inner=INNER)
    result = pytester.runpytest_inprocess("-p", "quon.plugin", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*test_inner_fails*", "*1 failed, 1 passed*"])
    assert result.ret == 1


def test_main(tmp_path, capsys):
    (tmp_path / "test_inner.py").write_text(INNER)
    assert pytest.main([str(tmp_path), "-p", "quon.plugin", "-p", "no:cacheprovider", "-q"]) == 1
    out = capsys.readouterr().out
    assert "1 failed, 1 passed" in out, out
'''


@pytest.fixture(scope="module")
def nested(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("nested-src")
    (src / "tests").mkdir()
    (src / "tests" / "conftest.py").write_text(CONFTEST)
    (src / "tests" / "test_nested.py").write_text(TEST_NESTED)
    return make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)


def test_inner_runs_are_plain_pytest(nested):
    plain = nested.pytest(quon=False)
    res = nested.pytest("--quon-no-baseline")
    assert plain.returncode == 0, plain.output[-3000:]
    assert set(plain.outcomes.values()) == {"passed"} and len(plain.outcomes) == 2, plain.outcomes
    assert res.returncode == 0, res.output[-5000:]
    assert res.outcomes == plain.outcomes, res.output[-5000:]
