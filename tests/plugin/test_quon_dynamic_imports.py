"""``pytest --quon`` on a project whose tests reach a module only through
``importlib.import_module`` (tests/plugin/dynamic_project): a literal name, a
relative name with its package, a computed name, a module imported at module
level and read later, and a reload. The import gives the program a proxy of
the project module that records the members read of it; the program still
sees the module (``sys.modules`` holds it, ``reload`` works, the outcomes are
plain pytest's).

An edit of a member read through such an import must select every test that
it makes fail.
"""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, recorded_shop

T = "tests/test_dynamic.py::"
TESTS = {T + t for t in ("test_value", "test_scaled", "test_computed_name", "test_limit_through_module_level_import",
                         "test_reload", "test_the_module_itself", "test_same_object_each_time",
                         "test_missing_module_fails_as_plain_import", "test_unrelated")}


@pytest.fixture(scope="module")
def dynamic(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "dynamic_project")


def test_first_run_records_a_baseline(dynamic):
    assert_baseline_recorded(dynamic, TESTS)


def test_outcomes_are_plain_pytest(dynamic):
    plain = dynamic.pytest(quon=False)
    assert plain.outcomes == dynamic.first.outcomes, plain.output[-3000:]


P = "pkg/plugin.py"
EDITS = [
    # (what, file, old text, new text, tests the edit makes fail)
    ("literal name", P, "VALUE = 42", "VALUE = 43", {"test_value", "test_reload"}),
    ("relative name", P, "return x * 2", "return x * 3", {"test_scaled"}),
    ("computed name", "pkg/other.py", 'NAME = "other"', 'NAME = "another"', {"test_computed_name"}),
    ("imported at module level", P, "LIMIT = 10", "LIMIT = 11", {"test_limit_through_module_level_import"}),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_a_dynamically_imported_module_selects_its_readers(dynamic, what, path, old, new, failing):
    assert_edit_selects(dynamic, path, old, new, {T + t for t in failing}, T + "test_unrelated")
