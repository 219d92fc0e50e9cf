"""A function defined in a function's body has a code unit of its own for
its body (tests/plugin/nested_project): an edit of that body selects the
tests that ran it, not every test that ran the function around it. Its
header, defaults and docstring are made when the parent runs, so an edit
of those selects the parent's tests; so does an edit of a generator's body,
which a call does not run."""
import sys

import pytest

from shop_runs import assert_baseline_recorded, recorded_shop

T = "tests/test_app.py::test_%s"
ADD, MADE, COUNTER, POSITIVE, NEGATIVE = (T % n for n in ("add", "adder_made", "counter_made", "build_positive",
                                                          "build_negative"))
UNRELATED = "tests/test_unrelated.py::test_unrelated"
PROBES = sys.version_info < (3, 13)


@pytest.fixture(scope="module")
def nested(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "nested_project")


def test_baseline(nested):
    assert_baseline_recorded(nested, {ADD, MADE, COUNTER, POSITIVE, NEGATIVE, UNRELATED})


ROWS = [
    # old text, new text, the tests the edit makes fail, the tests that must
    # run, the tests that must not (where the interpreter has probes)
    pytest.param("return (x + n) * scale", "return (x + n) * scale + 1", {ADD}, {ADD}, {MADE, COUNTER, UNRELATED},
                 id="nested body"),
    pytest.param("scale=1", "scale=2", {ADD, MADE}, {ADD, MADE}, {UNRELATED}, id="nested default"),
    pytest.param('"""Adds n."""', '"""Adds n to x."""', {MADE}, {ADD, MADE}, {UNRELATED}, id="nested docstring"),
    pytest.param("return v >= 0", "return v > -5", {NEGATIVE}, {NEGATIVE}, {POSITIVE, UNRELATED},
                 id="a method's helper body"),
    pytest.param("yield n", "yield n + 1", set(), {COUNTER}, {UNRELATED}, id="generator body"),
]


@pytest.mark.parametrize("old,new,failing,run,left", ROWS)
def test_an_edit_of_a_nested_function_selects_the_tests_it_reaches(nested, old, new, failing, run, left):
    res = nested.pytest_edited("pkg/app.py", old, new, "--quon-baseline", nested.first.job_id,
                               "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == failing, res.output[-3000:]
    assert run <= res.ran, res.output[-3000:]
    if PROBES:
        assert not (left & res.ran), res.output[-3000:]
