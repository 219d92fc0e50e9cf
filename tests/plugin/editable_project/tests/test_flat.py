from flatpkg import helpers


def test_answer(answer):
    assert answer == 42


def test_extra():
    assert helpers.extra() == 2


def test_unrelated():
    assert [1, 2] == [1, 2]
