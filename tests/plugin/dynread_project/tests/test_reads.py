from pkg import reader


def test_getattr():
    assert reader.by_getattr("LIMIT") == 10


def test_vars():
    assert reader.by_vars("LIMIT") == 10


def test_dict():
    assert reader.by_dict("LIMIT") == 10


def test_attrgetter():
    assert reader.by_attrgetter("LIMIT") == 10


def test_import_dict():
    assert reader.by_import_dict("LIMIT") == 10


def test_call():
    assert reader.call("double", 3) == 6


def test_class_attr():
    assert reader.of_class("sides") == 4


def test_class_dict():
    assert reader.of_class_dict("sides") == 4


def test_own_global():
    assert reader.own_global("OWN") == 5


def test_reexported():
    assert reader.by_api("LIMIT") == 10


def test_reexported_call():
    assert reader.by_api("double")(3) == 6


def test_unrelated():
    assert True
