"""Why a quon run selected each of its tests, summed up by rule.

    python bench/suites/why_selected.py RUN.log [--tests] [--chains]

RUN.log is the output of a run with ``--quon-debug`` (a suites benchmark log
of such a run, or any pytest run with quon's debug output): after the
selection report the master logs the selection trace, the chain from each
selected test down to what changed, one per selecting baseline. This script
reads that trace and counts the tests by the rule that selected them:

- "ran the change": the test's own code, or code it called, is a changed unit;
- "through a fixture": it used a fixture whose span reached the change;
- "state chain": it follows an earlier test of its worker that shares state
  with it (``test.state`` spans), down to a test that ran the change; the
  tests at the chain's root and the chain lengths are shown with --chains;
- "import-time" (a changed statement run at import marks its modules whole),
  "outside writes", "untraced module", "deleted module", "binary module",
  "unfollowed child", "failed in baseline", "symbol" (a changed assignment
  read by name) and "other" for the rest.

With --tests every test is listed with its rule.
"""
import argparse
import collections
import re
import sys

ANSI = re.compile(r"\x1b\[[0-9;]*m")
# The trace ends at the next log line (which starts with a time stamp).
LOG_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} ")


def read_trace(text):
    """{test: [reason lines]} of the last selection trace in ``text``."""
    lines = ANSI.sub("", text).splitlines()
    start = None
    for i, line in enumerate(lines):
        if line.endswith("Selection trace:"):
            start = i + 1
    if start is None:
        return None
    tests = {}
    name = None
    for line in lines[start:]:
        if LOG_LINE.match(line):
            break
        if not line.strip():
            continue
        if not line.startswith(" "):
            name = line.strip()
            tests[name] = []
        elif name is not None:
            tests[name].append(line.strip())
    return tests


def rule(reason):
    """The rule that selected a test, from its reason's lines (the test's
    own span first, the change last)."""
    text = "\n".join(reason)
    if not reason:
        return "other"
    if reason[0] == "Test failed in baseline":
        return "failed in baseline"
    if "import-time code writing outside the project" in text:
        return "outside writes"
    if "ran without the sensor" in text:
        return "untraced module"
    if "deleted module" in text or "deleted code unit" in text:
        return "deleted module"
    if "modified binary module" in text:
        return "binary module"
    if "unfollowed" in text:
        return "unfollowed child"
    if any(" test.state span " in line for line in reason):
        return "state chain"
    if any(line.startswith("calling fixture span") for line in reason):
        return "through a fixture"
    if any(line.startswith("using symbol") for line in reason):
        return "symbol"
    last = reason[-1]
    if "modified function code unit" in last:
        return "ran the change"
    if "modified" in last:
        return "import-time" if "global" in last or "class" in last else "ran the change"
    return "other"


def chain_root(reason):
    """The test at the root of a state chain (the earliest test state the
    reason runs through) and the chain's length."""
    states = [line.split(" test.state span ", 1)[1] for line in reason if " test.state span " in line]
    return (states[-1], len(states)) if states else (None, 0)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("log")
    ap.add_argument("--tests", action="store_true", help="list every test with its rule")
    ap.add_argument("--chains", action="store_true", help="the roots and lengths of the state chains")
    args = ap.parse_args(argv)
    with open(args.log, encoding="utf-8", errors="replace") as f:
        tests = read_trace(f.read())
    if tests is None:
        print("%s: no selection trace (was the run made with --quon-debug?)" % args.log, file=sys.stderr)
        return 1
    rules = collections.Counter()
    roots = collections.Counter()
    lengths = []
    for name, reason in tests.items():
        r = rule(reason)
        rules[r] += 1
        if r == "state chain":
            root, n = chain_root(reason)
            roots[root] += 1
            lengths.append(n)
        if args.tests:
            print("%-20s %s" % (r, name))
    print("%d tests selected" % len(tests))
    for r, n in rules.most_common():
        print("  %5d  %s" % (n, r))
    if args.chains and lengths:
        print("state chains: length min %d, median %d, max %d; roots:" % (
            min(lengths), sorted(lengths)[len(lengths) // 2], max(lengths)))
        for root, n in roots.most_common(20):
            print("  %5d  %s" % (n, root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
