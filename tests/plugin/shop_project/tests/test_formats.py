from shop import loader


def test_render():
    assert loader.renderer("plain")(["a", "b"]) == "a, b"


def test_render_empty():
    assert loader.renderer("plain")([]) == ""
