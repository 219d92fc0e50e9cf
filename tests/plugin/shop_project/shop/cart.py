from shop import prices


class Cart:
    DISCOUNT = 0.0

    def __init__(self):
        self.items = []

    def add(self, price):
        self.items.append(price)
        return self

    def count(self):
        return len(self.items)

    def total(self):
        return round(sum(prices.gross(p) for p in self.items) * (1 - self.DISCOUNT), 2)
