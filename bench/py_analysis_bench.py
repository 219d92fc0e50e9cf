"""Statement analysis throughput over the standard library of CPython 3.12,
parse included, beside the parse alone, in one run of quon_py_analysis_bench.

    python3.12 bench/py_analysis_bench.py BUILD_DIR

BUILD_DIR is a release build with QUON_BUILD_BENCH=ON (build/module in CI).
"""

import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile


def stdlib_files():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        out.extend(pathlib.Path(dirpath) / f for f in sorted(filenames) if f.endswith(".py"))
    return out


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/module")
    tool = build / "bench" / "quon_py_analysis_bench"
    files = stdlib_files()
    total = sum(p.stat().st_size for p in files)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as lst:
        lst.write("\n".join(str(p) for p in files))
    env = dict(os.environ, QUON_PYAST_BENCH_FILES=lst.name)
    out = subprocess.run([str(tool), "--benchmark_format=json"], env=env, capture_output=True, text=True, check=True)
    os.unlink(lst.name)
    results = {b["name"].split("/")[0]: b for b in json.loads(out.stdout)["benchmarks"]}
    print(f"{len(files)} files, {total / 1e6:.1f} MB (CPython {sys.version_info[0]}.{sys.version_info[1]} stdlib)")
    for name in ("BM_Parse", "BM_ParseAndAnalyse"):
        b = results[name]
        print(f"{name:20} {b['bytes_per_second'] / 1e6:7.2f} MB/s  {b['real_time']:8.0f} ms per pass")
    parse, both = results["BM_Parse"]["real_time"], results["BM_ParseAndAnalyse"]["real_time"]
    print(f"analysis alone: {both - parse:.0f} ms per pass ({(both - parse) / both:.0%} of parse + analysis); "
          f"{results['BM_ParseAndAnalyse']['units']:.0f} units, "
          f"{results['BM_ParseAndAnalyse']['text_MB']:.1f} MB canonical text")


if __name__ == "__main__":
    main()
