from pkg import encoding


def test_name_is_utf8():
    assert encoding.name() == "utf-8"


def test_known():
    assert encoding.known("utf8")


def test_aliases():
    assert "utf8" in encoding.aliases()
