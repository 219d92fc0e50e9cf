"""``pytest --quon`` when a test reads what an earlier test of its process
left in an object of the project that it reaches only through the
project's code (tests/plugin/reached_state_project): a memo dict that a
function returns, a registry object made at import whose method keeps what
it made, a ``functools.cached_property`` of a module-level object. The
later test runs none of the code that filled it, so nothing it records
leads to that code; the earlier test's state span does, since both ran
project code naming the object as a global. A later test that shares
only a table of constants with a selected one stays skipped.

Every run has one worker, so that the tests share one process in the
order plain pytest runs them. Without the globals read by the code a test
ran among its sharing keys, each edit selected only the earlier test."""
import pathlib
import sys

import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, assert_plain_fails, recorded_shop

sys.path.append(str(pathlib.Path(__file__).resolve().parents[2] / "bench" / "suites"))
import why_selected  # noqa: E402

ONE = ("--quon-workers", "1")
A, B = "tests/test_a_fill.py::", "tests/test_b_read.py::"
TESTS = {A + n for n in ("test_title", "test_square", "test_palette", "test_scale", "test_circle_kind", "test_visit",
                         "test_add_name", "test_note", "test_marks", "test_count", "test_words", "test_register",
                         "test_mark", "test_see", "test_visit_class", "test_raise_level", "test_note_inner",
                         "test_call", "test_enter", "test_unchecked", "test_fields", "test_split",
                         "test_square_kind", "test_run_hooks")} | \
    {B + n for n in ("test_heading", "test_sides", "test_first_color", "test_scale_again", "test_circle_again",
                     "test_not_visited", "test_find_name", "test_noted", "test_marks_again", "test_count_again",
                     "test_words_again", "test_total", "test_marked", "test_seen", "test_not_visited_class",
                     "test_level", "test_inner_noted", "test_called", "test_summary", "test_checking",
                     "test_field_shown", "test_events")} | \
    {"tests/test_unrelated.py::test_unrelated"}


@pytest.fixture(scope="module")
def reached(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "reached_state_project", *ONE)


def test_first_run_records_a_baseline(reached):
    assert_baseline_recorded(reached, TESTS)


EDITS = [
    # file, old text, new text, the tests plain pytest fails after the edit
    # (the earlier test and the later one reading what it left), a later
    # test that must stay skipped
    pytest.param("pkg/titles.py", "return key.title()", "return key.upper()", {A + "test_title", B + "test_heading"},
                 B + "test_scale_again", id="a memo dict a function returns"),
    pytest.param("pkg/shapes.py", '"sides": 4', '"sides": 5', {A + "test_square", B + "test_sides"},
                 "tests/test_unrelated.py::test_unrelated", id="a registry object made at import"),
    pytest.param("pkg/settings.py", '("red", "green")', '("blue", "green")',
                 {A + "test_palette", B + "test_first_color"}, "tests/test_unrelated.py::test_unrelated",
                 id="a cached property of a module-level object"),
    pytest.param("pkg/lexer.py", '"word" if', '"letter" if', {A + "test_marks", B + "test_marks_again"},
                 "tests/test_unrelated.py::test_unrelated", id="a memo in a slot of a module-level object"),
    pytest.param("pkg/lexer.py", "if c.isalnum()", "if not c.isalnum()", {A + "test_count", B + "test_count_again"},
                 "tests/test_unrelated.py::test_unrelated", id="a memo in a class attribute of a module-level object"),
    # The first test that needs the splitter makes it and sets it up; a later
    # test uses it as made, naming no global that holds it (a class attribute
    # of a class holds it, bound there by the first test).
    pytest.param("pkg/lexer.py", '(",", ";")', '(",",)', {B + "test_words_again"},
                 "tests/test_unrelated.py::test_unrelated", id="a singleton a class attribute holds, made by the first "
                 "test that needs it"),
    # A test that only uses the singleton, edited to change it through the
    # project's code (a function it already ran): the later tests using it
    # follow that test too, not only the one that made it.
    pytest.param("tests/test_a_fill.py", 'words("a,b;c")', 'words("a,b;c", only=(",",))', {B + "test_words_again"},
                 "tests/test_unrelated.py::test_unrelated", id="a singleton a test changes once edited"),
    # A count a class keeps, only ever added to by the project's code and
    # used to order what it numbers: a later test still sees the count the
    # earlier ones left.
    pytest.param("tests/test_a_fill.py", "a, b = Field(), Field()", "a, b, _ = Field(), Field(), Field()",
                 {B + "test_field_shown"}, "tests/test_unrelated.py::test_unrelated",
                 id="a count a class keeps, shown by a later test"),
    # What a class has held since import, changed in place by an earlier
    # test through the class's methods; the later test reads it through the
    # class and runs none of the code that changed it.
    pytest.param("pkg/classes.py", "cls.items.append(item)", "cls.items.extend((item, item))", {B + "test_total"},
                 "tests/test_unrelated.py::test_unrelated", id="a list of a class a class method appends to"),
    pytest.param("pkg/classes.py", "cls.by_name[name] = value", "cls.by_name[name] = value + 1", {B + "test_marked"},
                 "tests/test_unrelated.py::test_unrelated", id="a dict of a class a class method stores in"),
    pytest.param("tests/test_a_fill.py", 'Seen.see("box")', 'Seen.see("ball")', {B + "test_seen"},
                 "tests/test_unrelated.py::test_unrelated", id="a set of a class a test adds to"),
    pytest.param("tests/test_a_fill.py", 'Visits.visit("box")', 'Visits.visit("box", remember=True)',
                 {B + "test_not_visited_class"}, "tests/test_unrelated.py::test_unrelated",
                 id="a set of a class an earlier test starts adding to"),
    pytest.param("pkg/classes.py", "cls.current.level += 1", "cls.current.level += 2", {B + "test_level"},
                 "tests/test_unrelated.py::test_unrelated", id="an object a class holds whose attribute a test changes"),
    pytest.param("pkg/classes.py", "cls.Inner.kept.append(text)", "cls.Inner.kept.append(text.upper())",
                 {B + "test_inner_noted"}, "tests/test_unrelated.py::test_unrelated",
                 id="a list of a class nested in a module-level class"),
    pytest.param("tests/test_a_fill.py", 'calls.call("box")', 'calls.call("ball")', {B + "test_called"},
                 "tests/test_unrelated.py::test_unrelated", id="a list of a class of a conftest, reached by a fixture"),
    # The method reads the list through its class's name: the class is a
    # global the method names, as a bare use of the name would be.
    pytest.param("pkg/classes.py", "cls.entries.append(entry)", "cls.entries.extend((entry, entry))",
                 {B + "test_summary"}, "tests/test_unrelated.py::test_unrelated",
                 id="a list of a class read in a method of another class"),
    # A read that makes an entry: asked about an event it has no entry for
    # (once edited), the table of the class gains one, which a later test
    # listing the events sees.
    pytest.param("tests/test_a_fill.py", 'Hooks.count("load")', 'Hooks.count("save")', {B + "test_events"},
                 "tests/test_unrelated.py::test_unrelated", id="a table of a class a read adds to once edited"),
    # A test that fails before setting a module's switch back leaves it to
    # the later test, which reads it through the module.
    pytest.param("pkg/switch.py", "if _checking:", "if True:", {A + "test_unchecked", B + "test_checking"},
                 "tests/test_unrelated.py::test_unrelated", id="a constant the module's functions set"),
    # A class that a test defines registers itself by name; a later test
    # looks it up and runs only its methods, which did not change.
    pytest.param("tests/test_a_fill.py", "class Circle(Kind)", "class Round(Kind)",
                 {A + "test_circle_kind", B + "test_circle_again"}, "tests/test_unrelated.py::test_unrelated",
                 id="a registry of classes registering under another name"),
    pytest.param("tests/test_a_fill.py", "    class Circle(Kind):", "    assert not made\n    class Circle(Kind):",
                 {A + "test_circle_kind", B + "test_circle_again"}, "tests/test_unrelated.py::test_unrelated",
                 id="a registry of classes a test no longer adds to"),
    # An earlier test registering another name, edited to register the name
    # the later test looks up: the later test follows every test adding to
    # the registry, not only those that added the name it looks up.
    pytest.param("tests/test_a_fill.py", 'class Square(Kind):\n        sides = 4\n\n    assert made("Square")',
                 'class Circle(Kind):\n        sides = 4\n\n    assert made("Circle")', {B + "test_circle_again"},
                 "tests/test_unrelated.py::test_unrelated",
                 id="a registry of classes an edit adds a looked-up name to"),
    # A set that no test added to while the baseline was recorded.
    pytest.param("tests/test_a_fill.py", 'visit("box")', 'visit("box", remember=True)', {B + "test_not_visited"},
                 "tests/test_unrelated.py::test_unrelated", id="a set an earlier test starts adding to"),
    # The object is named by no code: only its bound methods are globals.
    pytest.param("tests/test_a_fill.py", 'add("box", "Box")', 'add("box", "Crate")', {B + "test_find_name"},
                 "tests/test_unrelated.py::test_unrelated", id="a registry object reached through its bound methods"),
    pytest.param("tests/test_a_fill.py", 'note("box")', 'note("ball")', {B + "test_noted"},
                 "tests/test_unrelated.py::test_unrelated", id="a set reached through the interpreter's bound methods"),
]


@pytest.mark.parametrize("path,old,new,failing,unrelated", EDITS)
def test_an_edit_selects_the_later_tests_reading_what_it_left(reached, path, old, new, failing, unrelated):
    assert_plain_fails(reached, path, old, new, failing)
    assert_edit_selects(reached, path, old, new, failing, unrelated, args=ONE)


def test_debug_output_explains_each_selected_test(reached):
    """With --quon-debug the master logs why each test runs: the chain down
    to what changed, which bench/suites/why_selected.py sums up by rule."""
    if sys.version_info >= (3, 13):
        pytest.skip("no line probes: every test runs, none is selected for a reason")
    res = reached.pytest_edited("pkg/titles.py", "return key.title()", "return key.upper()", *ONE, "--quon-debug",
                                "--quon-baseline", reached.first.job_id, "--quon-skip-redundant")
    trace = why_selected.read_trace(res.output)
    assert trace is not None, res.output[-3000:]
    assert why_selected.rule(trace[A + "test_title"]) == "ran the change"
    # The later test ran none of the changed code: it follows the one that did.
    assert why_selected.rule(trace[B + "test_heading"]) == "state chain"
    assert why_selected.chain_root(trace[B + "test_heading"])[0] == A + "test_title"
    assert "tests/test_unrelated.py::test_unrelated" not in trace

