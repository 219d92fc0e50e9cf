import pytest

from lib import algos

NEGATED = algos.negate(5)


@pytest.mark.parametrize("value", [algos.negate(1)], ids=["one"])
def test_parametrized(value):
    assert value == -1


def test_negated():
    assert NEGATED == -5


def test_apart():
    pass
