"""What a recording costs over plain pytest, for two builds of quon side by
side on real projects.

    .venv/py3.12/bin/python bench/suites/suites_rec.py --old OLD.whl --new NEW.whl \\
        [--projects sqlparse,more-itertools] [--python 3.12] [--rounds 5] [--cpus 5]

Each side gets its own venv (the pinned tools of suites.py and its wheel)
and its own copy of the project; both sides share one local daemon (run
from this repository's qorl sources). Each round runs plain ``pytest`` and
a recording with one worker (``--quon --quon-workers 1 --quon-no-baseline``,
what suites.py times as "quon rec") on each side, in an order that reverses
from one round to the next, so that the machine's load falls on all three.

Every run is counted by ``perf stat`` over the whole process tree (the
master, the vassal and its workers; the daemon's work is not in it):
``instructions:u`` where the machine has hardware counters (a count that the
load of other processes barely moves), else ``task-clock`` (CPU time, which
a loaded machine moves less than wall time), beside its wall time. Prints per project the min and median of each, and the
recordings' ratios to plain. Uses the cache of suites.py (``--cache``).
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import suites  # noqa: E402


def has_instructions():
    """Whether perf counts instructions here (a VM often has no PMU)."""
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", "instructions:u", "true"], capture_output=True, text=True)
    return out.returncode == 0 and not out.stderr.startswith("<not")


EVENT = "instructions:u" if has_instructions() else "task-clock"


def perf_prefix(out):
    return ["perf", "stat", "-x", ",", "-e", EVENT, "-o", str(out), "--"]


def read_count(path):
    """The event's count: instructions, or milliseconds of CPU time."""
    for line in pathlib.Path(path).read_text().splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[2].startswith(EVENT.split(":")[0]):
            try:
                return float(parts[0])
            except ValueError:
                return None
    return None


class Side:
    def __init__(self, label, wheel, project, python, cache, out, cpus):
        self.label = label
        venv = cache / "venvs" / ("rec-%s-py%s-%s" % (project.name, python, label))
        py = suites.make_venv(venv, python, suites.TOOLS + project.extra)
        if wheel is not None:
            suites.pip(py, "--no-deps", "--force-reinstall", wheel)
        src = suites.fetch_sdist(cache, project, py)
        work = cache / "work" / ("rec-%s-py%s-%s" % (project.name, python, label))
        suites.prepare_work(project, src, work, "rec-%s-%s-%s" % (project.name, label, out.name))
        if project.install == "editable":
            suites.pip(py, "--no-deps", "-e", work)
        self.bench = suites.Bench(project, python, py, work, cache / "home-rec", out / label, True, timeout=900)
        self.bench.out.mkdir(parents=True)
        self.taskset = ["taskset", "-c", cpus] if cpus else []

    def run(self, label, *args):
        stat = self.bench.out / ("%s.perf" % label)
        self.bench.prefix = perf_prefix(stat) + self.taskset
        run, _ = self.bench.pytest(label, *args)
        run["count"] = read_count(stat)
        return run


def summary(name, runs):
    walls = [r["wall"] for r in runs]
    ins = [r["count"] for r in runs if r["count"]]
    return {"name": name, "wall_min": min(walls), "wall_med": statistics.median(walls),
            "ins_min": min(ins) if ins else None, "ins_med": statistics.median(ins) if ins else None}


def add_side_args(ap, projects, rounds, cpus):
    """The options of a side-by-side run of two wheels: the wheels, the
    projects, the interpreter, the rounds, the CPUs, the cache and the
    daemon's home."""
    ap.add_argument("--old", type=pathlib.Path, required=True, help="the wheel to compare against")
    ap.add_argument("--new", type=pathlib.Path, required=True)
    ap.add_argument("--projects", default=projects)
    ap.add_argument("--python", default="3.12")
    ap.add_argument("--rounds", type=int, default=rounds)
    ap.add_argument("--cpus", default="", help="taskset CPU list for every run, e.g. " + cpus)
    ap.add_argument("--cache", type=pathlib.Path, default=pathlib.Path.home() / ".cache" / "quon-suites")
    ap.add_argument("--home", type=pathlib.Path, default=None, help="the daemon's home (default <cache>/home-rec)")


def start_sides(args, kind):
    """(cache, results directory "<kind>-<time>", daemon home, daemon) of a
    side-by-side run, its daemon up."""
    cache = args.cache.resolve()
    out = cache / "results" / (kind + "-" + time.strftime("%Y%m%d-%H%M%S"))
    out.mkdir(parents=True)
    home = (args.home or cache / "home-rec").resolve()
    daemon = suites.Daemon(suites.tools_venv(cache), home)
    if not daemon.up():
        raise SystemExit("the daemon did not start")
    return cache, out, home, daemon


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_side_args(ap, projects="sqlparse,more-itertools", rounds=5, cpus="5")
    args = ap.parse_args()
    cache, out, home, daemon = start_sides(args, "rec")
    table = []
    try:
        for name in args.projects.split(","):
            project = next(p for p in suites.PROJECTS if p.name == name)
            pout = out / project.name
            sides = [Side(label, wheel.resolve(), project, args.python, cache, pout, args.cpus)
                     for label, wheel in (("old", args.old), ("new", args.new))]
            for s in sides:
                s.bench.home = home
            plain_side = sides[0]
            runs = {"plain": [], "old": [], "new": []}
            for s in sides:
                s.run("warm-up")
            for r in range(args.rounds):
                steps = [("plain", plain_side, ())] + [
                    (s.label, s, s.bench.quon_args(1, record=True)) for s in sides]
                for label, side, qargs in (steps if r % 2 == 0 else steps[::-1]):
                    run = side.run("%s-r%d" % (label, r), *qargs)
                    if not run["ok"]:
                        suites.log("%s %s failed: see %s" % (project.name, label, side.bench.out / "logs" / run["log"]))
                        continue
                    runs[label].append(run)
                    suites.log("%s %s-r%d: %s %s" % (project.name, label, r, run["count"], EVENT))
            table.append((project.name, {k: summary(k, v) for k, v in runs.items() if v}))
    finally:
        daemon.down()

    print("\nCPython %s, %d rounds%s" % (args.python, args.rounds, ", CPUs " + args.cpus if args.cpus else ""))
    unit, scale = ("Ginstr", 1e9) if EVENT.startswith("instr") else ("CPU s", 1e3)
    print("%-16s %-6s %17s %23s %10s %10s" % ("project", "run", "wall s min/med", unit + " min/med",
                                              "wall/plain", unit + "/plain"))
    for name, sums in table:
        plain = sums.get("plain")
        for label in ("plain", "old", "new"):
            s = sums.get(label)
            if s is None:
                continue
            ratio_w = s["wall_med"] / plain["wall_med"] if plain else float("nan")
            ratio_i = s["ins_med"] / plain["ins_med"] if plain and s["ins_med"] and plain["ins_med"] else float("nan")
            print("%-16s %-6s %8.2f %8.2f %11.2f %11.2f %10.3f %10.3f"
                  % (name, label, s["wall_min"], s["wall_med"], (s["ins_min"] or 0) / scale,
                     (s["ins_med"] or 0) / scale, ratio_w, ratio_i))
    print("runs and logs in %s" % out)


if __name__ == "__main__":
    main()
