from pkg.graph import Graph


def test_unrelated():
    assert Graph is not None
