from pkg.registry import kind


def test_factor():
    assert kind("double").factor * 3 == 6
