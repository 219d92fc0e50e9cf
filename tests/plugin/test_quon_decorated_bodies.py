"""``pytest --quon`` on a project whose functions a decorator registers when
they are defined (tests/plugin/decorated_project): a class decorator keeps
each function with its name and docstring in a table that some tests read,
another decorator stores what the function returns for 10.

An edit confined to a registered function's body leaves the table as it was:
only the tests that call the function run. An edit of its docstring or its
signature changes what the decorator was given, so the table's readers run
too, and a body that the decorator itself ran counts as a change of what it
stored. A registered function's body holding a nested def is a body change
as well, and so is the nested body's own edit.

A body edit of a function that a registered function names (`step =
increment`) leaves the table as it was too: the registered function's def
statement ran nothing that changed. When a decorator ran the edited function
at import through the function it was given, or the edited function's
signature changed, the engine is unsure and the readers of what that
decorator filled run.

Code that runs while a test module is imported (a module statement, a
parametrize list, a skip condition) may call a changed function: every test
of that module runs, whether or not it reads what the call made, since the
module's import, its tests and their marks may all change. When a conftest
calls the function at import, the engine is unsure and the table's readers
run.
"""
import sys

import pytest

from shop_runs import recorded_shop

PROBES = sys.version_info < (3, 13)
T = "tests/test_algos.py::"
AT_IMPORT = {"tests/test_at_import.py::" + t for t in ("test_parametrized[one]", "test_negated", "test_apart")}
SKIPPED = "tests/test_skipped.py::test_inexact_halving"
TESTS = {T + t for t in ("test_double", "test_square", "test_cube", "test_names", "test_docs", "test_table",
                         "test_bump", "test_shifted")}
A = "lib/algos.py"


def ids(names):
    """Node ids: a bare test name is one of tests/test_algos.py."""
    return {n if "::" in n else T + n for n in names}


@pytest.fixture(scope="module")
def decorated(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "decorated_project")


def test_first_run_records_a_baseline(decorated):
    first = decorated.first
    assert first.returncode == 0 and first.job_id, first.output[-3000:]
    assert first.outcomes == {**dict.fromkeys(TESTS | AT_IMPORT, "passed"), SKIPPED: "skipped"}


EDITS = [
    # (what, old text, new text, tests that fail, tests that must run, tests that must not)
    ("body", "return 2 * x", "return 3 * x", {"test_double"}, {"test_double"},
     {"test_names", "test_docs", "test_square", "test_table"}),
    ("docstring", '"""Twice x."""', '"""Double x."""', {"test_docs"}, {"test_double", "test_docs", "test_names"},
     {"test_square", "test_table"}),
    ("signature", "def double(x):", "def double(x, y=0):", set(), {"test_double", "test_docs", "test_names"},
     {"test_square", "test_table"}),
    ("body the decorator ran", "return 3 * x", "return 4 * x", {"test_table"}, {"test_table"}, {"test_square"}),
    ("body holding a nested def", "return times(times(x, x), x)", "return times(x, times(x, x))", set(),
     {"test_cube"}, {"test_names", "test_docs", "test_double", "test_table"}),
    ("nested body", "return a * b", "return b * a", set(), {"test_cube"},
     {"test_names", "test_docs", "test_double", "test_table"}),
    ("signature of a function holding a nested def", "def cube(x):", "def cube(x, y=0):", set(),
     {"test_cube", "test_names", "test_docs"}, {"test_table"}),
    ("body a test module ran at import", "return -x", "return 0 - x", set(), AT_IMPORT,
     {"test_names", "test_docs", "test_double", "test_table"}),
    ("body a test module ran at import, broken", "return -x", "return x",
     {"tests/test_at_import.py::test_negated", "tests/test_at_import.py::test_parametrized[one]"}, AT_IMPORT,
     {"test_names", "test_docs", "test_double", "test_table"}),
    ("skip condition of a test module", "return x / 2", "return x / 2 + 1", {SKIPPED}, {SKIPPED}, {"test_double"}),
    ("body a conftest ran at import", "return x * x", "return x ** 2", set(),
     {"test_square", "test_names", "test_docs"}, set()),
    ("body of a function a registered one names", "return x + 1", "return 1 + x", set(), {"test_bump"},
     {"test_names", "test_docs", "test_double", "test_table", "test_shifted"}),
    ("body of a function a registered one names, broken", "return x + 1", "return x + 2", {"test_bump"}, {"test_bump"},
     {"test_names", "test_docs", "test_double", "test_table", "test_shifted"}),
    ("signature of a function a registered one names", "def increment(x):", "def increment(x, by=0):", set(),
     {"test_bump", "test_names", "test_docs"}, {"test_double", "test_table"}),
    ("body of a function a decorator ran through another", "return x + 50", "return x + 51", {"test_shifted"},
     {"test_shifted"}, {"test_double", "test_bump"}),
]


@pytest.mark.parametrize("what,old,new,failing,run,left", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_a_registered_function(decorated, what, old, new, failing, run, left):
    res = decorated.pytest_edited(A, old, new, "--quon-baseline", decorated.first.job_id, "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == ids(failing), res.output[-3000:]
    assert ids(run) <= res.ran, res.output[-3000:]
    if PROBES:
        assert not ids(left) & res.ran, res.output[-3000:]


def test_a_test_modules_import_that_now_fails_is_reported(decorated):
    """A function a test module calls at import now raises: the module's
    import fails as under plain pytest, and none of its tests pass."""
    res = decorated.pytest_edited(A, "return -x", "raise ValueError(x)", "--quon-baseline", decorated.first.job_id,
                                  "--quon-skip-redundant")
    assert res.returncode != 0, res.output[-3000:]
    assert "ERROR tests/test_at_import.py" in res.output, res.output[-3000:]
    assert not AT_IMPORT & {t for t, o in res.outcomes.items() if o == "passed"}, res.output[-3000:]
