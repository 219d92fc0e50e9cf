from pkg.shifts import Shift


def test_shift_called():
    assert Shift(2)(3) == 5


def test_shift_made():
    assert Shift(4).hours == 4
