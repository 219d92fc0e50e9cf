"""TestSessionO3's construction: the options it reads from pytest's early
configuration are checked before anything is built, and what they become in
the session context (run options, command-line overrides, test selectors,
ignored paths, the import path), read through the test hooks before the
engine is built (the runs themselves: tests/plugin)."""
import os
import subprocess
import sys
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

    testpaths = []

    def getini(self, name):
        if name == "testpaths":
            return self.testpaths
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


# What construction makes of the options, read before the engine is built
# (the test hook stops there): the run options, the command-line overrides
# of the admin configuration, the test selectors and the ignored paths.
ON_313 = sys.version_info >= (3, 13)  # no probes: skip_redundant forced off, sensors disabled


def options_of(o3_hooks, root, testpaths=(), **changes):
    config = EarlyConfig(root, **{**OPTIONS, **changes})
    config.testpaths = list(testpaths)
    return o3_hooks.pytest_options(config)


@pytest.fixture
def quiet_env(offline_home, monkeypatch, saved_sys_path):
    for name in ("QUON_TRACE", "QUON_DEBUG"):
        monkeypatch.delenv(name, raising=False)
    return offline_home


def test_defaults(o3_hooks, quiet_env):
    got = options_of(o3_hooks, quiet_env)
    assert (got["console_level"], got["worker_console_level"], got["capture_output"]) == (20, 50, True)
    flags = ("use_web_tunnel", "canary", "discover_deps", "keep_modules", "threaded", "ignore_baseline",
             "rerun_failed")
    assert [got[f] for f in flags] == [False] * len(flags)
    assert got["disable_sensors"] is ON_313
    # A false tiny-tests option leaves the project's setting (on by default).
    assert got["tiny_tests"] is True
    assert (got["baselines"], got["max_worker_mem_mb"]) == ([], 0)
    # Only three overrides are ever set; stealing always is.
    assert got["work_stealing"] is True
    assert got["skip_redundant"] is (False if ON_313 else None)
    assert got["always_coverage"] is None
    assert [got[k] for k in ("adaptive_parallelization", "track_caches", "optimize_registries",
                             "track_mutable_globals", "processes_per_node")] == [None] * 5
    assert (got["test_selectors"], got["ignored_paths"]) == ([], [])


@pytest.mark.parametrize("changes,expected", [
    # quon_trace wins, and quon_debug is then never read (here it is missing).
    (dict(quon_trace=True, quon_debug=...), dict(console_level=5, worker_console_level=5, capture_output=False)),
    (dict(quon_debug=True), dict(console_level=10, capture_output=False)),
    (dict(quon_debug=True, quon_capture=True), dict(console_level=10, capture_output=True)),
    (dict(quon_capture=False), dict(console_level=20, capture_output=False)),
    # Not None and not a bool: its truth value.
    (dict(quon_capture=0), dict(capture_output=False)),
    (dict(quon_web_tunnel=True, quon_canary=True), dict(use_web_tunnel=True, canary=True)),
    (dict(quon_discover_deps=True, quon_keep_modules=True, quon_disable_sensors=True, quon_tiny_tests=True),
     dict(discover_deps=True, keep_modules=True, disable_sensors=True, tiny_tests=True)),
    (dict(quon_workers=3), dict(workers_per_node=3, threaded=False)),
    (dict(quon_workers=8, quon_threaded_workers=True), dict(workers_per_node=1, threaded=True)),
    (dict(quon_no_baseline=True), dict(ignore_baseline=True, baselines=[])),
    # Named baselines clear the no-baseline flag; the rerun ids follow them.
    (dict(quon_no_baseline=True, quon_baseline=["B"], quon_rerun_failed=["R1", "R2"]),
     dict(ignore_baseline=False, baselines=["B", "R1", "R2"], rerun_failed=True)),
    (dict(quon_baseline=("B1", "B2")), dict(baselines=["B1", "B2"], rerun_failed=False)),
    # A single str is no sequence of ids here: nothing to rerun.
    (dict(quon_rerun_failed="R1"), dict(baselines=[], rerun_failed=False)),
    (dict(quon_rerun_failed=None), dict(baselines=[], rerun_failed=False)),
    (dict(quon_stealing=False), dict(work_stealing=False)),
    (dict(quon_stealing=1), dict(work_stealing=True)),
    (dict(quon_max_worker_mem_mb=512), dict(max_worker_mem_mb=512)),
    (dict(quon_always_coverage=True), dict(always_coverage=True)),
    (dict(quon_always_coverage=False), dict(always_coverage=False)),
    (dict(quon_skip_redundant=True), dict(skip_redundant=False if ON_313 else True)),
    (dict(quon_skip_redundant=False), dict(skip_redundant=False)),
])
def test_each_option(o3_hooks, quiet_env, changes, expected):
    got = options_of(o3_hooks, quiet_env, **changes)
    assert {k: got[k] for k in expected} == expected


@pytest.mark.parametrize("workers", ["8", None, 0.5, True])
def test_workers_not_given(o3_hooks, quiet_env, workers):
    # Anything but a non-negative int leaves the count to the default.
    assert options_of(o3_hooks, quiet_env, quon_workers=workers)["workers_per_node"] == \
        options_of(o3_hooks, quiet_env)["workers_per_node"]


def test_zero_workers_is_a_parallel_error(o3_hooks, quiet_env):
    with pytest.raises(RuntimeError, match="Parallel init error: "):
        options_of(o3_hooks, quiet_env, quon_workers=0)


def test_test_paths(o3_hooks, quiet_env):
    root = quiet_env
    unit = root / "src" / "tests" / "unit"
    unit.mkdir(parents=True)
    for d in (root / "src" / "tests", unit):
        (d / "__init__.py").write_text("")
    (unit / "test_a.py").write_text("")
    other = root / "other"
    other.mkdir()
    before = [p for p in sys.path if p not in (str(root / "src"), str(other))]
    sys.path[:] = before
    arg = "src/tests/unit/test_a.py::TestA::test_b"
    got = options_of(o3_hooks, root, file_or_dir=[arg, "missing/test_x.py", "other"])
    # Every argument is kept whole, selector part included.
    assert got["test_selectors"] == [arg, "missing/test_x.py", "other"]
    # The package root above src/tests/unit/test_a.py is src; a directory
    # without __init__.py is its own root; a missing path adds none.
    added = [p for p in sys.path if p not in before and p != str(root)]  # root: the working directory
    assert sorted(added) == sorted([str(root / "src"), str(other)])


def test_testpaths_when_no_arguments(o3_hooks, quiet_env):
    (quiet_env / "tests").mkdir()
    got = options_of(o3_hooks, quiet_env, testpaths=["tests"], file_or_dir=[])
    assert got["test_selectors"] == ["tests"]
    assert options_of(o3_hooks, quiet_env, file_or_dir=[])["test_selectors"] == []
    # Without the attribute the step is left out: no selectors, no ini look-up.
    assert options_of(o3_hooks, quiet_env, testpaths=["tests"], file_or_dir=...)["test_selectors"] == []


def test_ignored_paths(o3_hooks, quiet_env, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    link = tmp_path / "link"
    link.symlink_to(real)
    missing = tmp_path / "missing"
    got = options_of(o3_hooks, quiet_env, ignore=[str(link), real, str(missing)])
    # Canonical paths, each once; one that cannot be resolved is kept as given.
    assert got["ignored_paths"] == sorted([str(real), str(missing)])
    assert options_of(o3_hooks, quiet_env, ignore=None)["ignored_paths"] == []
    with pytest.raises(TypeError):
        options_of(o3_hooks, quiet_env, ignore=[3])


CHILD = """
import sys, types
sys.path.append(sys.argv[1])
import _o3_testhooks
ns = types.SimpleNamespace(**eval(sys.argv[2]))
config = types.SimpleNamespace(known_args_namespace=ns, rootpath=sys.argv[3], getini=lambda name: [])
got = _o3_testhooks.pytest_options(config)
print(repr((got["test_selectors"], got["ignored_paths"])))
"""


def test_paths_that_cannot_be_resolved_are_warned_of(build_dir, stage_dir, quiet_env, tmp_path):
    """In a process of its own: the console is the process's standard error."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_")}
    env["PYTHONPATH"] = str(stage_dir.resolve())
    options = {**OPTIONS, "file_or_dir": ["missing/test_x.py::test_y"], "ignore": [str(tmp_path / "gone")]}
    res = subprocess.run([sys.executable, "-c", CHILD, str(build_dir / "py" / "o3"), repr(options), str(quiet_env)],
                         cwd=quiet_env, env=env, capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    # The selector is kept, and the ignored path as given.
    assert res.stdout.splitlines()[-1] == repr((["missing/test_x.py::test_y"], [str(tmp_path / "gone")]))
    assert "Cannot find test path: missing/test_x.py: No such file or directory" in res.stderr
    assert "Cannot determine real path of ignored: %s: No such file or directory" % (tmp_path / "gone") in res.stderr


def test_offline_runs_make_no_daemon_check(o3_hooks, quiet_env, tmp_path, monkeypatch):
    """With the local environment chosen, the daemon is made ready unless the
    run is offline: a `qorl` that only notes its call shows which."""
    home = tmp_path / "home"
    (home / ".quon").mkdir(parents=True)
    (home / ".quon" / "default.env").write_text("local\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "qorl-calls"
    qorl = bin_dir / "qorl"
    qorl.write_text("#!/bin/sh\necho \"$@\" >> %s\nexit 1\n" % calls)
    qorl.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:/usr/bin:/bin" % bin_dir)
    options_of(o3_hooks, quiet_env, quon_offline=True)
    assert not calls.exists()
    # (The test module's own copy of QuonUserError: the class is made per module.)
    with pytest.raises(Exception, match="qorl daemon up --bg exited with exit status: 1") as raised:
        options_of(o3_hooks, quiet_env, quon_offline=False)
    assert type(raised.value).__name__ == "QuonUserError"
    assert calls.read_text() == "daemon up --bg\n"
