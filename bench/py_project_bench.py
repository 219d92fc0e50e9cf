"""Whole-project load beside parse alone, in files/s and MB/s, on two
projects in one run of quon_py_project_bench: the standard library of
CPython 3.12 used as a project, and werkzeug (the largest of the real
projects the analysis tests load, from .deps).

    python3.12 bench/py_project_bench.py [BUILD_DIR]

BUILD_DIR is a release build with QUON_BUILD_BENCH=ON (build/module in CI).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def as_project(src, dest, name):
    shutil.copytree(src, dest, ignore=shutil.ignore_patterns("site-packages", "__pycache__", ".quon"))
    (dest / ".quon").mkdir()
    (dest / ".quon/config.yaml").write_text(f'project:\n  uri: "gh/bench/{name}"\n')


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/module")
    tool = build / "bench" / "quon_py_project_bench"
    projects = {
        "stdlib-3.12": pathlib.Path(sysconfig.get_paths()["stdlib"]),
        "werkzeug": ROOT / ".deps/pycorpus/src/werkzeug-3.1.9/werkzeug-3.1.9",
    }
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'project':<14}{'step':<16}{'files':>7}{'ms':>10}{'files/s':>10}{'MB/s':>8}")
        for name, src in projects.items():
            dest = pathlib.Path(tmp) / name
            as_project(src, dest, name)
            out = subprocess.run([str(tool), "--benchmark_format=json"], check=True, capture_output=True, text=True,
                                 env={**os.environ, "QUON_PROJECT_BENCH_DIR": str(dest)})
            for b in json.loads(out.stdout)["benchmarks"]:
                step = b["name"].removeprefix("BM_")
                ms = b["real_time"]
                print(f"{name:<14}{step:<16}{int(b['files']):>7}{ms:>10.1f}{b['items_per_second']:>10.0f}"
                      f"{b['bytes_per_second'] / 1e6:>8.1f}")


if __name__ == "__main__":
    main()
