"""``pytest --quon`` on a project whose classes record themselves while their
class statements run: a metaclass registers every subclass by name through a
registry function, the base class's ``__init_subclass__`` files it by group,
field descriptors' ``__set_name__`` list the fields, a method decorator marks
hooks (tests/plugin/metaclass_project). Some tests only read the registries,
others call the classes' methods.

An edit of what runs at class creation (the metaclass, ``__init_subclass__``,
``__set_name__``, a field's arguments, the class statement's bases and
keywords, a nested class, a decorator) must select every test it makes fail.
An edit inside a method body changes nothing the class statement made: it
must not select the tests that only read the registries, whichever member of
the class body the method is, with or without the class construction hooks
(whose statement follows each class on its last line): the metaclass call and
the hooks it makes run are the class statement's, not its last member's.
"""
import sys

import pytest

from shop_runs import make_shop

T = "tests/test_models.py::"
TESTS = {T + t for t in ("test_registry_names", "test_registry_lookup", "test_groups", "test_fields",
                         "test_options", "test_size_default", "test_hooks", "test_area", "test_color", "test_label", "test_gadget",
                         "test_unrelated")}
# Tests that read only what the class statements recorded.
READERS = {"test_registry_names", "test_registry_lookup", "test_groups", "test_fields"}


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "class-hooks"])
def models(request, tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="metaclass_project",
                    class_hooks=request.param)
    run.first = run.pytest()
    return run


def test_first_run_records_a_baseline(models):
    first = models.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == dict.fromkeys(TESTS, "passed")
    assert first.job_id, first.output[-2000:]


M, G, R = "lib/models.py", "lib/gadgets.py", "lib/registry.py"
EDITS = [
    # (what, file, old text, new text, tests the edit makes fail, tests it must not select)
    ("last method", M, 'return "widget"', 'return "gadget"', {"test_label"},
     READERS | {"test_area", "test_gadget"}),
    ("first method", M, "return 4", "return 5", {"test_area"}, READERS | {"test_label", "test_gadget"}),
    ("decorated method", M, 'return "red"', 'return "blue"', {"test_color"}, READERS | {"test_label"}),
    ("decorated last member", G, 'return "spin"', 'return "spun"', {"test_gadget"}, READERS | {"test_label"}),
    ("field's argument", M, "Field(3)", "Field(4)", {"test_fields", "test_size_default"}, set()),
    ("class keyword", M, 'group="shapes"', 'group="lines"', {"test_groups"}, set()),
    ("keyword of a multi-line statement", G, 'group="tools"', 'group="toys"', {"test_groups"}, set()),
    ("base", G, 'registry.Base,\n    group="tools",', "object,", {"test_registry_names", "test_groups"}, set()),
    ("field constructor", R, "self.default = default", "self.default = default * 10",
     {"test_fields", "test_size_default"}, set()),
    ("nested class", M, "ordered = True", "ordered = False", {"test_options"}, set()),
    ("metaclass __new__", R, "        register(name, cls)", "        register(name.upper(), cls)",
     {"test_registry_names", "test_registry_lookup"}, set()),
    ("metaclass __init__", R, "cls.tag = name.lower()", "cls.tag = name", {"test_registry_lookup"}, set()),
    ("registering function", R, "_registry[name] = [cls]", "_registry[name.lower()] = [cls]",
     {"test_registry_names", "test_registry_lookup"}, set()),
    ("__init_subclass__", R, "GROUPS[cls.__name__] = group", "GROUPS[cls.__name__] = group.upper()",
     {"test_groups"}, set()),
    ("__set_name__", R, 'FIELDS[owner.__name__ + "." + name]', "FIELDS[name]", {"test_fields"}, set()),
    # test_hooks reads the attribute the decorator set, without calling the method.
    ("method decorator", R, "fn.hooked = True", "fn.hooked = False", {"test_hooks"}, set()),
]


@pytest.mark.parametrize("what,path,old,new,failing,unselected", EDITS, ids=[e[0] for e in EDITS])
def test_edit_selects_the_tests_it_breaks_and_not_the_readers(models, what, path, old, new, failing, unselected):
    res = models.pytest_edited(path, old, new, "--quon-baseline", models.first.job_id, "--quon-skip-redundant")
    failed = {t for t, o in res.outcomes.items() if o == "failed"}
    assert failed == {T + t for t in failing}, res.output[-3000:]
    if sys.version_info < (3, 13):
        assert T + "test_unrelated" not in res.ran, res.output[-3000:]
        assert not res.ran & {T + t for t in unselected}, sorted(res.ran)
