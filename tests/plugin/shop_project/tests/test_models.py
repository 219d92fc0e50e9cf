import copy
import pickle

from shop.models import Item, Unit


def test_item_label():
    assert Item("apple", 1.0).label() == "apple (piece)"


def test_item_copies_and_pickles():
    item = Item("pear", 2.5, Unit.KILO)
    assert pickle.loads(pickle.dumps(item)) == item
    assert copy.deepcopy(item) == item
    assert type(item) is Item and isinstance(item, Item)
