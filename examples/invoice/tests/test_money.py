import pytest

from invoice.money import format_amount, round_cents


@pytest.mark.parametrize("amount, cents", [(1.125, 1.13), (2.5, 2.5), (-1.125, -1.13), (0, 0)])
def test_round_cents(amount, cents):
    assert round_cents(amount) == cents


def test_format_amount():
    assert format_amount(3.14159) == "€3.14"
    assert format_amount(2, "USD") == "$2.00"
    assert format_amount(2, "CHF") == "CHF 2.00"
