"""The binary-module loader: imports through the interpreter into a Python session."""
import importlib.util
import os
import sys
import types

import pytest


def _location(o3_hooks, project, path):
    return o3_hooks.resolve_path(str(project), path)


def test_extension_and_pure_modules_with_origins(o3_hooks, project):
    ext = "_ctypes" if importlib.util.find_spec("_ctypes") else "_json"
    spec = importlib.util.find_spec(ext)
    assert spec.origin.endswith(".so")
    loaded = o3_hooks.load_modules(str(project), [ext, "json", "sys"])
    by_name = {m["name"]: m for m in loaded}
    assert by_name[ext]["kind"] == "binary"
    assert by_name[ext]["location"] == _location(o3_hooks, project, spec.origin)
    assert by_name["json"]["kind"] == "binary"
    assert by_name["json"]["location"] == _location(o3_hooks, project, importlib.util.find_spec("json").origin)
    # A built-in module sits under the fallback root with its name as path.
    assert by_name["sys"]["location"] == "System:sys"
    import json

    assert set(by_name["json"]["symbols"]) >= set(vars(json)) and "dumps" in by_name["json"]["exported"]
    assert "_default_encoder" not in by_name["json"]["exported"]


def test_namespace_package_takes_its_first_search_location(o3_hooks, project, tmp_path, saved_sys_path):
    root = tmp_path / "ns_root"
    (root / "nspkg_o3").mkdir(parents=True)
    sys.path.insert(0, str(root))
    (m,) = o3_hooks.load_modules(str(project), ["nspkg_o3"])
    assert m["location"] == _location(o3_hooks, project, str(root / "nspkg_o3"))


def test_loaded_module_is_not_imported_again(o3_hooks, project):
    mod = types.ModuleType("o3_loader_fake")
    mod.value = 1
    mod.__dict__[7] = "not a name"
    mod.__all__ = ["value", "missing"]
    sys.modules["o3_loader_fake"] = mod
    try:
        (m,) = o3_hooks.load_modules(str(project), ["o3_loader_fake"])
    finally:
        del sys.modules["o3_loader_fake"]
    # No spec: the unknown root with an empty path.
    assert m["location"] == "Unknowns:"
    assert "value" in m["symbols"] and "__all__" in m["symbols"]
    assert m["exported"] == ["value"]


@pytest.mark.parametrize("all_value,match", [
    ("value", "TypeError: expected a sequence of str, not a str"),
    (["value", 3], "TypeError: expected str, got int"),
    (5, "TypeError: expected a sequence of str, got int"),
])
def test_bad_all_fails_the_load(o3_hooks, project, all_value, match):
    mod = types.ModuleType("o3_loader_bad_all")
    mod.value = 1
    mod.__all__ = all_value
    sys.modules["o3_loader_bad_all"] = mod
    try:
        with pytest.raises(RuntimeError, match=match):
            o3_hooks.load_modules(str(project), ["o3_loader_bad_all"])
    finally:
        del sys.modules["o3_loader_bad_all"]


def test_import_error_reaches_the_engine(o3_hooks, project):
    with pytest.raises(RuntimeError, match="ModuleNotFoundError: No module named 'o3_no_such_module'"):
        o3_hooks.load_modules(str(project), ["o3_no_such_module"])


class _Raising:
    @staticmethod
    def find_spec(name, path, target=None):
        raise RuntimeError("broken finder")


def test_find_module_origin(o3_hooks, project, tmp_path):
    assert o3_hooks.find_module_origin(str(project), "o3_no_such_module", "") is None
    sys.meta_path.insert(0, _Raising)
    try:
        assert o3_hooks.find_module_origin(str(project), "json", "") == importlib.util.find_spec("json").origin
    finally:
        sys.meta_path.remove(_Raising)
    pkg = tmp_path / "searched"
    pkg.mkdir()
    (pkg / "inner_o3.py").write_text("")
    assert o3_hooks.find_module_origin(str(project), "inner_o3", str(pkg)) == str(pkg / "inner_o3.py")


def test_print_stack(o3_hooks, capfd):
    o3_hooks.print_stack()
    assert "test_print_stack" in capfd.readouterr().err


SOURCE_CHILD = """
project = sys.argv[1]
sys.path.insert(0, project)
import src_mod_o3

src_mod_o3.added_later = 2
(m,) = _o3_testhooks.load_modules(project, ["src_mod_o3"], ["src_mod_o3"])
print(repr((m["kind"], m["location"], "added_later" in m["symbols"], m["exported"])))
"""


def test_module_the_session_knows_as_source(hooks_child, project):
    (project / ".quon").mkdir()
    (project / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/o3loader\n")
    (project / "src_mod_o3.py").write_text("X = 1\n__all__ = ['X']\n")
    # In a process of its own, whose console is its standard error.
    res = hooks_child(SOURCE_CHILD, project, cwd=project)
    assert res.returncode == 0, res.stderr
    kind, location, added_later, exported = eval(res.stdout.splitlines()[-1])
    assert kind == "source"
    assert location == "Uri(gh/acme/o3loader):src_mod_o3.py"
    # The live namespace's names join the analysed module's table.
    assert added_later and exported == ["X"]
    assert "Binary module loaded as source file: src_mod_o3: Uri(gh/acme/o3loader):src_mod_o3.py" in res.stderr


def test_second_load_finds_the_record(o3_hooks, project):
    first, second = o3_hooks.load_modules(str(project), ["json", "json"])
    assert first == second
