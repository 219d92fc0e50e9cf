import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def stage_dir():
    """The staged package that scripts/build made (build/stage)."""
    stage = os.environ.get("QUON_STAGE")
    if not stage:
        pytest.skip("QUON_STAGE is not set: run through scripts/test")
    return pathlib.Path(stage)


@pytest.fixture(scope="session")
def build_dir():
    """The release build (build/module) with the tools and benchmarks."""
    build = os.environ.get("QUON_BUILD")
    if not build:
        pytest.skip("QUON_BUILD is not set: run through scripts/test")
    return pathlib.Path(build)


@pytest.fixture(scope="session")
def o3_hooks(build_dir):
    """The test-only module `_o3_testhooks` beside the built extension."""
    import importlib
    import sys

    hooks_dir = str(build_dir / "py" / "o3")
    if hooks_dir not in sys.path:
        sys.path.append(hooks_dir)
    return importlib.import_module("_o3_testhooks")


@pytest.fixture
def hooks_child(build_dir, stage_dir):
    """Runs a script in an interpreter of its own, with `_o3_testhooks`
    imported and the script's arguments in sys.argv[1:]; returns the finished
    process (text output). For what the sensor's console prints: the console
    is a duplicate of standard error taken when the process's logger is first
    set up, which any test that builds a test session does, so in the test
    process it need not be the standard error that capfd captures."""

    def run(script, *args, cwd=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_")}
        env["PYTHONPATH"] = str(stage_dir.resolve())
        preamble = "import sys\nsys.path.append(sys.argv.pop(1))\nimport _o3_testhooks\n"
        return subprocess.run([sys.executable, "-c", preamble + script, str(build_dir / "py" / "o3"),
                               *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)

    return run


@pytest.fixture
def project(tmp_path):
    """An empty project directory (the workspace makes its .quon on first use)."""
    root = tmp_path / "proj"
    root.mkdir()
    return root


@pytest.fixture
def saved_sys_path():
    """sys.path restored after the test."""
    import sys

    saved = list(sys.path)
    yield
    sys.path[:] = saved


def _in_share(name, share):
    """Whether the test file `name` is in share "k/n" (QUON_TEST_SHARE): the
    files whose CRC-32 of the name leaves k modulo n, stable as files come
    and go."""
    import zlib

    k, _, n = share.partition("/")
    return zlib.crc32(name.encode()) % int(n) == int(k)


def pytest_ignore_collect(collection_path, config):
    # scripts/test runs every test on each interpreter but only a share of
    # tests/plugin's files (each of which starts pytest runs of its own and
    # takes seconds): every file there runs on one interpreter the sensor
    # puts probes in, half of them on one that has none (scripts/lib.sh).
    share = os.environ.get("QUON_TEST_SHARE")
    path = pathlib.Path(collection_path)
    if not share or path.parent != ROOT / "tests" / "plugin" or not path.name.startswith("test_"):
        return None
    return None if _in_share(path.name, share) else True
