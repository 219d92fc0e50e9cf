import os
import pathlib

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
