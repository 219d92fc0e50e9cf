"""Whole-project load beside parse alone, in files/s and MB/s, on three
projects in one run of quon_py_project_bench: a generated project of 1,000
files (packages of modules that import each other, the size of an average
real module), the standard library of CPython 3.12 used as a project, and
werkzeug (the largest of the real projects the analysis tests load, from
.deps). The goal: the generated project loads in under 1 s on one core.

    python3.12 bench/py_project_bench.py [BUILD_DIR]

BUILD_DIR is a release build with QUON_BUILD_BENCH=ON (build/module in CI).
Times are the benchmark thread's CPU time (wall time beside it).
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


GENERATED_FILES = 1000
PACKAGES = 25

MODULE_HEAD = """\
\"\"\"{pkg}.{mod}: records, widgets and helpers (generated).\"\"\"
from __future__ import annotations

import os
import typing
from dataclasses import dataclass, field

{other_import}
{sibling_import}
{far_import}

LIMIT = {n} * 3
NAMES = ("alpha", "beta", "gamma", "delta")
_cache: dict[str, int] = {{}}


@dataclass
class Record{n}:
    name: str
    size: int = 0
    tags: list[str] = field(default_factory=list)

    def describe(self) -> str:
        return f"{{self.name}}:{{self.size}} {{','.join(self.tags)}}"

    def grow(self, by: int = 1) -> "Record{n}":
        self.size += by
        return self


class Widget{n}(Widget{other}):
    kind = "w{n}"

    def __init__(self, items=None):
        super().__init__()
        self.items = list(items or [])
        self.index = {{i: v for i, v in enumerate(self.items)}}

    def total(self):
        return sum(x.size for x in self.items if x.size > LIMIT)

    def find(self, name):
        for item in self.items:
            if item.name == name:
                return item
        raise KeyError(name)

    @property
    def count(self):
        return len(self.items)

    @classmethod
    def build(cls, names=NAMES):
        return cls([Record{n}(name, i) for i, name in enumerate(names)])


def helper_{n}(path: str, *, strict: bool = False) -> int:
    if not os.path.exists(path):
        if strict:
            raise FileNotFoundError(path)
        return -1
    try:
        with open(path) as f:
            data = f.read()
    except OSError as exc:
        _cache[path] = -1
        return len(str(exc))
    words = [w.lower() for w in data.split() if w.isalpha()]
    _cache[path] = len(words)
    return helper_{other}(path) + len(words)
"""

MODULE_PART = """

def process_{n}_{k}(records: typing.Iterable[Record{n}], limit: int = {k}) -> dict[str, int]:
    \"\"\"Sums the sizes of `records` by name, above `limit`.\"\"\"
    out: dict[str, int] = {{}}
    for r in records:
        if r.name in out:
            out[r.name] += r.size
        elif r.size > limit:
            out[r.name] = r.size
        else:
            continue
    {sibling_mod}.helper_{sibling}(str(len(out)))
    {far_pkg}.{far_mod}.Widget{far}.build().total()
    return {{k: v for k, v in sorted(out.items()) if v}}


class Stage{n}_{k}:
    def __init__(self, widget: Widget{n} | None = None, *, retries: int = {k}):
        self.widget = widget or Widget{n}.build()
        self.retries = retries
        self.log: list[str] = []

    def run(self, paths):
        results = []
        for attempt in range(self.retries):
            try:
                results = [helper_{n}(p) for p in paths]
                break
            except ValueError as exc:
                self.log.append(f"attempt {{attempt}}: {{exc!r}}")
        return process_{n}_{k}(Record{n}(str(r), r) for r in results)
"""


def generate_project(dest, files=GENERATED_FILES, parts=7):
    """`files` source files: a module `base` and PACKAGES packages of
    modules; `parts` sets the module size (7: about 8 KB, the mean of the
    real projects). Every seventh module is a hub: hubs import only hubs, by
    plain imports in any direction, so they form import cycles. The other
    modules import names of an earlier module, an earlier sibling and an
    earlier module at the top, and a hub at the end. The project imports in
    the interpreter: no from-import meets a module that is still running its
    top."""
    import random

    rng = random.Random(1)
    per_pkg = -(-(files - PACKAGES - 1) // PACKAGES)
    mods = [(f"pkg{p}", f"mod{m}") for p in range(PACKAGES) for m in range(per_pkg)][: files - PACKAGES - 1]
    hubs = [i for i in range(len(mods)) if i % 7 == 0]

    def dotted(i):
        return f"{mods[i][0]}.{mods[i][1]}"

    for i, (pkg, mod) in enumerate(mods):
        first = i - i % per_pkg
        if i % 7 == 0:
            other = "Base"
            siblings = [h for h in hubs if first <= h < first + per_pkg and h != i]
            far = rng.choice([h for h in hubs if h != i])
            back = rng.choice(hubs)
        else:
            other = rng.choice([j for j in range(i) if j % 7]) if i > 1 else "Base"
            siblings = list(range(first, i))
            far = rng.randrange(i)
            back = rng.choice(hubs)
        sibling = rng.choice(siblings) if siblings else far
        other_import = (f"from base import WidgetBase, helper_Base" if other == "Base"
                        else f"from {dotted(other)} import Widget{other}, helper_{other}")
        fields = dict(pkg=pkg, mod=mod, n=i, other=other, other_import=other_import,
                      sibling_import=f"from . import {mods[sibling][1]}" if siblings else "",
                      sibling_mod=mods[sibling][1] if siblings else dotted(far), sibling=sibling,
                      far_import=f"import {dotted(far)}", far_pkg=mods[far][0], far_mod=mods[far][1], far=far)
        text = MODULE_HEAD.format(**fields) + "".join(MODULE_PART.format(k=k, **fields) for k in range(parts))
        text += f"\n\nimport {dotted(back)}  # noqa: E402\n"
        path = dest / pkg / f"{mod}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for p in range(PACKAGES):
        (dest / f"pkg{p}/__init__.py").write_text(f'"""Package {p}."""\n')
    (dest / "base.py").write_text("class WidgetBase:\n    pass\n\n\ndef helper_Base(path):\n    return 0\n")
    (dest / ".quon").mkdir()
    (dest / ".quon/config.yaml").write_text('project:\n  uri: "gh/bench/generated"\n')


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/module")
    tool = build / "bench" / "quon_py_project_bench"
    projects = {
        "generated-1000": None,
        "stdlib-3.12": pathlib.Path(sysconfig.get_paths()["stdlib"]),
        "werkzeug": ROOT / ".deps/pycorpus/src/werkzeug-3.1.9/werkzeug-3.1.9",
    }
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'project':<16}{'step':<13}{'files':>7}{'MB':>7}{'cpu ms':>9}{'wall ms':>9}{'files/s':>9}{'MB/s':>7}")
        for name, src in projects.items():
            dest = pathlib.Path(tmp) / name
            if src is None:
                generate_project(dest)
            else:
                as_project(src, dest, name)
            out = subprocess.run([str(tool), "--benchmark_format=json"], check=True, capture_output=True, text=True,
                                 env={**os.environ, "QUON_PROJECT_BENCH_DIR": str(dest)})
            for b in json.loads(out.stdout)["benchmarks"]:
                step = b["name"].removeprefix("BM_").split("/")[0]
                # Rates from the CPU time: other work on the machine does not count.
                cpu_s = b["cpu_time"] / 1e3
                files = int(b["files"])
                mb = b["bytes_per_second"] * cpu_s / 1e6  # the rates are per CPU second
                print(f"{name:<16}{step:<13}{files:>7}{mb:>7.1f}{b['cpu_time']:>9.1f}{b['real_time']:>9.1f}"
                      f"{files / cpu_s:>9.0f}{mb / cpu_s:>7.1f}")


if __name__ == "__main__":
    main()
