from pkg import switch
from pkg.bound import find, noted
from pkg.classes import Config, Marks, Outer, Seen, Summary, Visits, total
from pkg.fields import Field
from pkg.hooks import Hooks
from pkg.kinds import made
from pkg.lexer import count, marks, words
from pkg.lookup import sides
from pkg.paint import first_color
from pkg.report import heading
from pkg.seen import visited
from pkg.table import scale


def test_heading():
    assert heading("ab") == "Ab"


def test_sides():
    assert sides("box") == 4


def test_first_color():
    assert first_color() == "red"


def test_scale_again():
    assert scale("m") == 1


def test_circle_again():
    assert made("Circle").sides == 0


def test_not_visited():
    assert not visited("box")


def test_find_name():
    assert find("box") == "Box"


def test_noted():
    assert noted("box")


def test_marks_again():
    assert marks("a.") == ("word", "mark")


def test_count_again():
    assert count("ab.") == 2


def test_words_again():
    assert words("c;d") == ["c", "d"]


def test_total():
    assert total() == 1


def test_marked():
    assert Marks.by_name == {"box": 1}


def test_seen():
    assert Seen.seen("box")


def test_not_visited_class():
    assert not Visits.visited("box")


def test_level():
    assert Config.current.level == 2


def test_inner_noted():
    assert Outer.Inner.kept == ["box"]


def test_called(calls):
    assert calls.made == ["box"]


def test_summary():
    assert Summary().size() == 1


def test_checking():
    assert switch._checking is True


def test_field_shown():
    # The count the earlier tests left: a later field shows it.
    assert repr(Field()) == "Field(3)"


def test_events():
    assert Hooks.events() == ["load"]
