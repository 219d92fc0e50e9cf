from pkg.mod import limit, scaled


def test_limit():
    assert limit() == 10


def test_scaled():
    assert scaled(2) == 20
