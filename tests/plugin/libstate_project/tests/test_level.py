from pkg import levels

levels.define(25)


@levels.register
class L:
    pass


def test_level():
    assert L.level == "NOTICE"
