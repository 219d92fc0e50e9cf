"""Two builds of quon side by side on one real project: which is faster on a
run that changed nothing, and on a run after one single-function change.

    .venv/py3.12/bin/python bench/suites/suites_side.py --old OLD.whl --new NEW.whl \\
        [--old-qorl DIR] [--new-qorl DIR] [--project sqlparse] [--rounds 8] [--cpus 0-3] \\
        [--testmon] [--kinds nochange]

Each side gets its own venv (the pinned tools of suites.py and its wheel),
its own copy of the project as a git repository, and its own local daemon
(run from the given qorl sources, default this repository's), so that a
change of the daemon is measured with the build that speaks to it. Both
record a baseline first; then each round runs, for both sides in an order
that alternates between rounds (old-new, new-old), a no-change run and a
run after the same benign change (against the recording's job), each pinned
to the same CPUs with taskset, so that the machine's load falls on both.
With ``--testmon`` each round also times testmon's no-change run (in the old
side's venv and copy, against its own recording) among the no-change runs,
so that the goal "no slower than testmon" is read off one alternation.

Prints every run and, per kind of run, the medians and the median of the
per-round ratios new/old. Uses the cache of suites.py (``--cache``): venvs,
sources and wheels set up there are reused.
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
import suites_mutate as mutate  # noqa: E402


class SideDaemon(suites.Daemon):
    """A daemon run from the qorl sources in ``qorl_src``."""

    def __init__(self, tools_py, home, qorl_src):
        super().__init__(tools_py, home)
        self.qorl_src = qorl_src

    def qorl(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_")}
        env["HOME"] = str(self.home)
        env["PYTHONPATH"] = str(self.qorl_src)
        return subprocess.run([str(self.tools_py), "-m", "qorl", *args], env=env, capture_output=True,
                              text=True, timeout=120)


class Side:
    def __init__(self, label, wheel, qorl_src, project, python, cache, out, cpus, tools_py):
        self.label = label
        venv = cache / "venvs" / ("side-%s-py%s-%s" % (project.name, python, label))
        py = suites.make_venv(venv, python, suites.TOOLS + project.extra)
        suites.pip(py, "--no-deps", "--force-reinstall", wheel)
        src = suites.fetch_sdist(cache, project, py)
        work = cache / "work" / ("side-%s-py%s-%s" % (project.name, python, label))
        suites.prepare_work(project, src, work, "side-%s-%s-%s" % (project.name, label, out.name))
        if project.install == "editable":
            # As suites.py installs it: the copy is what the venv imports.
            suites.pip(py, "--no-deps", "-e", work)
        self.home = cache / ("home-side-" + label)
        self.daemon = SideDaemon(tools_py, self.home, qorl_src)
        self.bench = suites.Bench(project, python, py, work, self.home, out / label, True, timeout=600)
        self.bench.out.mkdir(parents=True)
        if cpus:
            self.bench.prefix = ["taskset", "-c", cpus]
        self.baseline = None

    def run(self, label, *args):
        return self.bench.pytest(label, *args)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", type=pathlib.Path, required=True, help="the wheel to compare against")
    ap.add_argument("--new", type=pathlib.Path, required=True)
    ap.add_argument("--old-qorl", type=pathlib.Path, default=suites.REPO / "qorl" / "src")
    ap.add_argument("--new-qorl", type=pathlib.Path, default=suites.REPO / "qorl" / "src")
    ap.add_argument("--project", default="sqlparse")
    ap.add_argument("--python", default="3.12")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--cpus", default="", help="taskset CPU list for every run, e.g. 0-3")
    ap.add_argument("--seed", default="1")
    ap.add_argument("--cache", type=pathlib.Path, default=pathlib.Path.home() / ".cache" / "quon-suites")
    ap.add_argument("--testmon", action="store_true",
                    help="also time testmon's no-change run in every round (the old side's venv and copy)")
    ap.add_argument("--kinds", default="nochange,change",
                    help="the kinds of run of each round: nochange, change or both (a change that selects every "
                         "test of a long suite makes each of its rounds as long as a full run)")
    args = ap.parse_args()
    kinds = [k for k in ("nochange", "change") if k in args.kinds.split(",")]
    if not kinds:
        ap.error("--kinds names no kind of run (nochange, change)")

    project = next(p for p in suites.PROJECTS if p.name == args.project)
    cache = args.cache.resolve()
    out = cache / "results" / ("side-" + time.strftime("%Y%m%d-%H%M%S"))
    out.mkdir(parents=True)
    tools_py = suites.tools_venv(cache)
    sides = [Side("old", args.old.resolve(), args.old_qorl.resolve(), project, args.python, cache, out, args.cpus,
                 tools_py),
             Side("new", args.new.resolve(), args.new_qorl.resolve(), project, args.python, cache, out, args.cpus,
                  tools_py)]
    # The same change on both sides: drawn from the old side's copy.
    edit = mutate.draw_changes(mutate.functions(sides[0].bench.work, project.package), 1, args.seed)[0]
    suites.log("change: " + edit.describe())
    times = {(s.label, kind): [] for s in sides for kind in ("nochange", "change")}
    times[("testmon", "nochange")] = []
    try:
        for s in sides:
            if not s.daemon.up():
                raise SystemExit("the %s daemon did not start" % s.label)
            s.run("warm-up")
            rec, _ = s.run("record", *s.bench.quon_args(args.workers, record=True))
            if not rec["ok"] or rec["job"] is None:
                raise SystemExit("the %s recording failed: see %s" % (s.label, s.bench.out / "logs" / rec["log"]))
            s.baseline = rec["job"]
        if args.testmon:
            tm, _ = sides[0].run("testmon-record", "--testmon")
            if not tm["ok"]:
                raise SystemExit("testmon's recording failed: see %s" % (sides[0].bench.out / "logs" / tm["log"]))
        for r in range(args.rounds):
            order = sides if r % 2 == 0 else sides[::-1]
            for kind in kinds:
                if kind == "nochange" and args.testmon:
                    # Before the quon runs in even rounds, after them in odd ones.
                    run, _ = sides[0].run("testmon-nochange%d" % r, "--testmon") if r % 2 == 0 else (None, None)
                    if run is not None and run["ok"]:
                        times[("testmon", "nochange")].append(run["wall"])
                for s in order:
                    if kind == "change":
                        edit.apply(s.bench.work)
                    try:
                        run, _ = s.run("%s%d" % (kind, r), *s.bench.quon_args(args.workers, s.baseline))
                    finally:
                        if kind == "change":
                            edit.revert(s.bench.work)
                    if run["ok"]:
                        times[(s.label, kind)].append(run["wall"])
                if kind == "nochange" and args.testmon and r % 2 == 1:
                    run, _ = sides[0].run("testmon-nochange%d" % r, "--testmon")
                    if run["ok"]:
                        times[("testmon", "nochange")].append(run["wall"])
    finally:
        for s in sides:
            s.daemon.down()

    print("\n%s on CPython %s, %d worker(s), %d rounds%s" % (project.name, args.python, args.workers, args.rounds,
                                                          ", CPUs " + args.cpus if args.cpus else ""))
    for kind in kinds:
        old, new = times[("old", kind)], times[("new", kind)]
        if not old or not new:
            print("%-9s no complete runs" % kind)
            continue
        ratios = [n / o for o, n in zip(old, new)]
        print("%-9s old %.3f s  new %.3f s  (medians of %d/%d)  new/old per round: median %.3f, min %.3f, max %.3f"
              % (kind, statistics.median(old), statistics.median(new), len(old), len(new),
                 statistics.median(ratios), min(ratios), max(ratios)))
        tm = times[("testmon", kind)] if kind == "nochange" else []
        if tm:
            print("%-9s testmon %.3f s (median of %d)  old/testmon %.2f  new/testmon %.2f"
                  % ("", statistics.median(tm), len(tm), statistics.median(old) / statistics.median(tm),
                     statistics.median(new) / statistics.median(tm)))
    print("runs and logs in %s" % out)


if __name__ == "__main__":
    main()
