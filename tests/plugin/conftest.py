"""Running real pytest sessions with ``--quon`` over the fixture project.

- ``local_daemon``: the local daemon (result store and KV service) from this
  repository's qorl/ sources, in a home of its own with free ports, for the
  whole test session.
- ``site_python``: a virtual environment whose site directory holds the test
  venv's packages, the staged package and the package's child-process
  start-up hook, so that a Python child started by a test boots under the
  sensor as it would with the package installed; ``django_python`` the same
  with Django (from the offline wheels of scripts/wheels-test.txt).
The runs themselves: shop_runs.py.
"""
import atexit
import functools
import importlib.metadata
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile

import pytest

from shop_runs import clean_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "servers"))
from ports import reserve_port as _free_port  # noqa: E402

# The fixture projects' own tests (every *_project directory here) run only
# inside the runs made here.
collect_ignore = sorted(p.name for p in pathlib.Path(__file__).parent.glob("*_project"))


@pytest.fixture(scope="session")
def local_daemon(tmp_path_factory, stage_dir):
    home = tmp_path_factory.mktemp("home")
    local = home / ".quon" / "local.env"
    local.mkdir(parents=True)
    (local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n" % (_free_port(), _free_port()))
    env = clean_env(home)
    env["PYTHONPATH"] = str(ROOT / "qorl" / "src")

    def qorl(*args):
        return subprocess.run([sys.executable, "-m", "qorl", *args], env=env, capture_output=True, text=True,
                              timeout=90)

    up = qorl("daemon", "up", "--bg")
    assert up.returncode == 0, up.stdout + up.stderr
    yield home
    if qorl("daemon", "down").returncode != 0:
        # A daemon that does not stop in time must not outlive the tests.
        try:
            os.kill(int((local / "daemon.pid").read_text()), signal.SIGKILL)
        except (OSError, ValueError):
            pass


# The offline wheels of scripts/wheels-test.txt (QUON_TEST_WHEELS: another
# directory of them).
WHEELS = pathlib.Path(os.environ.get("QUON_TEST_WHEELS") or ROOT / ".deps" / "wheels")

# QUON_TEST_PYTEST: requirements of another pytest than the test venv's (say
# "pytest==8.3.5"), installed once from the offline wheels without their
# dependencies, which every site reads before the test venv's packages: the
# runs the tests make then run under that pytest.
_OTHER_PYTEST = os.environ.get("QUON_TEST_PYTEST", "").split()


@functools.cache
def _other_pytest_dir():
    target = pathlib.Path(tempfile.mkdtemp(prefix="quon-test-pytest-"))
    atexit.register(shutil.rmtree, target, True)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
                    "--find-links", str(WHEELS), "--target", str(target), "--no-deps", *_OTHER_PYTEST], check=True)
    return target


@functools.cache
def site_pytest_version():
    """The (major, minor) version of the pytest the runs run under."""
    if _OTHER_PYTEST:
        dist = next(importlib.metadata.distributions(name="pytest", path=[str(_other_pytest_dir())]))
        text = dist.version
    else:
        text = pytest.__version__
    return tuple(int(n) for n in text.split(".")[:2])


def make_site(venv, stage_dir, packages=(), deps=True):
    """A venv reading the test venv's packages and the staged package, with the
    start-up hook; ``packages`` installed into it from the offline wheels
    (without their dependencies unless ``deps``: the test venv's serve)."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    purelib = pathlib.Path(sysconfig.get_paths(vars={"base": str(venv), "platbase": str(venv)})["purelib"])
    # Read in name order: the paths first, then the hook that imports quon.
    paths = [stage_dir.resolve(), sysconfig.get_paths()["purelib"]]
    if _OTHER_PYTEST:
        paths.insert(0, _other_pytest_dir())
    (purelib / "00-paths.pth").write_text("".join("%s\n" % p for p in paths))
    shutil.copy(stage_dir / "quon-subprocess.pth", purelib / "quon-subprocess.pth")
    if packages:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
                        "--find-links", str(WHEELS), "--target", str(purelib), *([] if deps else ["--no-deps"]),
                        *packages], check=True)
    return venv / "bin" / "python"


@pytest.fixture
def own_site_python(tmp_path, stage_dir):
    """A venv as site_python's, of the test's own (it may add to it)."""
    return make_site(tmp_path / "venv", stage_dir)


@pytest.fixture(scope="session")
def site_python(tmp_path_factory, stage_dir):
    return make_site(tmp_path_factory.mktemp("site") / "venv", stage_dir)


@pytest.fixture(scope="session")
def django_python(tmp_path_factory, stage_dir):
    if not any(WHEELS.glob("django-*.whl")):
        pytest.skip("test wheels missing: run scripts/setup")
    return make_site(tmp_path_factory.mktemp("django") / "venv", stage_dir, ["Django"])


@pytest.fixture(scope="session")
def new_site(stage_dir):
    """``new_site(venv_dir)``: a venv of a test's own, as ``make_site`` makes
    it, for installs the test makes into it; its python."""
    return lambda venv, packages=(), deps=True: make_site(venv, stage_dir, packages, deps)


@pytest.fixture(scope="session")
def wheels():
    """The offline wheels directory."""
    return WHEELS
