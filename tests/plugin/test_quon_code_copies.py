"""``pytest --quon`` when a test swaps a function's code for a copy of it
made after the function ran (tests/plugin/code_copies_project): a later test
that calls the function runs the copy, and must record the function's unit
as the original's runs do. The copy was made while the original's entry
probe was disarmed for the rest of the test; on 3.11 it copied the disarmed
instruction, skipped its probe in every later test, and an edit of the
function left the later test out, as marshal and copies by value (new
bytes and constants) did on 3.10 and 3.12."""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, assert_plain_fails, recorded_shop

ONE = ("--quon-workers", "1")
T = "tests/test_copies.py::"
TESTS = {T + n for n in ("test_patch_by_replace", "test_patch_by_marshal", "test_patch_by_value", "test_later_add_one",
                         "test_later_add_two", "test_later_add_three", "test_unrelated")}


@pytest.fixture(scope="module")
def copies(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "code_copies_project", *ONE)


def test_first_run_records_a_baseline(copies):
    assert_baseline_recorded(copies, TESTS)


EDITS = [
    pytest.param("return x + 1", "return x + 10", {T + "test_patch_by_replace", T + "test_later_add_one"},
                 id="code.replace"),
    pytest.param("return x + 2", "return x + 20", {T + "test_patch_by_marshal", T + "test_later_add_two"},
                 id="marshal"),
    pytest.param("return x + 3", "return x + 30", {T + "test_patch_by_value", T + "test_later_add_three"},
                 id="by value"),
]


@pytest.mark.parametrize("old,new,failing", EDITS)
def test_an_edit_of_a_function_selects_the_later_test_running_its_copy(copies, old, new, failing):
    assert_plain_fails(copies, "pkg/calc.py", old, new, failing)
    assert_edit_selects(copies, "pkg/calc.py", old, new, failing, T + "test_unrelated", args=ONE)
