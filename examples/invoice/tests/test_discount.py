import pytest

from invoice.discount import bulk_price, percent_off


def test_percent_off():
    assert percent_off(80, 25) == 60.0


def test_percent_off_range():
    with pytest.raises(ValueError):
        percent_off(80, 120)


@pytest.mark.parametrize("quantity, price", [(1, 10.0), (10, 9.5), (100, 9.0)])
def test_bulk_price(quantity, price):
    assert bulk_price(10, quantity) == price
