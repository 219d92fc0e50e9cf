from lib import other


def test_twice():
    assert other.twice(2) == 4
