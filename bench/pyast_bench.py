"""Parse throughput in one run: our parser (tokenizer alone, and the whole
parse into the typed tree) and CPython's ast.parse, on the same files.

    python3.12 bench/pyast_bench.py BUILD_DIR [FOLDER...]

Without folders the files are the standard library of the running
interpreter; with folders, every .py and .pyi file under them (a third-party
corpus, e.g. .deps/pycorpus/src). Files that this interpreter's ast.parse
rejects are left out. BUILD_DIR is a release build with QUON_BUILD_BENCH=ON
(build/module in CI). Also parses 1.9 MB of `x = 1` lines, the case of many
tiny statements, and reports time and tree size against the source size.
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

VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"


def candidate_files(folders):
    if not folders:
        root = pathlib.Path(sysconfig.get_paths()["stdlib"])
        folders, suffixes, skip = [root], (".py",), ("site-packages", "__pycache__")
    else:
        folders, suffixes, skip = [pathlib.Path(f) for f in folders], (".py", ".pyi"), ("__pycache__",)
    for root in folders:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d not in skip)
            for f in sorted(filenames):
                if f.endswith(suffixes):
                    yield pathlib.Path(dirpath) / f


def parseable(paths):
    out = []
    for p in paths:
        data = p.read_bytes()
        try:
            ast.parse(data)
        except (SyntaxError, ValueError, UnicodeError, RecursionError, MemoryError):
            continue
        out.append((p, data))
    return out


def run_bench(tool, files):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as lst:
        lst.write("\n".join(str(p) for p, _ in files))
    env = dict(os.environ, QUON_PYAST_BENCH_FILES=lst.name, QUON_PYAST_BENCH_VERSION=VERSION)
    out = subprocess.run([str(tool), "--benchmark_format=json"], env=env, capture_output=True, text=True, check=True)
    os.unlink(lst.name)
    return {b["name"].split("/")[0]: b for b in json.loads(out.stdout)["benchmarks"]}


def ast_parse_seconds(files):
    # CPU time of this process, as the C++ side's rates are (Google Benchmark
    # computes bytes_per_second over CPU time): on a busy machine a wall-clock
    # rate here would be compared against a CPU-time rate there.
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        for _, data in files:
            ast.parse(data)
        best = min(best, time.process_time() - start)
    return best


def report(title, tool, files):
    total = sum(len(d) for _, d in files)
    mb = total / 1e6
    results = run_bench(tool, files)
    cp = mb / ast_parse_seconds(files)
    print(f"{title}: {len(files)} files, {mb:.1f} MB, CPython {sys.version.split()[0]}")
    rate = lambda name: results[name]["bytes_per_second"] / 1e6
    ours = rate("BM_Parse")
    print(f"  tokenizer alone (quon)          {rate('BM_Tokenize'):8.2f} MB/s")
    print(f"  parse into the tree (quon)      {ours:8.2f} MB/s   rejected: {int(results['BM_Parse']['rejected'])}"
          f"   tree: {results['BM_Parse']['arena_per_byte']:.1f} bytes per source byte")
    print(f"  CPython ast.parse               {cp:8.2f} MB/s")
    print(f"  quon / ast.parse                {ours / cp:8.1f} x")


def main():
    warnings.simplefilter("ignore")  # the files' own invalid-escape warnings
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/module")
    tool = build / "bench" / "quon_pyast_bench"
    folders = sys.argv[2:]
    report("standard library" if not folders else "corpus " + " ".join(folders), tool, parseable(candidate_files(folders)))
    with tempfile.TemporaryDirectory() as tmp:
        tiny = pathlib.Path(tmp) / "tiny.py"
        tiny.write_bytes(b"x = 1\n" * (1_900_000 // 6))
        report("`x = 1` lines", tool, [(tiny, tiny.read_bytes())])


if __name__ == "__main__":
    main()
