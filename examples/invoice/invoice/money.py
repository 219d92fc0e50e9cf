"""Amounts of money: rounding and display."""

SYMBOLS = {"EUR": "€", "USD": "$", "GBP": "£"}


def round_cents(amount):
    """The amount rounded to whole cents, halves away from zero."""
    cents = abs(amount) * 100 + 0.5
    return (int(cents) if amount >= 0 else -int(cents)) / 100


def format_amount(amount, currency="EUR"):
    symbol = SYMBOLS.get(currency, currency + " ")
    return "%s%.2f" % (symbol, round_cents(amount))
