from pkg.handlers import HANDLERS


def test_handlers():
    assert [h() for h in HANDLERS] == [1]
