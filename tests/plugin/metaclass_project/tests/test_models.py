import lib.gadgets  # noqa: F401  (creates the classes)
from lib.gadgets import Gadget
from lib.models import Widget
from lib.registry import FIELDS, GROUPS, lookup, names


def test_registry_names():
    assert names() == ["Base", "Gadget", "Widget"]


def test_registry_lookup():
    assert lookup("Widget").tag == "widget"


def test_groups():
    assert GROUPS == {"Widget": "shapes", "Gadget": "tools"}


def test_fields():
    assert FIELDS == {"Widget.size": 3}


def test_options():
    assert Widget.Options.ordered is True


def test_size_default():
    assert Widget.size.default == 3


def test_hooks():
    assert getattr(Widget.color, "hooked", False)


def test_area():
    assert Widget().area() == 4


def test_color():
    assert Widget().color() == "red"


def test_label():
    assert Widget().label() == "widget"


def test_gadget():
    assert Gadget.spin() == "spin"


def test_unrelated():
    assert "".join(["a", "b"]) == "ab"
