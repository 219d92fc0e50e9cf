"""The cost of per-test dependency recording on a real project's test suite,
in one run: the suite plain, with bytecode probes recording per-test hits
(a fresh collector per test, the package instrumented at import), and under
`coverage run` with per-test dynamic contexts (the common way to get per-test
data). Prints the median wall time of each and the ratios to plain.

    python3.12 bench/probes_bench.py BUILD_DIR [REPEATS]

BUILD_DIR is a release build of the extension (build/module); scripts/setup
fetches the project (sqlparse) and coverage into .deps/projects.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECTS = ROOT / ".deps" / "projects"
PROJECT = PROJECTS / "sqlparse-0.6.1"
COVERAGE = PROJECTS / f"coverage-py{sys.version_info.major}.{sys.version_info.minor}"
# The suite's wall-clock and deliberately slow tests measure the machine.
SELECT = ["tests", "-k", "not under_1s and not dos_prevention"]


def run(build, mode, rcfile):
    paths = [str(ROOT / "tests" / "probes"), str(build / "py" / "o3"), str(PROJECT), str(COVERAGE)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), QUON_PROBE_MODE=mode, QUON_PROBE_PACKAGE="sqlparse",
               PYTHONDONTWRITEBYTECODE="1")
    pytest = ["-m", "pytest", "-q", "-p", "probe_plugin", "-p", "no:cacheprovider", *SELECT]
    if mode == "coverage":
        cmd = [sys.executable, "-m", "coverage", "run", f"--rcfile={rcfile}", *pytest]
        env["QUON_PROBE_MODE"] = "plain"
    else:
        cmd = [sys.executable, *pytest]
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, cwd=PROJECT, env=env, capture_output=True, text=True)
    dt = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit(f"{mode} run failed:\n{proc.stdout[-2000:]}{proc.stderr[-2000:]}")
    return dt


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        rc = pathlib.Path(tmp) / "coveragerc"
        rc.write_text(f"[run]\nsource = sqlparse\ndynamic_context = test_function\ndata_file = {tmp}/.coverage\n")
        times = {"plain": [], "probes": [], "coverage": []}
        for _ in range(repeats):  # interleaved, so drift hits all three alike
            for mode in times:
                times[mode].append(run(build, mode, rc))
    plain = statistics.median(times["plain"])
    print(f"CPython {sys.version.split()[0]}, sqlparse suite, median of {repeats}")
    for mode, ts in times.items():
        med = statistics.median(ts)
        print(f"  {mode:9} {med:7.2f} s   {med / plain:5.2f}x plain")


if __name__ == "__main__":
    main()
