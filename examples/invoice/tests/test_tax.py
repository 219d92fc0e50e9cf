import pytest

from invoice.tax import tax_for


@pytest.mark.parametrize("region, tax", [("north", 20.0), ("south", 10.0), ("free-port", 0.0)])
def test_tax_for(region, tax):
    assert tax_for(100, region) == tax


def test_unknown_region():
    with pytest.raises(KeyError):
        tax_for(100, "east")
