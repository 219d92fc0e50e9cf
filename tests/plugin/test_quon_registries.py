"""``pytest --quon`` on a project whose registries (a dict, a list, a set, a
registry object, a module's attribute) live in one module (lib/registry.py)
and are filled at import time by another (lib/plugins.py): item assignments,
``append``/``extend``/``update``/``setdefault``, a method of a registry
object, ``setattr``, a decorator that registers, a function called at module
level that registers through another (tests/plugin/registry_project). The tests only read the registries:
directly, through a lookup function, by iterating them.

Names made under computed names (lib/colors.py: ``setattr`` on the module
itself in a loop, ``globals()``, ``vars()``; lib/shapes.py, filled by a
decorator calling ``setattr(shapes, name, fn)``) are read directly, through
``from ... import``, ``getattr`` and by iterating ``vars(module)``. Registry
objects with methods of their own (lib/bus.py) are filled from function
bodies run at import time: a decorator, a function called at module level.

An edit of the filling code (a changed value, a removed registration, a
changed key) must select every test that it makes fail.
"""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, recorded_shop

T = "tests/test_registry.py::"
TESTS = {T + t for t in ("test_handler_direct", "test_handler_lookup", "test_handler_names", "test_formats",
                         "test_tags", "test_codec_names", "test_codec_rot", "test_groups", "test_plugins",
                         "test_greeting", "test_paint_direct", "test_paint_getattr",
                         "test_paint_iterating", "test_sizes", "test_units", "test_shape_square", "test_bus",
                         "test_catalog", "test_unrelated")}


@pytest.fixture(scope="module")
def registries(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "registry_project")


def test_first_run_records_a_baseline(registries):
    assert_baseline_recorded(registries, TESTS)


P = "lib/plugins.py"
C = "lib/colors.py"
B = "lib/bus.py"
EDITS = [
    # (what, file, old text, new text, tests the edit makes fail)
    ("item, changed value", P, 'HANDLERS["json"] = json_handler', 'HANDLERS["json"] = xml_handler',
     {"test_handler_direct"}),
    ("item, removed", P, 'HANDLERS["json"] = json_handler', "pass", {"test_handler_direct", "test_handler_names"}),
    ("item, changed key", P, 'HANDLERS["json"]', 'HANDLERS["JSON"]', {"test_handler_direct", "test_handler_names"}),
    ("item through the module", P, 'registry.CODECS["rot"] = str.swapcase', 'registry.CODECS["rot"] = str.upper',
     {"test_codec_rot"}),
    ("append", P, 'FORMATS.append("csv")', 'FORMATS.append("txt")', {"test_formats"}),
    ("extend removed", P, 'FORMATS.extend(["tsv"])', "pass", {"test_formats"}),
    ("set update", P, 'TAGS.update({"fast", "safe"})', 'TAGS.update({"fast"})', {"test_tags"}),
    ("setdefault chain", P, 'GROUPS.setdefault("text", [])', 'GROUPS.setdefault("data", [])', {"test_groups"}),
    ("registry object", P, 'PLUGINS.add("yaml", dict)', 'PLUGINS.add("yml", dict)', {"test_plugins"}),
    ("setattr", P, 'setattr(settings, "greeting", "hello")', 'setattr(settings, "greeting", "hey")',
     {"test_greeting"}),
    ("decorator, changed key", P, '@register_codec("upper")', '@register_codec("UPPER")', {"test_codec_names"}),
    ("decorator removed", P, '@register_codec("upper")\n', "", {"test_codec_names"}),
    ("registering decorator", "lib/registry.py", "CODECS[name] = fn", "CODECS[name.upper()] = fn",
     {"test_codec_names"}),
    ("function called at import", P, 'add_handler("xml"', 'add_handler("xmlx"',
     {"test_handler_lookup", "test_handler_names"}),
    ("call at import removed", P, "\n\ninstall()\n", "\n", {"test_handler_lookup", "test_handler_names"}),
    ("item added", P, 'HANDLERS["json"] = json_handler', 'HANDLERS["json"] = json_handler\nHANDLERS["csv"] = str',
     {"test_handler_names"}),
    ("append added", P, 'FORMATS.append("csv")', 'FORMATS.append("csv")\nFORMATS.append("md")', {"test_formats"}),
    ("decorated function added", P, "\n\ndef install():",
     '\n\n@register_codec("lower")\ndef lower(s):\n    return s.lower()\n\n\ndef install():', {"test_codec_names"}),
    # Names made under computed names: setattr on the module, globals(), vars().
    ("computed setattr, names changed", C, '["red", "green"]', '["red", "blue"]',
     {"test_paint_getattr", "test_paint_iterating"}),
    ("computed setattr, prefix changed", C, '"paint_" + _color', '"draw_" + _color',
     {"test_paint_direct", "test_paint_getattr", "test_paint_iterating"}),
    ("computed setattr, value changed", C, "_painter(_color))", "_painter(_color.upper()))",
     {"test_paint_direct", "test_paint_getattr"}),
    ("globals item", C, 'globals()["SIZE_SMALL"] = 1', 'globals()["SIZE_SMALL"] = 2', {"test_sizes"}),
    ("globals update", C, '{"SIZE_LARGE": 3}', '{"SIZE_LARGE": 4}', {"test_sizes"}),
    ("vars item, names changed", C, '"UNIT_%d"', '"UNIT%d"', {"test_units"}),
    ("vars item, values changed", C, '["cm", "in"]', '["mm", "in"]', {"test_units"}),
    ("computed setattr in a decorator", "lib/registry.py", "setattr(shapes, name, fn)",
     "setattr(shapes, name.upper(), fn)", {"test_shape_square"}),
    ("computed setattr, key changed", P, '@expose("square")', '@expose("sq")', {"test_shape_square"}),
    ("computed setattr, decorator removed", P, '@expose("square")\n', "", {"test_shape_square"}),
    # Registry objects with methods of their own, filled from function bodies
    # run at import time.
    ("custom method, decorator removed", P, "@on_event\n", "", {"test_bus"}),
    ("custom method in the decorator removed", B, "    BUS.subscribe(fn)\n", "", {"test_bus"}),
    ("custom method, call at import changed", P, 'stock("apple", 3)', 'stock("pear", 3)', {"test_catalog"}),
    ("custom method, helper changed", B, "CATALOG.add_entry(name, value)", "CATALOG.add_entry(name, value * 2)",
     {"test_catalog"}),
    ("custom method's body", B, "self._entries[name] = value", "self._entries[name] = -value", {"test_catalog"}),
]


@pytest.mark.parametrize("what,path,old,new,failing", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_filling_code_selects_the_readers(registries, what, path, old, new, failing):
    assert_edit_selects(registries, path, old, new, {T + t for t in failing}, T + "test_unrelated")
