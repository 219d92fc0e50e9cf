"""The cost of making a hooked module's code, side by side in one process:
parsed, hooked and compiled afresh (an empty code cache) against read back
from the project's code cache (``quon.sensor.loader.hooked_code``), over a
generated module of classes and registry dicts about the size of a large
library module. Prints the median time of each and the ratio.

    python3.12 bench/code_cache_bench.py BUILD_DIR [REPEATS] [--classes]

BUILD_DIR is a release build (build/module, after scripts/build, whose
build/stage beside it holds the package). ``--classes`` turns the class
construction hooks on as well (every class statement hooked), as a project
with ``detect_new_overrides`` has them.
"""
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CLASSES = 60
METHODS = 8
REGISTRIES = 4
ENTRIES = 25


def module_source():
    lines = ["import functools", ""]
    for c in range(CLASSES):
        lines += ["", "class Field%d:" % c, "    kind = %r" % ("f%d" % c), ""]
        for m in range(METHODS):
            lines += ["    def method%d(self, value, *, scale=%d):" % (m, m),
                      "        if value is None:",
                      "            return None",
                      "        result = [value * scale + i for i in range(3)]",
                      "        return functools.reduce(lambda a, b: a + b, result)", ""]
    for r in range(REGISTRIES):
        lines += ["", "REGISTRY%d = {" % r]
        lines += ["    Field%d: Field%d.method%d," % (e, e, e % METHODS) for e in range(ENTRIES)]
        lines += ["}"]
    return "\n".join(lines) + "\n"


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    classes = "--classes" in sys.argv
    build = pathlib.Path(args[0]).resolve()
    repeats = int(args[1]) if len(args) > 1 else 15
    sys.path[:0] = [str(build.parent / "stage"), str(build / "py" / "o3")]
    work = pathlib.Path(tempfile.mkdtemp())
    project = work / "proj"
    (project / "pkg").mkdir(parents=True)
    (project / "pkg" / "__init__.py").write_text("")
    path = project / "pkg" / "fields.py"
    source = module_source().encode()
    path.write_bytes(source)
    (project / ".quon").mkdir()
    (project / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/bench\n  detect_new_overrides: %s\n"
                                                   % str(classes).lower())
    os.chdir(project)
    sys.path.insert(0, str(project))
    sys.dont_write_bytecode = False

    import importlib.util

    import _o3_testhooks as hooks
    from quon.sensor import loader

    lab = hooks.sensor_session(str(project))
    spec = importlib.util.spec_from_file_location("pkg.fields", path)
    _span, module_hash = lab.start_module_load(spec)
    cache_dir = lab.code_cache_dir()

    def made(clear):
        if clear:
            shutil.rmtree(cache_dir, ignore_errors=True)
        t0 = time.perf_counter_ns()
        loader.hooked_code(lab, str(path), source, module_hash, None, None)
        return (time.perf_counter_ns() - t0) / 1e6

    made(False)  # the entry, and every import the two paths make
    fresh, read = [], []
    # Alternated, so that both see the same machine.
    for _ in range(repeats):
        fresh.append(made(True))
        made(False)
        read.append(made(False))
    lab.finish_module_load(None)
    f, r = statistics.median(fresh), statistics.median(read)
    print("CPython %s, a module of %d lines (%d classes, %d registries of %d), %s, %d runs, median"
          % (sys.version.split()[0], source.count(b"\n"), CLASSES, REGISTRIES, ENTRIES,
             "class and registry hooks" if classes else "registry hooks", repeats))
    print("  made afresh %8.2f ms   read from the cache %8.2f ms   x%.3f" % (f, r, r / f))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
