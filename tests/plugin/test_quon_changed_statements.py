"""A statement run at import time that an edit changes in place reaches
what it changes outside the unit it replaces: a call that passes another
value to a function setting another module's global, one that calls new
code, an attribute of a class whose base reads its body, a class's
decorator (tests/plugin/inplace_project). A changed method body still
leads only through its name.

Without the walker's rule for changed import-time statements, the edits
that call new code (a call added to a statement, a class attribute's
call, a new base) selected only the test importing pkg/app.py."""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, recorded_shop

STATE = ["tests/test_state.py::test_%s" % n for n in ("level", "names", "mode", "color", "tags", "count")]
WIDGET = "tests/test_app.py::test_widget"
UNRELATED = "tests/test_unrelated.py::test_unrelated"


@pytest.fixture(scope="module")
def inplace(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "inplace_project")


def test_baseline(inplace):
    assert_baseline_recorded(inplace, set(STATE) | {WIDGET, UNRELATED})


APP = "pkg/app.py"
ROWS = [
    # old text, new text, the tests the edit makes fail
    pytest.param("config.setup(level=1)", "config.setup(level=2)", {STATE[0]},
                 id="another value for a function setting another module's global"),
    pytest.param('register("a")', 'register("a", "b")', {STATE[1]}, id="another argument of a registering call"),
    pytest.param("install()\n", "install() or patch()\n", {STATE[2]}, id="a call of new code"),
    pytest.param('    color = "red"', '    color = "blue"', {STATE[3]},
                 id="an attribute of a class whose base reads the body"),
    pytest.param('    color = "red"', '    color = paint("red")', {STATE[2]},
                 id="a class attribute calling new code"),
    pytest.param('@tagged("plain")', '@tagged("fancy")', {STATE[4]}, id="a class decorator's argument"),
    pytest.param("class Widget(Base):", "class Widget(Base, Counted):", {STATE[5]},
                 id="a new base whose hook sets another module's global"),
    pytest.param("        return 1", "        return 2", {WIDGET}, id="a method body"),
]


@pytest.mark.parametrize("old,new,failing", ROWS)
def test_a_changed_statement_selects_the_tests_its_effect_reaches(inplace, old, new, failing):
    assert_edit_selects(inplace, APP, old, new, failing, UNRELATED)
