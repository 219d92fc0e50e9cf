"""Sales tax by region."""

from invoice.money import round_cents

RATES = {"north": 0.20, "south": 0.10, "free-port": 0.0}


def tax_for(amount, region):
    """The tax on a net amount in a region; an unknown region is an error."""
    if region not in RATES:
        raise KeyError("no tax rate for region %r" % region)
    return round_cents(amount * RATES[region])
