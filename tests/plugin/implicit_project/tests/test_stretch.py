from pkg.stretch import get_stretch


def test_stretch():
    assert get_stretch(2).n == 2


def test_stretch_again():
    assert get_stretch(2).n > 1
