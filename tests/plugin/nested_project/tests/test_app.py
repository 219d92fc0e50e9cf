from pkg.app import Builder, counter, make_adder


def test_add():
    assert make_adder(1)(2) == 3


def test_adder_made():
    add = make_adder(1)
    assert add.__defaults__ == (1,)
    assert add.__doc__ == "Adds n."


def test_counter_made():
    assert counter(1) is not None


def test_build_positive():
    assert Builder().build(2) == 4


def test_build_negative():
    assert Builder().build(-1) is False
