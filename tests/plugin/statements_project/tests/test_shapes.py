from pkg.shapes import KINDS


def test_kinds():
    assert sorted(KINDS) == ["Square"]
