from pkg.calc import Engine, double


def test_scale():
    assert Engine().scale(3) == 6


def test_double():
    assert double(4) == 8
