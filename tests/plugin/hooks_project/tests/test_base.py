from lib.plugins import Plugin
from lib.schema import REGISTRY
from lib.units import Units
from tests.base import CONFIG, BlogSchema, CsvPlugin, UserSchema


def test_load():
    assert UserSchema().load(" ann ") == {"user": "ann"}


def test_load_through_fixture(schema):
    assert schema.load("bob") == {"user": "bob"}


def test_load_by_registered_name():
    assert REGISTRY["UserSchema"]().load(" cy ") == {"user": "cy"}


def test_nested_schema_hooks():
    nested = {attr: getattr(BlogSchema, attr).schema for attr in BlogSchema.fields}
    assert nested["author"].hooks["post_load"] == ["make_user"]


def test_defaults():
    assert UserSchema().defaults() == {"name": "anon"}


def test_plugin_registered():
    assert Plugin.registry["csvplugin"] is CsvPlugin


def test_config():
    assert CONFIG["retries"] == 3


def test_config_through_locals():
    # The import reads the name; the body reads it only through locals().
    from tests.base import CONFIG as config

    assert locals()["config"]["retries"] == 3


def test_units():
    assert Units.inch == 2.54


def test_unrelated():
    assert "".join(["a", "b"]) == "ab"
