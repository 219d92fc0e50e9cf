"""``pytest --quon`` when a change reaches tests only through functions the
interpreter calls on its own (tests/plugin/implicit_project).

A package's module-level ``__getattr__`` runs on every failed lookup on the
package, and pytest makes some itself ("pytest_plugins", "setup_module")
when it sets up the package for the tests inside it: once per process, so
only the first test of each worker recorded it. An edit of it selects every
test that reaches the package.

A metaclass's ``__call__`` with an instance cache, behind a factory with a
cache of its own: the first test of a worker made the zone, the others got
it from the caches and never ran the constructor. An edit of a method that
runs when an object is made selects the tests that reach its class by name.
An object's own ``__call__`` (its class no metaclass) is no such method: it
runs wherever the object is called, and an edit of it leaves the tests that
only made one.
"""
import sys

import pytest

from conftest import site_pytest_version
from shop_runs import assert_baseline_recorded, assert_plain_fails, recorded_shop

INSIDE = {"pkg/tests/test_inside.py::test_version", "pkg/tests/test_inside.py::test_zone_inside",
          "pkg/tests/test_inside.py::test_plain_inside", "pkg/tests/test_more.py::test_more_one",
          "pkg/tests/test_more.py::test_more_two"}
ZONES = {"tests/test_zones.py::test_gmt", "tests/test_zones.py::test_gmt_again",
         "tests/test_zones.py::test_gmt_third", "tests/test_zones.py::test_gmt_fourth"}
SHIFTS = {"tests/test_shifts.py::test_shift_called", "tests/test_shifts.py::test_shift_made"}
STRETCHES = {"tests/test_stretch.py::test_stretch", "tests/test_stretch.py::test_stretch_again"}
UNRELATED = "tests/test_unrelated.py::test_unrelated"
TESTS = INSIDE | ZONES | SHIFTS | STRETCHES | {UNRELATED}


@pytest.fixture(scope="module")
def implicit(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "implicit_project")


def test_first_run_records_a_baseline(implicit):
    assert_baseline_recorded(implicit, TESTS)


EDITS = [
    # (what, file, old text, new text, the tests plain pytest fails after the edit)
    ("module __getattr__ answers every name", "pkg/__init__.py", 'name == "__version__"', 'name != "__version__"',
     INSIDE),
    ("metaclass __call__ behind two caches", "pkg/zones.py", "if instance is None:", "if instance is not None:",
     {"pkg/tests/test_inside.py::test_zone_inside", "tests/test_zones.py::test_gmt",
      "tests/test_zones.py::test_gmt_again", "tests/test_zones.py::test_gmt_fourth"}),
    ("constructor of cached objects", "pkg/zones.py", "int(name[3:] or 0)", "int(name[3:] or 0) + 1",
     {"pkg/tests/test_inside.py::test_zone_inside", "tests/test_zones.py::test_gmt"}),
    # A plain class's __call__, taken by a metaclass deriving from it.
    ("metaclass __call__ of a mixin", "pkg/stretch.py", "super().__call__(n)", "super().__call__(n - 1)",
     STRETCHES),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_implicitly_called_code_selects_every_failing_test(implicit, what, path, old, new, failing):
    if what.startswith("module __getattr__") and site_pytest_version() < (8, 0):
        # pytest 7 looks up none of the names on the package: only the version is wrong.
        failing = {"pkg/tests/test_inside.py::test_version"}
    assert_plain_fails(implicit, path, old, new, failing)
    res = implicit.pytest_edited(path, old, new, "--quon-baseline", implicit.first.job_id, "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == failing, res.output[-3000:]
    if sys.version_info < (3, 13):
        assert UNRELATED not in res.ran, res.output[-3000:]


def test_edit_of_an_ordinary_function_of_the_package_leaves_the_other_tests(implicit):
    # A module with a __getattr__ is no reason to select its readers for
    # every change: an edit of another function reaches its callers only.
    res = implicit.pytest_edited("pkg/zones.py", "return Zone(name)", "return Zone(name + '5')",
                                 "--quon-baseline", implicit.first.job_id, "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == {"pkg/tests/test_inside.py::test_zone_inside"}, \
        res.output[-3000:]
    if sys.version_info < (3, 13):
        assert "pkg/tests/test_more.py::test_more_one" not in res.ran, res.output[-3000:]


def test_edit_of_an_objects_call_leaves_the_tests_that_only_made_one(implicit):
    failing = {"tests/test_shifts.py::test_shift_called"}
    old, new = "return offset + self.hours", "return offset - self.hours"
    assert_plain_fails(implicit, "pkg/shifts.py", old, new, failing)
    res = implicit.pytest_edited("pkg/shifts.py", old, new, "--quon-baseline", implicit.first.job_id,
                                 "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == failing, res.output[-3000:]
    if sys.version_info < (3, 13):
        assert "tests/test_shifts.py::test_shift_made" not in res.ran, res.output[-3000:]
