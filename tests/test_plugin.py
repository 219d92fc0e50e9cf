"""The plugin where no accelerated run starts, in pytest runs inside this
process: the options its table makes parse as pytest users know them (the
accelerated runs themselves: tests/plugin), and a run in a process that has
its accelerated session already runs as plain pytest."""
import pytest

pytest_plugins = ["pytester"]

plugin = pytest.importorskip("quon.plugin")

# Every attribute the session reads, as a run without these options has it.
DEFAULTS = dict(quon=False, quon_trace=False, quon_debug=False, quon_offline=False, quon_web_tunnel=False,
                quon_canary=False, quon_capture=None, quon_discover_deps=False, quon_keep_modules=False,
                quon_disable_sensors=False, quon_tiny_tests=False, quon_threaded_workers=False, quon_workers=None,
                quon_no_baseline=False, quon_stealing=True, quon_baseline=None, quon_rerun_failed=[],
                quon_max_worker_mem_mb=0, quon_skip_redundant=None, quon_always_coverage=None,
                quon_tolerate_threads=False)

# Arguments -> the attributes they change.
PARSE_CASES = [
    ((), {}),
    (("--quon-capture",), dict(quon_capture=True)),
    (("--quon-no-capture",), dict(quon_capture=False)),
    (("--quon-no-stealing",), dict(quon_stealing=False)),
    (("--quon-no-stealing", "--quon-stealing"), dict(quon_stealing=True)),
    (("--quon-skip-redundant", "--quon-no-skip-redundant"), dict(quon_skip_redundant=False)),
    (("--quon-always-coverage",), dict(quon_always_coverage=True)),
    (("--quon-no-always-coverage",), dict(quon_always_coverage=False)),
    (("--quon-baseline", "a", "--quon-baseline", "b"), dict(quon_baseline=["a", "b"])),
    (("--quon-rerun-failed", "j1"), dict(quon_rerun_failed=["j1"])),
    (("--quon-workers", "3", "--quon-max-worker-mem-mb", "512"), dict(quon_workers=3, quon_max_worker_mem_mb=512)),
    (("--quon-trace", "--quon-debug", "--quon-offline", "--quon-tolerate-threads"),
     dict(quon_trace=True, quon_debug=True, quon_offline=True, quon_tolerate_threads=True)),
]


def test_options_parse_as_documented(pytester):
    # One parse after another in this process: no run's list is another's.
    for args, changed in PARSE_CASES + PARSE_CASES[:1]:
        config = pytester.parseconfig("-p", "quon.plugin", *args)
        ns = config.known_args_namespace
        assert {k: getattr(ns, k) for k in DEFAULTS} == dict(DEFAULTS, **changed), args


@pytest.mark.parametrize("ini, value", [("", False), ("quon_tolerate_threads = true\n", True)])
def test_ini_values(pytester, ini, value):
    pytester.makeini("[pytest]\n" + ini)
    config = pytester.parseconfig("-p", "quon.plugin")
    assert config.getini("quon_tolerate_threads") is value
    assert config.getini("quon") is False
    assert config.getini("DJANGO_SETTINGS_MODULE") is None


def test_bad_number_is_a_usage_error(pytester):
    result = pytester.runpytest_inprocess("-p", "quon.plugin", "--quon-workers", "many")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*--quon-workers*invalid int value*"])


INNER = """
def test_passes():
    pass


def test_fails():
    assert 1 == 0
"""


@pytest.mark.parametrize("args", [(), ("--quon",)], ids=["plugin", "quon"])
def test_run_in_a_process_with_a_session_is_plain(pytester, monkeypatch, args):
    """The process's session is made (a worker of an accelerated run whose
    test runs pytest itself): a later run with the plugin, --quon asked for
    or not, reports as plain pytest and registers no role of its own."""
    monkeypatch.setattr(plugin, "_started", True)
    pytester.makepyfile(test_inner=INNER)
    result = pytester.runpytest_inprocess("-p", "quon.plugin", "-p", "no:cacheprovider", *args)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*test_fails*", "*1 failed, 1 passed*"])
    assert result.ret == pytest.ExitCode.TESTS_FAILED
