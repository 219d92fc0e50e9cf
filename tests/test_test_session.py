"""TestSessionO3's construction: the options it reads from pytest's early
configuration are checked before anything is built (the runs themselves:
tests/plugin)."""
import types

import pytest

from quon.sensor import o3

OPTIONS = dict(quon_trace=False, quon_debug=False, quon_offline=True, quon_web_tunnel=False, quon_canary=False,
               quon_capture=None, quon_discover_deps=False, quon_keep_modules=False, quon_disable_sensors=False,
               quon_tiny_tests=False, quon_threaded_workers=False, quon_workers=None, quon_no_baseline=False,
               quon_stealing=True, quon_baseline=None, quon_rerun_failed=[], quon_max_worker_mem_mb=0,
               quon_skip_redundant=None, quon_always_coverage=None, file_or_dir=[], ignore=None)


class EarlyConfig:
    def __init__(self, root, **options):
        self.known_args_namespace = types.SimpleNamespace(**{k: v for k, v in options.items() if v is not ...})
        self.rootpath = root

    def getini(self, name):
        if name == "testpaths":
            return []
        raise ValueError("unknown ini value %s" % name)


@pytest.fixture
def offline_home(tmp_path, monkeypatch, saved_sys_path):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    for name in ("QUON_HOME", "QUON_URL", "QUON_ENV"):
        monkeypatch.delenv(name, raising=False)
    root = tmp_path / "proj"
    root.mkdir()
    monkeypatch.chdir(root)
    return root


@pytest.mark.parametrize("option,value,error,match", [
    ("quon_debug", ..., AttributeError, "quon_debug"),
    ("ignore", ..., AttributeError, "ignore"),
    ("quon_baseline", "j1", TypeError, "not a str"),
    ("quon_max_worker_mem_mb", "1", TypeError, "quon_max_worker_mem_mb"),
    ("quon_max_worker_mem_mb", -1, OverflowError, "negative"),
    ("quon_skip_redundant", 1, TypeError, "quon_skip_redundant"),
    ("quon_always_coverage", "yes", TypeError, "quon_always_coverage"),
    ("file_or_dir", ["tests", 3], TypeError, "file_or_dir"),
])
def test_option_errors_fail_construction(offline_home, option, value, error, match):
    config = EarlyConfig(offline_home, **{**OPTIONS, option: value})
    with pytest.raises(error, match=match):
        o3.TestSessionO3(early_config=config, session_hooks=object())


def test_keyword_arguments_only():
    with pytest.raises(TypeError):
        o3.TestSessionO3(object(), object())
    with pytest.raises(TypeError, match="session_hooks"):
        o3.TestSessionO3(early_config=object())
