import pytest

from shop import prices


def test_net():
    assert prices.net(1.234) == 1.23


def test_gross():
    assert prices.gross(10) == 12.0


def test_tax(tax):
    assert tax == 0.2


@pytest.mark.parametrize("value,expected", [(1, 1), (1.5, 1.5), (2.345, 2.35), (0, 0), (10.001, 10.0)])
def test_net_values(value, expected):
    assert prices.net(value) == expected
