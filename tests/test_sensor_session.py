"""The sensor session over a fixture project: the package's loader imports
through it, and each scenario of tests/sensor/scenarios.py runs in a fresh
interpreter (the sensor replaces the interpreter's import function and owns
the process's tracer)."""
import json
import logging
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent / "sensor"
PROBES = sys.version_info[:2] <= (3, 12)


@pytest.fixture
def fixture_project(tmp_path):
    root = tmp_path / "proj"
    shutil.copytree(HERE / "project", root)
    (root / ".quon").mkdir()
    (root / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/sensor\n")
    return root


@pytest.fixture
def run_scenario(stage_dir, build_dir, fixture_project):
    def run(name, env=None):
        full_env = dict(os.environ)
        full_env.update(
            PYTHONPATH=os.pathsep.join([str(stage_dir.resolve()), str(build_dir.resolve() / "py" / "o3")]),
            PYTHONDONTWRITEBYTECODE="1",
            **(env or {}),
        )
        full_env.pop("QUON_CONSOLE_FD", None)
        proc = subprocess.run(
            [sys.executable, str(HERE / "scenarios.py"), name],
            cwd=fixture_project,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
        return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr

    return run


def test_loader_records_imports_load_times_spans_and_probe_hits(run_scenario):
    out, _ = run_scenario("imports_and_spans")
    lines = out["lines"]
    facts = out["facts"]
    # Once loaded, a module carries its own loader, as without the sensor.
    assert out["consumer_loader"] == "SourceFileLoader"
    # Every load closed its frame and its span, the failed one included.
    assert out["depth_after"] == [0, 0]
    assert out["broken"] == "broken on purpose"
    assert out["depth_after_broken"] == [0, 0]
    # The edges the running code made: `from pkg.util import double` in
    # pkg.consumer, `import json` in pkg.util.
    assert "pkg.util" in facts["pkg.consumer"]["imports"]
    assert "json" in facts["pkg.util"]["imports"]
    assert "pkg.consumer" not in facts["pkg.util"]["imports"]
    for name in ("pkg", "pkg.util", "pkg.consumer", "pkg.broken"):
        assert facts[name]["source"] is True
        assert facts[name]["load_time_ns"] > 0, name
        assert 0 < facts[name]["hash"] < 2**128
    # A script run as __main__ opens a "main" span; modules a "py.import" one.
    assert out["main_spans"][-1] == ["main", "main_script"]

    test_span = out["test_span"]
    assert test_span["result"] == 1  # OK
    if not PROBES:
        assert facts["pkg.util"]["probes"] == 0
        assert test_span["units"] == [] and test_span["lines"] == {}
        return
    assert facts["pkg.util"]["probes"] > 0
    # The module-level unit RESULT = double(21) entered double and hit its
    # body line; the test span entered use_triple and triple.
    unit = out["unit_result"]
    assert unit["units"] == [f"pkg.util:{lines['def_double']}"]
    assert lines["return_double"] in unit["lines"]["pkg.util"]
    assert f"pkg.util:{lines['def_triple']}" in test_span["units"]
    assert lines["triple_body"] in test_span["lines"]["pkg.util"]
    assert lines["return_double"] not in test_span["lines"]["pkg.util"]


def test_span_collectors_switch_with_start_and_finish(run_scenario):
    out, _ = run_scenario("span_switching")
    assert out["bad_fixture"] == ["ValueError", "Invalid flags for fixture span"]
    # The refused span left nothing open beyond the test span.
    assert out["depth_after_bad"] == [1, 0]
    assert out["finish_without_span"] == "No open span to finish"
    assert out["fixture_name"] == "db"
    assert out["test_result"] == "SpanResult.FAILED"
    assert out["test"]["result"] == 2
    # A provisional span under which nothing ran is dropped.
    assert out["empty"] == [True, None]
    # Coverage mode 0: no coverage span.
    assert out["plain"] == [None, True, "SpanResult.OK"]
    if PROBES:
        # One that ran code becomes a called span of the span around it.
        assert out["used"] == [False, "c1"]
        assert out["test"]["called"] == ["cache:c1"]
        double, triple = out["lines"]["def_double"], out["lines"]["def_triple"]
        # triple ran only under the fixture, double only under the test;
        # what the fixture's set-up ran is the test's too.
        assert out["fixture"]["units"] == [f"pkg.util:{triple}"]
        assert sorted(out["test"]["units"]) == sorted([f"pkg.util:{double}", f"pkg.util:{triple}"])


def test_probes_a_fixture_fired_stay_disarmed_for_its_test(run_scenario):
    out, _ = run_scenario("fixture_end_keeps_probes")
    if not PROBES:
        return
    double, triple = out["lines"]["def_double"], out["lines"]["def_triple"]
    # Each test records both functions, whichever span ran them first.
    for name in ("t3", "t4"):
        assert sorted(out[name]["units"]) == sorted([f"pkg.util:{double}", f"pkg.util:{triple}"]), name
    # After the fixture only double's entry probe fires; after the cache
    # span (whose records are not the test's) triple's fires again too.
    assert out["fired_after"] == [1, 2]


def test_logging_records_forwarded_with_redaction(run_scenario):
    out, err = run_scenario("logging_forwarded")
    # Observed, not handled: the program's handler had every record, the
    # root logger got no handler and kept its level.
    assert out["own_handler"] == ["connect to https://bob:hunter2@db.example/x with password=hunter2 ok",
                                  "an info line stays below the threshold", "bad format %d",
                                  "Authorization: Bearer abc123"]
    assert out["root_handlers"] == 0 and out["root_level"] == logging.WARNING
    assert out["restored"]
    assert "connect to https://***@db.example/x with password=*** ok" in err
    assert "hunter2" not in err
    assert "abc123" not in err
    assert "Authorization: ***" in err
    assert "KeyError: 'token=***'" in err
    # Below the handler's own threshold (WARNING): not forwarded.
    assert "an info line" not in err
    assert "[Formatting failed: %d format: a real number is required, not str] bad format %d" in err


def test_logging_threshold_from_environment(run_scenario):
    _, err = run_scenario("logging_forwarded", env={"QUON_USER_LOG_LEVEL": "INFO"})
    assert "an info line stays below the threshold" in err


def test_imports_from_two_threads(run_scenario):
    out, _ = run_scenario("two_threads")
    assert out["errors"] == []
    assert out["values"] == [1, 2]
    assert "pkg.leaf_a" in out["a"]["imports"] and "pkg.leaf_b" not in out["a"]["imports"]
    assert "pkg.leaf_b" in out["b"]["imports"] and "pkg.leaf_a" not in out["b"]["imports"]


def test_new_module_at_a_dead_modules_address(run_scenario):
    out, _ = run_scenario("address_reuse")
    assert out["old_1"] == ["ImportError", "Module cannot be resolved (cached)"]
    if not out["reused"]:
        pytest.skip("the allocator did not reuse the address")
    assert out["new"] == "pkg.util"


def test_instrument_decision_immutability_and_fingerprint(run_scenario, fixture_project):
    (fixture_project / ".quon" / "config.yaml").write_text(
        "project:\n  uri: gh/acme/sensor\n  detect_new_overrides: true\n  hires_registry_tracking: false\n"
    )
    out, err = run_scenario("queries")
    assert out["should_instrument"] == {
        "project_file": True,
        "list_origin": True,
        "empty_list": False,
        "none_unknown": False,
        "extension_loader": False,
        "missing_file": False,
        "outside_project": False,
        "no_origin": False,
    }
    assert "Unknown module origin type" not in err
    assert out["is_immutable"] == {
        "frozen": True,
        "thawed": False,
        "lambda": True,
        "list": False,
        "str": True,
        "bool": True,
        "none": True,
        "tuple": True,
        "module": True,
        "decimal": True,
        "dict": False,
        "fraction": True,
    }
    assert out["fractions_before"] is False
    assert out["fingerprint"] == "v5:overrides=1,registry=0"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_child_starts_clean(run_scenario):
    out, _ = run_scenario("fork_reset")
    assert out["child"] == [0, 0]
    assert out["parent"] == [1, 0]
    if PROBES:
        assert len(out["parent_recorded"]) == 1


def test_hooks_install_once_and_active_session(run_scenario):
    out, _ = run_scenario("hooks_install")
    assert out == {
        "fingerprint": "v5:overrides=0,registry=1",
        "active": True,
        "uninstall_first": "original_import not set",
        "installed": True,
        "second_install": "Failed to set original_import",
        "still_installed": True,
        "restored": True,
        "reinstall": "Failed to set original_import",
        "second_active": [False, True],
        "after_drop": False,
        "dropped": "SessionO3 not installed",
        "finish_without_load": "No source module on import stack",
    }


def test_a_module_made_from_a_file_runs_under_the_sensor(run_scenario):
    out, _ = run_scenario("file_specs")
    if not PROBES:
        # Nothing of the sensor's is installed where it cannot select.
        return
    # A project file's spec carries the sensor's loader, a loader to the
    # program's checks; once run, the module and its spec have their own.
    assert out["loader"] == ["SensorLoader", True]
    assert out["module"] == [2, "SourceFileLoader", "SourceFileLoader"]
    # The span that ran it uses its units: it reads its members off the
    # module object, with no name leading there.
    assert "pkg.leaf_b:1" in out["test_span"]["units"]
    assert out["outside_loader"] == "SourceFileLoader"
    assert out["restored"] is True


def test_a_failed_import_shows_the_frames_it_shows_without_the_sensor(run_scenario):
    """CPython takes its import machinery's frames out of the traceback of a
    failed import, before the error leaves the import function the sensor's
    hook calls; on 3.10 and 3.11 the error object kept the frames the
    machinery's own handlers had given it, and the hook raised it again with
    those (flask's app loader took a missing module for one failing inside)."""
    out, _ = run_scenario("failed_imports")
    assert out["hooked"] == out["plain"]
    assert out["plain"]["missing"] == ["scenarios.py:frames", "scenarios.py:<lambda>"]
    assert out["plain"]["failing inside"][-1] == "imports_missing.py:<module>"
