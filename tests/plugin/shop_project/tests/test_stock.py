import pytest

from shop import stock


@pytest.mark.parametrize("name,expected", [("apple", True), ("pear", False), ("kiwi", False)])
def test_available(name, expected):
    assert stock.available(name) is expected


def test_level():
    assert stock.level("apple") == 3
