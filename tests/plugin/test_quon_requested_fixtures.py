"""``pytest --quon`` against a baseline when tests get fixtures through
``request.getfixturevalue``: in the test's body, or in the body of a
fixture the test uses. Such a fixture is not among the names pytest
collected for the test, yet a change to its body breaks the test. A module
or session fixture set up by an earlier test runs nothing in the later
test that requests it, and a fixture overridden in a sub-directory's
conftest runs the override's body there.

Each edit fails some tests under plain pytest; ``--quon`` with one worker
and with two, each against the baseline recorded with as many workers,
fails exactly those, and leaves out the test that uses none of the
fixtures (where the interpreter has probes)."""
import sys

import pytest

from test_quon_runs import shop_of_files

VALUES = '''\
def table():
    return [1, 2, 3]


def region():
    return "north"


def base():
    return 10


def setting():
    return "top"


def sub_setting():
    return "sub"


def inner():
    return "inner"


def size(n):
    return n * 2


def unused():
    return 0
'''

CONFTEST = '''\
import pytest

from app import values


@pytest.fixture
def base():
    return values.base()


@pytest.fixture(scope="module")
def table():
    return values.table()


@pytest.fixture(scope="session")
def region():
    return values.region()


@pytest.fixture
def setting():
    return values.setting()


@pytest.fixture(scope="module")
def inner():
    return values.inner()


@pytest.fixture
def via(request):
    return request.getfixturevalue("inner")


@pytest.fixture(scope="module")
def outer(request):
    return request.getfixturevalue("inner") + "!"


@pytest.fixture
def size(request):
    return values.size(request.param), request.getfixturevalue("table")
'''

SUB_CONFTEST = '''\
import pytest

from app import values


@pytest.fixture
def setting():
    return values.sub_setting()
'''

TEST_A = '''\
import pytest


def test_table_static(table):
    assert table == [1, 2, 3]


def test_table_dynamic(request):
    assert request.getfixturevalue("table") == [1, 2, 3]


def test_region_static(region):
    assert region == "north"


def test_base_dynamic(request):
    assert request.getfixturevalue("base") == 10


def test_inner_static(inner):
    assert inner == "inner"


def test_inner_through_fixture(via):
    assert via == "inner"


def test_outer(outer):
    assert outer == "inner!"


def test_outer_again(outer):
    assert outer == "inner!"


@pytest.mark.parametrize("size", [1, 2], indirect=True)
def test_size(size):
    assert size[1] == [1, 2, 3]
'''

TEST_B = '''\
from app import values


def test_region_dynamic(request):
    assert request.getfixturevalue("region") == "north"


def test_setting(request):
    assert request.getfixturevalue("setting") == "top"


def test_unrelated():
    assert values.unused() == 0
'''

TEST_SUB = '''\
def test_sub_setting(request):
    assert request.getfixturevalue("setting") == "sub"
'''

FILES = {
    "app/__init__.py": "",
    "app/values.py": VALUES,
    "tests/conftest.py": CONFTEST,
    "tests/test_a.py": TEST_A,
    "tests/test_b.py": TEST_B,
    "tests/sub/__init__.py": "",
    "tests/sub/conftest.py": SUB_CONFTEST,
    "tests/sub/test_sub.py": TEST_SUB,
}

A, B = "tests/test_a.py::", "tests/test_b.py::"
UNRELATED = B + "test_unrelated"
WORKERS = ("1", "2")


@pytest.fixture(scope="module")
def recorded(tmp_path_factory, site_python, local_daemon):
    """The project, and the baseline recorded with each number of workers."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "requested", FILES)
    baselines = {}
    for workers in WORKERS:
        first = run.pytest("--quon-workers", workers)
        assert first.returncode == 0 and first.job_id, first.output[-3000:]
        assert len(first.ran) == 14 and set(first.outcomes.values()) == {"passed"}, first.output[-3000:]
        baselines[workers] = first.job_id
    return run, baselines


EDITS = [
    # old text of app/values.py, new text, the tests plain pytest fails
    pytest.param("[1, 2, 3]", "[1, 2]",
                 {A + "test_table_static", A + "test_table_dynamic", A + "test_size[1]", A + "test_size[2]"},
                 id="a module fixture an earlier test set up"),
    pytest.param('"north"', '"south"', {A + "test_region_static", B + "test_region_dynamic"},
                 id="a session fixture an earlier module set up"),
    pytest.param("return 10", "return 11", {A + "test_base_dynamic"}, id="a function fixture"),
    pytest.param('return "top"', 'return "up"', {B + "test_setting"}, id="a fixture a sub-directory overrides"),
    pytest.param('return "sub"', 'return "down"', {"tests/sub/test_sub.py::test_sub_setting"},
                 id="the override in the sub-directory"),
    # test_outer_again gets the module fixture "outer" as test_outer made it:
    # nothing of "inner" runs or is requested there.
    pytest.param('return "inner"', 'return "outer"',
                 {A + "test_inner_static", A + "test_inner_through_fixture", A + "test_outer", A + "test_outer_again"},
                 id="a module fixture other fixtures request"),
]


@pytest.mark.parametrize("old, new, failing", EDITS)
def test_a_change_to_a_requested_fixture_selects_its_tests(recorded, old, new, failing):
    run, baselines = recorded
    run.edit("app/values.py", old, new)
    try:
        plain = run.pytest(quon=False)
        assert {t for t, o in plain.outcomes.items() if o == "failed"} == failing, plain.output[-3000:]
        for workers in WORKERS:
            res = run.pytest("--quon-workers", workers, "--quon-baseline", baselines[workers],
                             "--quon-skip-redundant")
            failed = {t for t, o in res.outcomes.items() if o == "failed"}
            assert (workers, failed) == (workers, failing), res.output[-3000:]
            if sys.version_info < (3, 13):
                assert UNRELATED not in res.ran, res.output[-3000:]
    finally:
        run.restore()
