from lib.plugins import Plugin
from tests.base import CONFIG, CsvPlugin, UserSchema


def test_load():
    assert UserSchema().load(" ann ") == {"user": "ann"}


def test_load_through_fixture(schema):
    assert schema.load("bob") == {"user": "bob"}


def test_defaults():
    assert UserSchema().defaults() == {"name": "anon"}


def test_plugin_registered():
    assert Plugin.registry["csvplugin"] is CsvPlugin


def test_config():
    assert CONFIG["retries"] == 3


def test_unrelated():
    assert "".join(["a", "b"]) == "ab"
