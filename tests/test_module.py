import importlib.machinery
import pathlib
import subprocess
import sys


def test_interpreter_is_supported():
    assert (3, 10) <= sys.version_info[:2] <= (3, 13)


def test_imports_the_one_abi3_build(stage_dir):
    import quon.sensor.o3 as o3

    path = pathlib.Path(o3.__file__).resolve()
    assert path == (stage_dir / "quon" / "sensor" / "o3.abi3.so").resolve()
    assert ".abi3.so" in importlib.machinery.EXTENSION_SUFFIXES
    assert o3.__name__ == "quon.sensor.o3"


def test_module_does_not_link_libpython(stage_dir):
    so = stage_dir / "quon" / "sensor" / "o3.abi3.so"
    out = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True).stdout
    needed = [line for line in out.splitlines() if "(NEEDED)" in line]
    assert not any("libpython" in line for line in needed), needed


def test_plugin_leaves_a_run_unchanged(tmp_path, stage_dir):
    (tmp_path / "test_x.py").write_text("def test_a():\n    pass\n\ndef test_b():\n    assert 1 == 2\n")
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)]
    plain = subprocess.run(cmd, capture_output=True, text=True, cwd=tmp_path)
    with_plugin = subprocess.run(cmd[:3] + ["-p", "quon.plugin"] + cmd[3:], capture_output=True, text=True, cwd=tmp_path)
    assert plain.returncode == with_plugin.returncode == 1
    assert "1 failed, 1 passed" in with_plugin.stdout


def test_plugin_not_asked_for_loads_no_extension(tmp_path, stage_dir):
    """A run without --quon (the plugin installed, so always loaded) does not
    pay for loading the extension module."""
    (tmp_path / "conftest.py").write_text(
        "import sys\n\n\ndef pytest_sessionfinish(session):\n"
        "    print('o3 loaded:', 'quon.sensor.o3' in sys.modules)\n")
    (tmp_path / "test_x.py").write_text("def test_a():\n    pass\n")
    out = subprocess.run([sys.executable, "-m", "pytest", "-s", "-p", "quon.plugin", "-p", "no:cacheprovider",
                          str(tmp_path)], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "o3 loaded: False" in out.stdout


def test_type_stub_names_the_module_s_own(stage_dir):
    """Every class and function the package's type stub of the extension
    gives is one of the built module's (the stub describes no name the
    module lost)."""
    import ast

    import quon.sensor.o3 as o3

    tree = ast.parse((stage_dir / "quon" / "sensor" / "o3.pyi").read_text())
    names = [node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))]
    names += [node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)]
    names.remove("__getattr__")
    assert names and [n for n in names if not hasattr(o3, n)] == []
    assert issubclass(o3.QuonUserError, Exception)
