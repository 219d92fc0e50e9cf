"""The cost of the sensor's import hook on import statements, side by side in
one process: the same statements run with the interpreter's own import
function, then with the sensor's hook installed (over the fixture project of
tests/sensor). Prints the median time per statement of each and the ratio.

    python3.12 bench/import_hook_bench.py BUILD_DIR [REPEATS]

BUILD_DIR is a release build (build/module, after scripts/build, whose
build/stage beside it holds the package). Each statement imports a module
that is already loaded, which is what almost every import statement of a
test run does: the hook's fixed cost (its import frame, the identity cache,
the edge record) is what this measures.
"""
import builtins
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
N = 20000

STATEMENTS = {
    "import json": "import json",
    "from os import path": "from os import path",
    "from pkg.util import double (project)": "from pkg.util import double",
}


def run_ns(code):
    t0 = time.perf_counter_ns()
    exec(code, {})
    return (time.perf_counter_ns() - t0) / N


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    sys.path[:0] = [str(build.parent / "stage"), str(build / "py" / "o3")]
    work = pathlib.Path(tempfile.mkdtemp())
    project = work / "proj"
    shutil.copytree(ROOT / "tests" / "sensor" / "project", project)
    (project / ".quon").mkdir()
    (project / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/bench\n")
    os.chdir(project)
    sys.path.insert(0, str(project))

    import _o3_testhooks as hooks
    from quon.sensor import loader

    lab = hooks.sensor_session(str(project))
    finder = loader.install(lab)
    import pkg.util  # noqa: F401  (loaded once, through the sensor)

    hook = lab.import_hook
    loader.uninstall(lab, finder)  # the finder leaves; statements below find loaded modules
    original = builtins.__import__
    codes = {name: compile(f"for _ in range({N}):\n    {stmt}\n", "<bench>", "exec") for name, stmt in STATEMENTS.items()}
    plain = {name: [] for name in STATEMENTS}
    hooked = {name: [] for name in STATEMENTS}
    # Alternate the two import functions so that both see the same machine.
    for _ in range(repeats):
        for name, code in codes.items():
            builtins.__import__ = original
            plain[name].append(run_ns(code))
            builtins.__import__ = hook
            hooked[name].append(run_ns(code))
    builtins.__import__ = original
    plain = {k: statistics.median(v) for k, v in plain.items()}
    hooked = {k: statistics.median(v) for k, v in hooked.items()}
    print(f"CPython {sys.version.split()[0]}, {N} statements x {repeats} runs, median per statement")
    for name in STATEMENTS:
        print(f"  {name:40s} plain {plain[name]:8.0f} ns   hooked {hooked[name]:8.0f} ns   x{hooked[name] / plain[name]:.2f}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
