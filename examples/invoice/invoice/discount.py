"""Discounts: coupons and quantity breaks."""

from invoice.money import round_cents


def percent_off(amount, percent):
    """The amount less a coupon of `percent` per cent (0 to 100)."""
    if not 0 <= percent <= 100:
        raise ValueError("a discount is between 0 and 100 per cent")
    return round_cents(amount * (100 - percent) / 100)


def bulk_price(unit_price, quantity):
    """The price per unit at a quantity: 5% off from 10 units, 10% from 100."""
    if quantity >= 100:
        return percent_off(unit_price, 10)
    if quantity >= 10:
        return percent_off(unit_price, 5)
    return unit_price
