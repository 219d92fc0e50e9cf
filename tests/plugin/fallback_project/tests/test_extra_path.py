import helper


def test_limit():
    assert helper.limit() == 10
