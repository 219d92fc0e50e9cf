from shop import loader


def test_render():
    assert loader.renderer("plain")(["a", "b"]) == "a, b"


def test_render_empty():
    assert loader.renderer("plain")([]) == ""


def test_render_patched():
    from unittest import mock

    with mock.patch("shop.formats.plain.render", lambda items: "patched"):
        assert loader.renderer("plain")(["a"]) == "patched"
    assert loader.renderer("plain")(["a"]) == "a"
