"""Checks of the package as `pip install .` installs it (run by scripts/test)."""
import os
import pathlib
import subprocess
import sys
from importlib import metadata

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("QUON_INSTALLED"), reason="needs the installed package")


def test_installed_module_is_abi3_inside_site_packages():
    import quon.sensor.o3 as o3

    path = pathlib.Path(o3.__file__)
    assert path.name == "o3.abi3.so"
    assert "site-packages" in path.parts


def test_pytest_plugin_entry_point():
    eps = metadata.entry_points(group="pytest11")
    assert any(ep.name == "quon" and ep.value == "quon.plugin" for ep in eps)


def test_pytest_run_loads_the_plugin(tmp_path):
    """pytest marks the package of an installed plugin for assertion
    rewriting; the package's modules are loaded as Python loads them (a
    rewritten module is compiled from its source on every run that may not
    write bytecode), and the test files' assertions are rewritten as ever."""
    (tmp_path / "test_x.py").write_text(
        "import sys\n\n\n"
        "def test_a():\n"
        "    rewritten = sorted(name for name, mod in list(sys.modules.items())\n"
        "                       if name.split('.')[0] == 'quon'\n"
        "                       and type(getattr(mod, '__loader__', None)).__name__ == 'AssertionRewritingHook')\n"
        "    print('rewritten:', rewritten)\n"
        "    assert 'quon.plugin' in sys.modules\n"
        "    assert rewritten == ['quon'] or rewritten == []\n\n\n"
        "def test_b():\n"
        "    x = [1]\n"
        "    assert x == [2]\n")
    res = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-W", "error", "-rA", str(tmp_path)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "quon-0.1.0" in res.stdout
    assert "1 failed, 1 passed" in res.stdout, res.stdout
    # The test file's own assertion is rewritten: pytest explains it.
    assert "At index 0 diff: 1 != 2" in res.stdout, res.stdout


def test_qorl_command_beside_the_package(tmp_path):
    qorl = pathlib.Path(sys.executable).parent / "qorl"
    assert qorl.exists()
    env = dict(os.environ, HOME=str(tmp_path))
    res = subprocess.run([str(qorl), "daemon", "status"], capture_output=True, text=True, env=env)
    assert res.returncode == 3, res.stdout + res.stderr
    assert res.stdout == "QUON daemon is not running\n"


def test_child_process_hook_beside_the_package():
    """The start-up hook lies in site-packages and does nothing without a run."""
    import quon

    site = pathlib.Path(quon.__file__).resolve().parent.parent
    assert (site / "quon-subprocess.pth").is_file()
    res = subprocess.run([sys.executable, "-c", "import sys; print('quon.boot' in sys.modules)"],
                         capture_output=True, text=True,
                         env={k: v for k, v in os.environ.items() if not k.startswith("QUON_")})
    assert res.stdout.strip() == "False", res.stderr
