from lib import refused


def test_total():
    assert refused.total([1, 2]) == 3

