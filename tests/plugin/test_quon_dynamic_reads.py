"""``pytest --quon`` on a project whose code reads a module's or a class's
members under names known only when it runs (tests/plugin/dynread_project):
``getattr`` with a computed name, ``vars(module)[k]``, ``module.__dict__[k]``,
``operator.attrgetter``, the ``__dict__`` of a module given by
``importlib.import_module``, ``globals()[k]``, and the names of a module that
imports them all from another (``from pkg.consts import *``). The analysis
cannot tell which member such a read takes, so the reader depends on all of
them: an edit of any member selects every test that plain pytest fails after
it.
"""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, recorded_shop

T = "tests/test_reads.py::"
READS = ("test_getattr", "test_vars", "test_dict", "test_attrgetter", "test_import_dict")
TESTS = {T + t for t in READS + ("test_call", "test_class_attr", "test_class_dict", "test_own_global",
                                 "test_reexported", "test_reexported_call", "test_unrelated")}


@pytest.fixture(scope="module")
def dynread(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "dynread_project")


def test_first_run_records_a_baseline(dynread):
    assert_baseline_recorded(dynread, TESTS)


C = "pkg/consts.py"
EDITS = [
    # (what, file, old text, new text, tests the edit makes fail)
    ("module constant", C, "LIMIT = 10", "LIMIT = 11", set(READS) | {"test_reexported"}),
    ("module function", C, "return x * 2", "return x * 3", {"test_call", "test_reexported_call"}),
    ("class attribute", C, "sides = 4", "sides = 5", {"test_class_attr", "test_class_dict"}),
    ("own global", "pkg/reader.py", "OWN = 5", "OWN = 6", {"test_own_global"}),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_a_member_read_under_a_computed_name_selects_its_readers(dynread, what, path, old, new, failing):
    assert_edit_selects(dynread, path, old, new, {T + t for t in failing}, T + "test_unrelated")
