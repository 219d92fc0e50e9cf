def test_unrelated():
    assert sorted([3, 1, 2]) == [1, 2, 3]
