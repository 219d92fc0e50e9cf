from pkg.registry import kind


def test_double():
    assert kind("double").factor * 3 == 6


def test_triple():
    assert kind("triple").factor * 2 == 6


def test_quad():
    assert kind("quad").factor * 2 == 8


def test_penta():
    assert kind("penta").factor * 2 == 10
