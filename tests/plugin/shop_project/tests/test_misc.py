import pytest

from shop import legacy


@pytest.mark.xfail(reason="known rounding issue")
def test_rounding():
    assert round(2.675, 2) == 2.68


@pytest.mark.skip(reason="not on this platform")
def test_platform():
    assert False


def test_label(label):
    assert label == "[sale]"


def test_currency(currency):
    assert currency == "EUR"


def test_legacy():
    assert legacy.old_price() == 7


def test_pure():
    assert 2 + 2 == 4
