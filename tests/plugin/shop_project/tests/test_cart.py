from shop.cart import Cart


class TestCart:
    def test_empty(self, cart):
        assert cart.count() == 0

    def test_add(self, cart):
        assert cart.add(1.0).add(2.0).count() == 2

    def test_total(self, cart):
        assert cart.add(10).total() == 12.0

    def test_discount(self):
        assert Cart.DISCOUNT == 0.0

    def test_shared(self, shared_cart):
        assert shared_cart.count() == 1


def test_catalog(catalog):
    assert sorted(catalog) == ["apple", "pear"]
