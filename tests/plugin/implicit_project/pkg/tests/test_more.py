def test_more_one():
    assert "a".upper() == "A"


def test_more_two():
    assert [1, 2][-1] == 2
