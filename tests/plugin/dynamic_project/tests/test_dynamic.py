import importlib
import sys
import types

from pkg import loader


def test_value():
    assert loader.value() == 42


def test_scaled():
    assert loader.scaled(3) == 6


def test_computed_name():
    assert loader.name_of("other") == "other"


def test_limit_through_module_level_import():
    assert loader.limit() == 10


def test_reload():
    assert loader.reloaded() == 42


def test_the_module_itself():
    module = importlib.import_module("pkg.plugin")
    assert isinstance(module, types.ModuleType) and sys.modules["pkg.plugin"].__name__ == "pkg.plugin"
    assert type(sys.modules["pkg.plugin"]) is types.ModuleType
    assert module.__name__ == "pkg.plugin" and "VALUE" in dir(module)


def test_unrelated():
    assert True


def test_same_object_each_time():
    assert importlib.import_module("pkg.plugin") is importlib.import_module("pkg.plugin")


def test_missing_module_fails_as_plain_import():
    import traceback

    try:
        importlib.import_module("pkg.missing")
    except ModuleNotFoundError as e:
        assert e.name == "pkg.missing"
        assert not [f for f in traceback.extract_tb(e.__traceback__) if "quon" in f.filename]
    else:
        raise AssertionError("imported a missing module")
