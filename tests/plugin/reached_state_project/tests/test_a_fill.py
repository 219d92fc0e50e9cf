from pkg.paint import palette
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
