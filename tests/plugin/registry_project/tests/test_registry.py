from lib import colors, registry, settings, shapes
from lib.bus import BUS, CATALOG
from lib.registry import CODECS, FORMATS, GROUPS, HANDLERS, PLUGINS, TAGS, get_handler


def test_handler_direct():
    assert HANDLERS["json"]("a") == "json:a"


def test_handler_lookup():
    assert get_handler("xml")("b") == "xml:b"


def test_handler_names():
    assert sorted(HANDLERS) == ["json", "xml"]


def test_formats():
    assert FORMATS == ["csv", "tsv"]


def test_tags():
    assert "safe" in TAGS


def test_codec_names():
    assert sorted(CODECS) == ["rot", "upper"]


def test_codec_rot():
    assert registry.CODECS["rot"]("Ab") == "aB"


def test_groups():
    assert GROUPS == {"text": ["csv"]}


def test_plugins():
    assert PLUGINS.names() == ["yaml"]


def test_greeting():
    assert settings.greeting == "hello"


def test_unrelated():
    assert "".join(["a", "b"]) == "ab"


def test_paint_direct():
    from lib.colors import paint_red

    assert paint_red("car") == "red car"


def test_paint_getattr():
    assert getattr(colors, "paint_" + "green")("car") == "green car"


def test_paint_iterating():
    assert sorted(n for n in vars(colors) if n.startswith("paint_")) == ["paint_green", "paint_red"]


def test_sizes():
    assert (colors.SIZE_SMALL, colors.SIZE_LARGE) == (1, 3)


def test_units():
    from lib.colors import UNIT_0

    assert UNIT_0 == "cm"


def test_shape_square():
    assert shapes.square(3) == 9


def test_bus():
    assert BUS.names() == ["audit"]


def test_catalog():
    assert CATALOG.entry("apple") == 3
