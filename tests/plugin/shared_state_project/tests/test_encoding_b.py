from pkg import encoding


def test_name_is_utf8():
    assert encoding.name() == "utf-8"
