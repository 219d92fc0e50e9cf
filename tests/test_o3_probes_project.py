"""A real project's own test suite, run plain and with its package
instrumented by probes: the same tests pass, fail and skip."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = ROOT / ".deps" / "projects" / "sqlparse-0.6.1"


def run_suite(build_dir, tmp_path, mode):
    out = tmp_path / f"{mode}.json"
    env = dict(os.environ)
    env.update(
        PYTHONPATH=os.pathsep.join([str(ROOT / "tests" / "probes"), str(build_dir.resolve() / "py" / "o3"), str(PROJECT)]),
        QUON_PROBE_MODE=mode,
        QUON_PROBE_OUT=str(out),
        QUON_PROBE_PACKAGE="sqlparse",
        PYTHONDONTWRITEBYTECODE="1",
    )
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "probe_plugin", "-p", "no:cacheprovider", "tests",
         # Wall-clock limits fail on a loaded machine with or without probes.
         "-k", "not under_1s"],
        cwd=PROJECT,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.exists(), proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(out.read_text())


@pytest.mark.skipif(sys.version_info[:2] > (3, 12), reason="probes are armed on CPython 3.10 to 3.12 only")
@pytest.mark.skipif(not PROJECT.is_dir(), reason="scripts/setup fetches the project into .deps/projects")
def test_real_project_suite_passes_and_fails_alike(build_dir, tmp_path):
    plain = run_suite(build_dir, tmp_path, "plain")
    probed = run_suite(build_dir, tmp_path, "probes")
    assert len(plain["outcomes"]) > 300
    assert probed["outcomes"] == plain["outcomes"]
    # Nearly every test recorded something of its own.
    assert probed["recorded"] > 0.9 * len(plain["outcomes"])
