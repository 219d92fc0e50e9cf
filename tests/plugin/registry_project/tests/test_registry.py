from lib import registry, settings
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
