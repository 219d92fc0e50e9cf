"""``pytest --quon`` on a package whose ``__init__`` star-imports a module
that re-exports its own submodule ``conn`` (no ``__all__``) and then imports
from the subpackage of the same name, whose ``__init__`` star-imports its
module ``conn`` (tests/plugin/shadow_project). The interpreter finds
``pkg.conn`` on disk whatever attribute ``pkg`` holds; so must the sensor, or
the run fails to import the package.
"""
import pytest

from shop_runs import make_shop

T = "tests/test_pkg.py::"
TESTS = {T + t for t in ("test_g", "test_conn_is_the_subpackage", "test_star_import", "test_unrelated")}


@pytest.fixture(scope="module")
def shadow(tmp_path_factory, local_daemon, site_python):
    return make_shop(tmp_path_factory, site_python, local_daemon, fixture="shadow_project", class_hooks=False)


def test_run_gives_the_plain_outcomes(shadow):
    plain = shadow.pytest(quon=False)
    assert plain.returncode == 0 and plain.outcomes == dict.fromkeys(TESTS, "passed"), plain.output[-3000:]
    res = shadow.pytest()
    assert res.returncode == 0, res.output[-3000:]
    assert res.outcomes == plain.outcomes, res.output[-3000:]
    assert "Module not found" not in res.output, res.output[-3000:]
