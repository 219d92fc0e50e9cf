"""Memory safety of probes, spans and observed calls, under AddressSanitizer.

Each scenario of tests/sanitized/scenarios.py runs in a fresh interpreter
that loads the sanitizer build of the test hooks (the directory named by
QUON_ASAN_MODULE: scripts/test builds the extension with the sanitizers into
build/asan-module), with the sanitizers' runtimes preloaded and Python's
allocations made through malloc, so that a freed object read or written is
reported. Skipped when no such build is given.
"""
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent / "sanitized"
ASAN_MODULE = os.environ.get("QUON_ASAN_MODULE")
PROBES = sys.version_info[:2] <= (3, 12)


def runtimes():
    libs = []
    for name in ("libasan.so", "libubsan.so"):
        out = subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True)
        path = out.stdout.strip()
        if out.returncode != 0 or not os.path.isabs(path):
            pytest.skip(f"gcc has no {name}")
        libs.append(os.path.realpath(path))
    return libs


@pytest.fixture(scope="module")
def sanitized_env(stage_dir):
    if not ASAN_MODULE or not any(pathlib.Path(ASAN_MODULE).glob("_o3_testhooks*.so")):
        pytest.skip("QUON_ASAN_MODULE names no sanitizer build of the test hooks (scripts/test makes one)")
    env = dict(os.environ)
    env.update(
        LD_PRELOAD=" ".join(runtimes()),
        PYTHONMALLOC="malloc",
        # The interpreter's own allocations live to its end by design.
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1",
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
        PYTHONPATH=os.pathsep.join([str(pathlib.Path(ASAN_MODULE).resolve()), str(stage_dir.resolve())]),
        PYTHONDONTWRITEBYTECODE="1",
    )
    env.pop("QUON_CONSOLE_FD", None)
    return env


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / ".quon").mkdir(parents=True)
    (root / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/sanitized\n")
    (root / "pkg").mkdir()
    (root / "pkg" / "__init__.py").write_text("def work(n):\n    m = n + 1\n    return m\n")
    return root


SCENARIOS = [
    pytest.param("replaced_code", marks=pytest.mark.skipif(not PROBES, reason="no probes on this interpreter")),
    pytest.param("copies_collected", marks=pytest.mark.skipif(not PROBES, reason="no probes on this interpreter")),
    "called_spans_list_changed",
    pytest.param("probe_after_session_released",
                 marks=pytest.mark.skipif(not PROBES, reason="no probes on this interpreter")),
    "observed_call_dropped_while_running",
]


@pytest.mark.parametrize("name", SCENARIOS)
def test_scenario_is_clean_under_the_sanitizers(sanitized_env, project, name):
    proc = subprocess.run([sys.executable, str(HERE / "scenarios.py"), name, str(project)], cwd=project,
                          env=sanitized_env, capture_output=True, text=True, timeout=300)
    report = proc.stdout[-2000:] + proc.stderr[-6000:]
    assert "AddressSanitizer" not in proc.stderr and "runtime error:" not in proc.stderr, report
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), report
