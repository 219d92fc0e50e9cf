"""What the worker's shared-state chain costs per test, for two builds of
quon side by side on real projects, and whether they answer the same.

    .venv/py3.12/bin/python bench/suites/chain_cost.py --old OLD.whl --new NEW.whl \\
        [--projects sqlparse,pydantic] [--python 3.12] [--rounds 3] [--cpus 2-3] \\
        [--cache DIR] [--home HOME] [-- PYTEST ARGS]

Each side gets its venv and its copy of the project as ``suites_rec.py``
makes them (the same cache directories, so that both tools share their
set-up); both use one local daemon. Each round records the project with one
worker (``--quon --quon-workers 1 --quon-no-baseline``) on each side, in an
order that reverses from one round to the next, with the plugin
``suites_chain_probe``, which times ``SharedStateChain.follow`` per test
(the worker's CPU time while it runs) and notes its answer. Every run has
the same hash seed.

Prints per project and side the min and median over the rounds of the
chain's CPU seconds, of its milliseconds per test and of the whole run's CPU
time (``perf stat -e task-clock`` over the process tree), then whether every
run of both sides gave every test the same answer (whether it keeps a state
span, and the set of earlier tests it follows), naming the first tests that
differ. The answers are what selection relies on: a change of the chain
that is meant to be faster only must leave them as they were.

PYTEST ARGS replace the project's own arguments (``tests/test_main.py`` for
a part of a suite). Uses the cache of suites.py (``--cache``).
"""
import argparse
import collections
import pathlib
import statistics
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import suites  # noqa: E402
import suites_rec  # noqa: E402

HASHSEED = 12345


def read_probe(directory):
    """node id -> (CPU seconds, shares, earlier tests) of one run, and the
    chain's total CPU seconds."""
    answers = {}
    total = 0.0
    for path in sorted(pathlib.Path(directory).glob("*.tsv")):
        for line in path.read_text(encoding="utf-8").splitlines():
            nodeid, took, shares, earlier = line.split("\t")
            total += float(took)
            answers[nodeid] = (shares == "1", frozenset(earlier.split("\x1f")) if earlier else frozenset())
    return answers, total


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    suites_rec.add_side_args(ap, projects="sqlparse,pydantic", rounds=3, cpus="2-3")
    ap.add_argument("pytest_args", nargs="*", help="arguments in place of the project's own (after --)")
    args = ap.parse_args()
    cache, out, home, daemon = suites_rec.start_sides(args, "chain")
    table = []
    try:
        for name in args.projects.split(","):
            project = next(p for p in suites.PROJECTS if p.name == name)
            if args.pytest_args:
                project.args = list(args.pytest_args)
            pout = out / project.name
            sides = [suites_rec.Side(label, wheel.resolve(), project, args.python, cache, pout, args.cpus)
                     for label, wheel in (("old", args.old), ("new", args.new))]
            runs = {"old": [], "new": []}
            answers = []  # (side, round, answers)
            for r in range(args.rounds):
                for side in (sides if r % 2 == 0 else sides[::-1]):
                    side.bench.home = home
                    probe = side.bench.out / ("chain-r%d" % r)
                    probe.mkdir(parents=True)
                    stat = side.bench.out / ("r%d.perf" % r)
                    side.bench.prefix = suites_rec.perf_prefix(stat) + side.taskset
                    run, _ = side.bench.pytest("r%d" % r, "-p", "suites_chain_probe",
                                               *side.bench.quon_args(1, record=True),
                                               env={"SUITES_CHAIN_PROBE": str(probe)}, hashseed=HASHSEED)
                    if not run["ok"]:
                        suites.log("%s %s r%d failed: see %s" % (project.name, side.label, r,
                                                                  side.bench.out / "logs" / run["log"]))
                        continue
                    got, chain_s = read_probe(probe)
                    run.update(count=suites_rec.read_count(stat), chain=chain_s, tests=len(got))
                    runs[side.label].append(run)
                    answers.append((side.label, r, got))
                    suites.log("%s %s r%d: chain %.3f s over %d tests, %s %s" % (
                        project.name, side.label, r, chain_s, len(got), run["count"], suites_rec.EVENT))
            table.append((project.name, runs, answers))
    finally:
        daemon.down()

    unit, scale = ("Ginstr", 1e9) if suites_rec.EVENT.startswith("instr") else ("CPU s", 1e3)
    print("\nCPython %s, %d rounds%s" % (args.python, args.rounds, ", CPUs " + args.cpus if args.cpus else ""))
    print("%-14s %-4s %6s %17s %17s %21s" % ("project", "side", "tests", "chain s min/med", "ms/test min/med",
                                            "run " + unit + " min/med"))
    for name, runs, answers in table:
        for label in ("old", "new"):
            rs = runs[label]
            if not rs:
                continue
            chain = [x["chain"] for x in rs]
            per = [1e3 * x["chain"] / max(x["tests"], 1) for x in rs]
            counts = [x["count"] / scale for x in rs if x["count"]]
            print("%-14s %-4s %6d %8.3f %8.3f %8.3f %8.3f %10.2f %10.2f" % (
                name, label, rs[0]["tests"], min(chain), statistics.median(chain), min(per), statistics.median(per),
                min(counts) if counts else 0, statistics.median(counts) if counts else 0))
        if answers:
            first_label, first_round, first = answers[0]
            differ = collections.OrderedDict()
            for label, r, got in answers[1:]:
                for nodeid in sorted(set(first) | set(got)):
                    if first.get(nodeid) != got.get(nodeid):
                        differ.setdefault(nodeid, []).append("%s r%d" % (label, r))
            if differ:
                print("%-14s answers DIFFER from %s r%d on %d tests, e.g. %s" % (
                    name, first_label, first_round, len(differ),
                    "; ".join("%s (%s)" % (k, ", ".join(v)) for k, v in list(differ.items())[:3])))
            else:
                print("%-14s answers identical in all %d runs (%d tests)" % (name, len(answers), len(first)))
    print("runs and logs in %s" % out)


if __name__ == "__main__":
    main()
