def test_unrelated():
    assert 1 + 1 == 2
