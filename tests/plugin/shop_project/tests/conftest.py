import pytest

from shop.cart import Cart


def make_label(text):
    return "[" + text + "]"


@pytest.fixture(scope="session")
def catalog():
    return {"apple": 1.0, "pear": 2.5}


@pytest.fixture(scope="package")
def currency():
    return "EUR"


@pytest.fixture(scope="module")
def tax():
    from shop import prices

    return prices.TAX_RATE


@pytest.fixture(scope="class")
def shared_cart():
    return Cart().add(1.0)


@pytest.fixture
def cart():
    return Cart()


@pytest.fixture
def label():
    return make_label("sale")
