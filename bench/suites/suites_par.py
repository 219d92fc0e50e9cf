"""Full runs in parallel side by side: plain pytest, ``pytest -n N`` and
``pytest --quon`` with 1 and N workers, each quon build given as a staged
package directory (``scripts/build`` leaves one in build/stage), in rounds
that alternate the order of the runs, so that the machine's load falls on
every column alike.

    .venv/py3.12/bin/python bench/suites/suites_par.py --stage new=build/stage \\
        [--stage old=build/stage-old] [--project attrs] [--rounds 3] [--cpus 4-7]

Each quon run of the q1 and qN columns records a baseline from scratch
(``--quon-no-baseline``), as suites.py's "rec" columns do; the qNfull
column is a user's full run with N workers once a baseline is there (every
test, planned from the durations of the same build's last recording in
the q1 or qN column). The plugin is loaded with ``-p quon.plugin``
from the staged directory on PYTHONPATH, so the project's venv (from the
cache of suites.py, made when missing) needs no quon installed. Prints each
run, a table of min and median wall times per column, and each round's
runs with the load average at their end (a ratio within a round is what a
shared machine measures best), and with
``--debug`` keeps quon's debug output in the logs and prints, per quon run,
its phase lines and each worker's first and last test (worker_timeline.py).

With ``--times`` each run also loads suites_times.py, and a table gives per
run when its workers ran their first test, how far apart they ended and how
long the run went on after its last test: the parallel run's own costs
outside the tests, measured alike for ``-n N`` and quon.

On a shared machine the wall times measure the neighbours' load as much as
the runs: ``--cpu-time`` runs each one under ``perf stat -e task-clock``
and adds the CPU seconds of its whole process tree (every worker and child
included) to the table, which load changes far less. A run whose CPU
seconds are well above its wall time times the number of pinned cores got
less of them than it asked for.
"""
import argparse
import os
import pathlib
import shutil
import signal
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import suites  # noqa: E402
import suites_times  # noqa: E402
import worker_timeline  # noqa: E402


class StageBench(suites.Bench):
    """A Bench whose runs see one staged quon build (or none)."""

    stage = None

    def env(self):
        env = super().env()
        if self.stage is not None:
            env["PYTHONPATH"] = str(self.stage) + ":" + env["PYTHONPATH"]
        return env


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--stage", action="append", default=[], help="LABEL=DIR of a staged quon build (repeatable)")
    ap.add_argument("--project", default="attrs")
    ap.add_argument("--python", default="3.12")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--cpus", default="", help="taskset CPU list for every run, e.g. 4-7")
    ap.add_argument("--cache", type=pathlib.Path, default=pathlib.Path.home() / ".cache" / "quon-suites")
    ap.add_argument("--home", type=pathlib.Path, default=None, help="the daemon's home (default: in the cache)")
    ap.add_argument("--columns", default="plain,xdist,q1,qN", help="which runs: plain, xdist, q1, qN, qNfull")
    ap.add_argument("--debug", action="store_true", help="quon runs with --quon-debug")
    ap.add_argument("--no-warm-up", action="store_true",
                    help="no plain warm-up run first (the venv and work copy are warm from an earlier run)")
    ap.add_argument("--times", action="store_true",
                    help="per run, when its workers ran their first test, how far apart they ended and how long "
                         "the run went on after its last test (suites_times.py), for -n N and quon alike")
    ap.add_argument("--cpu-time", action="store_true",
                    help="the CPU seconds of each run's process tree too (perf stat -e task-clock)")
    args = ap.parse_args()
    # As suites.py: started in the background of a shell without job
    # control, the runs would inherit an ignored SIGINT, and a suite that
    # interrupts itself (trio's KeyboardInterrupt tests) would wait forever.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if args.cpu_time and shutil.which("perf") is None:
        raise SystemExit("--cpu-time needs perf (linux-perf) on PATH")

    stages = []
    for s in args.stage:
        label, _, d = s.partition("=")
        stages.append((label, pathlib.Path(d).resolve()))
    project = next(p for p in suites.PROJECTS if p.name == args.project)
    cache = args.cache.resolve()
    out = cache / "results" / ("par-%s-%s" % (project.name, time.strftime("%Y%m%d-%H%M%S")))
    out.mkdir(parents=True)
    tools_py = suites.tools_venv(cache)
    py = suites.make_venv(cache / "venvs" / ("%s-py%s" % (project.name, args.python)), args.python,
                          suites.TOOLS + project.extra)
    # The runs load quon from the stages (``-p quon.plugin``): an installed
    # one (suites.py's wheel) would register a second plugin under its
    # entry point.
    suites.sh([py, "-m", "pip", "uninstall", "-q", "-y", "quon"], capture_output=True, check=False)
    src = suites.fetch_sdist(cache, project, py)
    work = cache / "work" / ("par-%s-py%s" % (project.name, args.python))
    suites.prepare_work(project, src, work, "par-%s-%s" % (project.name, out.name))
    if project.install == "editable":
        # The venv's editable install points at the copy these runs use,
        # not at suites.py's work tree (or another cache's, for a copied
        # venv): the package imported must be the project's own files.
        suites.pip(py, "--no-deps", "-e", work)
    home = (args.home or cache / "home-par").resolve()
    daemon = suites.Daemon(tools_py, home)
    bench = StageBench(project, args.python, py, work, home, out, True, timeout=900)
    prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    bench.prefix = list(prefix)

    n = args.workers
    columns = []
    wanted = args.columns.split(",")
    if "plain" in wanted:
        columns.append(("plain", None, []))
    if "xdist" in wanted:
        columns.append(("-n %d" % n, None, ["-n", str(n)]))
    for label, stage in stages:
        debug = ["--quon-debug"] if args.debug else []
        if "q1" in wanted:
            columns.append(("%s 1w" % label, stage, ["-p", "quon.plugin", *bench.quon_args(1, record=True), *debug]))
        if "qN" in wanted:
            columns.append(("%s %dw" % (label, n), stage,
                            ["-p", "quon.plugin", *bench.quon_args(n, record=True), *debug]))
        if "qNfull" in wanted:
            # The baseline is added at each run: the last recording of this
            # build (of the round before, when the order runs backwards), or
            # the latest of the project's.
            columns.append(("%s %dw full" % (label, n), stage,
                            ["-p", "quon.plugin", *bench.quon_args(n, full=True), *debug]))
    walls = {c[0]: [] for c in columns}
    cpus = {c[0]: [] for c in columns}
    tests = {c[0]: set() for c in columns}
    recorded = {}  # stage -> the job of its last recording
    runs = []  # (round, label, wall or None, CPU seconds or None, the load average at its end)
    times = []  # (round, label, suites_times.read_times of the run) under --times
    quon_logs = []  # the logs of the quon runs, for their timelines under --debug
    try:
        if stages and not daemon.up():
            raise SystemExit("the daemon did not start")
        bench.stage = None
        if not args.no_warm_up:
            bench.pytest("warm-up")
        for r in range(args.rounds):
            order = columns if r % 2 == 0 else columns[::-1]
            for label, stage, extra in order:
                bench.stage = stage
                name = "%s-r%d" % (label.replace(" ", ""), r)
                full = label.endswith(" full")
                if full and stage in recorded:
                    extra = [*extra, "--quon-baseline", recorded[stage]]
                stat = out / "cpu" / name
                if args.cpu_time:
                    stat.parent.mkdir(exist_ok=True)
                    bench.prefix = ["perf", "stat", "-e", "task-clock", "-x,", "-o", str(stat), *prefix]
                env = None
                if args.times:
                    times_dir = out / "times" / name
                    times_dir.mkdir(parents=True)
                    env = {"SUITES_TIMES": str(times_dir)}
                    extra = [*extra, "-p", "suites_times"]
                launched = time.time()
                run, _ = bench.pytest(name, *extra, env=env)
                if args.times:
                    times.append((r, label, suites_times.read_times(times_dir, launched, time.time())))
                tests[label].add(run["tests"])
                if stage is not None:
                    quon_logs.append(out / "logs" / run["log"])
                    if not full and run["job"]:
                        recorded[stage] = run["job"]
                cpu = None
                if run["ok"]:
                    walls[label].append(run["wall"])
                    if args.cpu_time:
                        cpu = task_clock(stat)
                        cpus[label].append(cpu)
                runs.append((r, label, run["wall"] if run["ok"] else None, cpu, os.getloadavg()[0]))
    finally:
        if stages:
            daemon.down()

    print("\n%s on CPython %s, %d rounds%s" % (project.name, args.python, args.rounds,
                                               ", CPUs " + args.cpus if args.cpus else ""))
    cpu_head = " CPU min s | CPU median s |" if args.cpu_time else ""
    print("| run | min s | median s |%s tests |" % cpu_head)
    print("|---|---|---|%s---|" % ("---|---|" if args.cpu_time else ""))
    for label, _, _ in columns:
        w = walls[label]
        c = cpus[label]
        cpu_cells = ""
        if args.cpu_time:
            cpu_cells = " %.2f | %.2f |" % (min(c), statistics.median(c)) if c else " - | - |"
        if w:
            print("| %s | %.2f | %.2f |%s %s |" % (label, min(w), statistics.median(w), cpu_cells,
                                                   "/".join(str(t) for t in sorted(tests[label]))))
        else:
            print("| %s | - | - |%s no complete run |" % (label, cpu_cells))
    # Each round's runs ran next to one another: on a shared machine their
    # ratios within a round say more than the medians of runs far apart.
    print("\n| round | run | wall s | CPU s | load |")
    print("|---|---|---|---|---|")
    for r, label, wall, cpu, load in runs:
        print("| %d | %s | %s | %s | %.1f |" % (r, label, "%.2f" % wall if wall is not None else "-",
                                              "%.2f" % cpu if cpu is not None else "-", load))
    if args.times:
        # Outside the tests: the start until the workers run, the tail, and
        # what follows the last test, by the same hooks for every column.
        print("\n| round | run | workers | first test s (first-last worker) | tail s | idle at end worker-s "
              "| after last test s |")
        print("|---|---|---|---|---|---|---|")
        for r, label, t in times:
            if t is None:
                print("| %d | %s | - | - | - | - | - |" % (r, label))
            else:
                print("| %d | %s | %d | %.2f-%.2f | %.2f | %.2f | %.2f |" % (
                    r, label, t["workers"], t["first_min"], t["first_max"], t["tail"], t["idle_end"],
                    t["after_last"]))
    if args.debug:
        # Where each quon run's time went: phases, fork, each worker's first
        # and last test and its tail.
        for log_path in quon_logs:
            worker_timeline.report(log_path)
    print("runs and logs in %s" % out)


def task_clock(path):
    """The CPU seconds that ``perf stat -e task-clock -x,`` wrote to
    ``path`` (its value is in milliseconds)."""
    for line in path.read_text().splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock"):
            return float(fields[0]) / 1000
    raise SystemExit("no task-clock line in %s" % path)


if __name__ == "__main__":
    main()
