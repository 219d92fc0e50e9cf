from pkg import loader


def test_limit():
    assert loader.load("by_path").LIMIT == 10
