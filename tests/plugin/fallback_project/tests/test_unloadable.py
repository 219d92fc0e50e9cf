from pkg import unloadable


def test_limit():
    assert unloadable.limit() == 10
