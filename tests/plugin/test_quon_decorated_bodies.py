"""``pytest --quon`` on a project whose functions a decorator registers when
they are defined (tests/plugin/decorated_project): a class decorator keeps
each function with its name and docstring in a table that some tests read,
another decorator stores what the function returns for 10.

An edit confined to a registered function's body leaves the table as it was:
only the tests that call the function run. An edit of its docstring or its
signature changes what the decorator was given, so the table's readers run
too, and a body that the decorator itself ran counts as a change of what it
stored.
"""
import sys

import pytest

from shop_runs import assert_baseline_recorded, recorded_shop

PROBES = sys.version_info < (3, 13)
T = "tests/test_algos.py::"
TESTS = {T + t for t in ("test_double", "test_square", "test_names", "test_docs", "test_table")}
A = "lib/algos.py"


@pytest.fixture(scope="module")
def decorated(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "decorated_project")


def test_first_run_records_a_baseline(decorated):
    assert_baseline_recorded(decorated, TESTS)


EDITS = [
    # (what, old text, new text, tests that fail, tests that must run, tests that must not)
    ("body", "return 2 * x", "return 3 * x", {"test_double"}, {"test_double"},
     {"test_names", "test_docs", "test_square", "test_table"}),
    ("docstring", '"""Twice x."""', '"""Double x."""', {"test_docs"}, {"test_double", "test_docs", "test_names"},
     {"test_square", "test_table"}),
    ("signature", "def double(x):", "def double(x, y=0):", set(), {"test_double", "test_docs", "test_names"},
     {"test_square", "test_table"}),
    ("body the decorator ran", "return 3 * x", "return 4 * x", {"test_table"}, {"test_table"}, {"test_square"}),
]


@pytest.mark.parametrize("what,old,new,failing,run,left", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_a_registered_function(decorated, what, old, new, failing, run, left):
    res = decorated.pytest_edited(A, old, new, "--quon-baseline", decorated.first.job_id, "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == {T + t for t in failing}, res.output[-3000:]
    assert {T + t for t in run} <= res.ran, res.output[-3000:]
    if PROBES:
        assert not {T + t for t in left} & res.ran, res.output[-3000:]
