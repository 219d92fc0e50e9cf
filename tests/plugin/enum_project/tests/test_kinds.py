import enum

from lib.kinds import Box, Kind


def test_members():
    assert [k.name for k in Kind][:2] == ["SMALL", "LARGE"]
    assert Kind(2) is Kind.LARGE


def test_nested_class():
    meta = Kind.Meta
    cls = meta if isinstance(meta, type) else meta.value
    assert cls.label == "kinds" and cls.__qualname__ == "Kind.Meta"
    assert Kind.SMALL.describe() == "kinds:SMALL"


def test_plain_nested_class():
    box = Box(Kind.SMALL)
    assert isinstance(box.lid, Box.Lid) and type(Kind) is enum.EnumMeta
