"""``pytest --quon`` on a project whose test helper module (tests/base.py,
imported by the conftest and the tests) runs library code at import time: a
method decorator, a decorator with arguments, a module-level call, a class
attribute's constructor, a metaclass and a base class's ``__init_subclass__``
(tests/plugin/hooks_project). The class statements have no construction hooks
(the default configuration), so a test's use of a class is known from its
name in the test's code, from a class attribute that names it, or from the
class's methods the test runs (a class found by name in a registry).

An edit of the library code that runs at import must select every test that
uses what that code made; each edit here makes such a test fail.
"""
import sys

import pytest

from shop_runs import make_shop

PROBES = sys.version_info < (3, 13)

T = "tests/test_base.py::"
TESTS = {T + t for t in ("test_load", "test_load_through_fixture", "test_load_by_registered_name",
                         "test_nested_schema_hooks", "test_defaults", "test_plugin_registered", "test_config",
                         "test_unrelated")}


@pytest.fixture(scope="module")
def hooks(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="hooks_project", class_hooks=False)
    run.first = run.pytest()
    return run


def test_first_run_records_a_baseline(hooks):
    first = hooks.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == dict.fromkeys(TESTS, "passed")
    assert first.job_id, first.output[-2000:]


EDITS = [
    # (what, file, old text, new text, tests the edit makes fail)
    ("method decorator", "lib/hooks.py", 'return set_hook(fn, "post_load", pass_original=pass_original)', "pass",
     {"test_load", "test_load_through_fixture", "test_load_by_registered_name", "test_nested_schema_hooks"}),
    ("decorator with arguments", "lib/hooks.py", 'return set_hook(fn, "pre_load", strip=strip)',
     'return set_hook(fn, "pre-load", strip=strip)', {"test_load", "test_load_by_registered_name"}),
    ("module-level call", "lib/plugins.py", 'return {"retries": 3}', 'return {"retries": 4}', {"test_config"}),
    ("class attribute constructor", "lib/schema.py", "self.default = default", "self.default = None",
     {"test_defaults"}),
    ("metaclass", "lib/schema.py", "klass.fields = sorted(", "klass.fields = [] and sorted(",
     {"test_defaults", "test_nested_schema_hooks"}),
    ("__init_subclass__", "lib/plugins.py", "registry[cls.__name__.lower()]", "registry[cls.__name__]",
     {"test_plugin_registered"}),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_import_time_code_selects_its_users(hooks, what, path, old, new, failing):
    res = hooks.pytest_edited(path, old, new, "--quon-baseline", hooks.first.job_id, "--quon-skip-redundant")
    failed = {t for t, o in res.outcomes.items() if o == "failed"}
    assert failed == {T + t for t in failing}, res.output[-3000:]
    if PROBES:
        # The selection may be wider than the failing tests, never narrower,
        # and does not reach a test that uses none of it.
        assert T + "test_unrelated" not in res.ran, res.output[-3000:]
