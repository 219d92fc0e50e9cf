"""``pytest --quon`` on a project whose test helper module (tests/base.py,
imported by the conftest and the tests) runs library code at import time: a
method decorator, a decorator with arguments, a module-level call, a class
attribute's constructor, a metaclass, a base class's ``__init_subclass__`` and
a module-level loop that sets a class's attributes through a helper
(tests/plugin/hooks_project). The class statements have no construction hooks
(the default configuration), so a test's use of a class is known from its
name in the test's code, from a class attribute that names it, or from the
class's methods the test runs (a class found by name in a registry).

An edit of the library code that runs at import must select every test that
uses what that code made; each edit here makes such a test fail.
"""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, recorded_shop

T = "tests/test_base.py::"
TESTS = {T + t for t in ("test_load", "test_load_through_fixture", "test_load_by_registered_name",
                         "test_nested_schema_hooks", "test_defaults", "test_plugin_registered", "test_config",
                         "test_config_through_locals", "test_units", "test_unrelated")}


@pytest.fixture(scope="module")
def hooks(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "hooks_project")


def test_first_run_records_a_baseline(hooks):
    assert_baseline_recorded(hooks, TESTS)


EDITS = [
    # (what, file, old text, new text, tests the edit makes fail)
    ("method decorator", "lib/hooks.py", 'return set_hook(fn, "post_load", pass_original=pass_original)', "pass",
     {"test_load", "test_load_through_fixture", "test_load_by_registered_name", "test_nested_schema_hooks"}),
    ("decorator with arguments", "lib/hooks.py", 'return set_hook(fn, "pre_load", strip=strip)',
     'return set_hook(fn, "pre-load", strip=strip)', {"test_load", "test_load_by_registered_name"}),
    ("module-level call", "lib/plugins.py", 'return {"retries": 3}', 'return {"retries": 4}',
     {"test_config", "test_config_through_locals"}),
    ("class attribute constructor", "lib/schema.py", "self.default = default", "self.default = None",
     {"test_defaults"}),
    ("metaclass", "lib/schema.py", "klass.fields = sorted(", "klass.fields = [] and sorted(",
     {"test_defaults", "test_nested_schema_hooks"}),
    ("__init_subclass__", "lib/plugins.py", "registry[cls.__name__.lower()]", "registry[cls.__name__]",
     {"test_plugin_registered"}),
    # A helper that a module-level loop calls to set attributes under names
    # it computes: no name the graph sees leads from the helper to the test.
    ("helper of a module-level loop", "lib/units.py", "if scale else 1.0", "if scale else 2.0", {"test_units"}),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_import_time_code_selects_its_users(hooks, what, path, old, new, failing):
    assert_edit_selects(hooks, path, old, new, {T + t for t in failing}, T + "test_unrelated")
