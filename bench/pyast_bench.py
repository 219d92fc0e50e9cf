"""Parse throughput over the standard library of CPython 3.12, in one run:
tree-sitter's parse alone, our parse plus lowering (quon_pyast_bench), and
CPython's ast.parse.

    python3.12 bench/pyast_bench.py BUILD_DIR

BUILD_DIR is a release build with QUON_BUILD_BENCH=ON (build/module in CI).
Run it with CPython 3.12 so that ast.parse and the files belong together.
"""

import ast
import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import time
import warnings


def stdlib_files():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        for f in sorted(filenames):
            if f.endswith(".py"):
                p = pathlib.Path(dirpath) / f
                data = p.read_bytes()
                try:
                    data.decode("utf-8")
                    ast.parse(data)
                except (SyntaxError, ValueError, UnicodeError, RecursionError, MemoryError):
                    continue
                out.append((p, data))
    return out


def main():
    warnings.simplefilter("ignore")  # the files' own invalid-escape warnings
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/module")
    tool = build / "bench" / "quon_pyast_bench"
    files = stdlib_files()
    total = sum(len(d) for _, d in files)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as lst:
        lst.write("\n".join(str(p) for p, _ in files))
    env = dict(os.environ, QUON_PYAST_BENCH_FILES=lst.name)
    out = subprocess.run([str(tool), "--benchmark_format=json"], env=env, capture_output=True, text=True, check=True)
    os.unlink(lst.name)
    results = {b["name"].split("/")[0]: b for b in json.loads(out.stdout)["benchmarks"]}

    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _, data in files:
            ast.parse(data)
        best = min(best, time.perf_counter() - start)

    mb = total / 1e6
    ts = results["BM_TreeSitterParse"]["bytes_per_second"] / 1e6
    ours = results["BM_ParseAndLower"]["bytes_per_second"] / 1e6
    print(f"{len(files)} files, {mb:.1f} MB (CPython {sys.version.split()[0]} standard library)")
    print(f"tree-sitter parse alone      {ts:7.2f} MB/s")
    print(f"parse + lower (quon)         {ours:7.2f} MB/s   rejected: {int(results['BM_ParseAndLower']['rejected'])}")
    print(f"CPython ast.parse            {mb / best:7.2f} MB/s")
    print(f"lowering share of the time   {100 * (1 / ours - 1 / ts) / (1 / ours):6.1f} %  (joining, lowering, literals)")


if __name__ == "__main__":
    main()
