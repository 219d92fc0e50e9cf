from lib import algos, registry


def test_double():
    assert algos.double(2) == 4


def test_square():
    assert algos.square(3) == 9


def test_cube():
    assert algos.cube(2) == 8


def test_names():
    assert registry.names() == ["bump", "cube", "double", "increment", "negate", "square"]


def test_docs():
    assert registry.ALGORITHMS["double"].doc == "Twice x."


def test_table():
    assert registry.TABLE["triple"] == 30


def test_bump():
    assert algos.bump(1) == 2


def test_shifted():
    assert registry.TABLE["shifted"] == 60
