"""``pytest --quon`` on a project whose functions run at import time write
into registries that live in libraries (the standard library's
``linecache.cache``, the logging library's level names), and whose unchanged
import-time code reads them back (tests/plugin/libstate_project): a test uses
only what the second one made, so nothing in the graph leads from the edited
function to it.

An edit of code that ran at import time and wrote outside the project selects
every test (any of them may read what it wrote). An edit of import-time code
whose writes stay inside the project (a registry of its own) selects only
the readers of what it wrote.
"""
import sys

import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, recorded_shop

TESTS = {"tests/test_tag.py::test_tag", "tests/test_level.py::test_level", "tests/test_inside.py::test_inside",
         "tests/test_unrelated.py::test_unrelated"}


@pytest.fixture(scope="module")
def libstate(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "libstate_project")


def test_first_run_records_a_baseline(libstate):
    assert_baseline_recorded(libstate, TESTS)


EDITS = [
    # (what, file, old text, new text, the test the edit makes fail)
    ("linecache.cache, the function's caller", "pkg/names.py", "kind == 1", "kind != 1", "tests/test_tag.py::test_tag"),
    ("linecache.cache, the writing function", "pkg/names.py", "n += 1", "n += 2", "tests/test_tag.py::test_tag"),
    ("logging level names", "pkg/levels.py", '"NOTICE"', '"NOTE"', "tests/test_level.py::test_level"),
    ("module-level call", "tests/test_level.py", "levels.define(25)", "levels.define(26)",
     "tests/test_level.py::test_level"),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_code_writing_library_state_selects_every_test(libstate, what, path, old, new, failing):
    res = libstate.pytest_edited(path, old, new, "--quon-baseline", libstate.first.job_id, "--quon-skip-redundant")
    failed = {t for t, o in res.outcomes.items() if o == "failed"}
    assert failed == {failing}, res.output[-3000:]
    assert res.ran == TESTS, res.output[-3000:]


def test_edit_of_code_writing_inside_the_project_selects_its_readers(libstate):
    assert_edit_selects(libstate, "pkg/inside.py", "KINDS[name] = cls", "KINDS[name.upper()] = cls",
                        {"tests/test_inside.py::test_inside"}, "tests/test_unrelated.py::test_unrelated")
