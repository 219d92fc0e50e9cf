"""An invoice: lines of items, their subtotal, tax and total."""

from invoice.discount import bulk_price
from invoice.money import format_amount, round_cents
from invoice.tax import tax_for


class Invoice:
    def __init__(self, region, currency="EUR"):
        self.region = region
        self.currency = currency
        self.lines = []

    def add(self, item, unit_price, quantity=1):
        self.lines.append((item, unit_price, quantity))

    def subtotal(self):
        return round_cents(sum(bulk_price(price, qty) * qty for _, price, qty in self.lines))

    def total(self):
        net = self.subtotal()
        return round_cents(net + tax_for(net, self.region))

    def summary(self):
        return "%d lines, total %s" % (len(self.lines), format_amount(self.total(), self.currency))
