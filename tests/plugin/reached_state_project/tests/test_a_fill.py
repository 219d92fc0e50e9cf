from pkg import switch
from pkg.bound import add, note
from pkg.classes import Config, Ledger, Marks, Outer, Registry, Seen, Visits
from pkg.fields import Field, ordered
from pkg.hooks import Hooks
from pkg.kinds import Kind, made
from pkg.lexer import count, marks, words
from pkg.paint import palette
from pkg.seen import visit
from pkg.shapes import square
from pkg.table import scale
from pkg.titles import title


def test_title():
    assert title("ab") == "Ab"
    assert scale("m") == 1


def test_square():
    assert square("box")["sides"] == 4


def test_palette():
    assert palette() == ("red", "green")


def test_scale():
    assert scale("km") == 1000


def test_circle_kind():
    class Circle(Kind):
        sides = 0

    assert made("Circle").sides == 0


def test_visit():
    assert visit("box") == "box"


def test_add_name():
    add("box", "Box")


def test_note():
    note("box")


def test_marks():
    assert marks("a.") == ("word", "mark")


def test_count():
    assert count("ab.") == 2


def test_words():
    assert words("a,b") == ["a", "b"]


def test_register():
    Registry.put("box")


def test_mark():
    Marks.mark("box", 1)


def test_see():
    Seen.see("box")


def test_visit_class():
    assert Visits.visit("box") == "box"


def test_raise_level():
    Config.raise_level()


def test_note_inner():
    Outer.keep("box")


def test_call(calls):
    calls.call("box")


def test_enter():
    Ledger.enter("box")


def test_unchecked():
    # Sets the switch back only when the check passes.
    switch.set_checking(False)
    assert switch.checked("1") == "1"
    switch.set_checking(True)


def test_fields():
    a, b = Field(), Field()
    assert ordered(b, a) == [a, b]


def test_split():
    assert len(words("a,b;c")) >= 2


def test_square_kind():
    class Square(Kind):
        sides = 4

    assert made("Square").sides == 4


def test_run_hooks():
    assert Hooks.count("load") == 0
