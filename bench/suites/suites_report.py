"""Outcomes, the safety check and the table and plot of the suites benchmark.

- ``read_outcomes(dir)``: node id -> outcome of one run, merged from the
  per-process files that ``suites_outcomes`` writes;
- ``unfinished(dir)``: the tests a run set up and reported no further (it
  broke down under way);
- ``failing`` / ``missed``: the safety check (every test that fails under a
  full run of the changed project must be among the tests a selecting run
  ran);
- ``summarize(result)``: one table row per project and interpreter from the
  results ``suites.py`` records; ``write_table`` (Markdown) and ``plot``
  (PNG, needs matplotlib);
- ``read_phases(log)``: what each phase of a quon run cost, from the debug
  lines its master logs ("Run phase baseline_load took 0.012s");
  ``read_graph_modules(log)``: the modules of its program graph;
  ``phase_rows`` / ``write_phase_table``: those per project and run, in
  seconds and per module and per test of the project.

As a command: ``python suites_report.py RESULTS.json OUT_DIR`` writes table.md and
ratios.png from a results file.
"""
import json
import pathlib
import re
import statistics
import sys

FAILED = ("failed", "error")


def outcome_of(reports):
    """One test's outcome from its phase reports: "error" (set-up or
    teardown failed), "failed", "xfailed", "xpassed", "skipped" or
    "passed"."""
    result = "passed"
    for r in reports:
        if r["outcome"] == "failed":
            return "failed" if r["when"] == "call" else "error"
        if r["outcome"] == "skipped":
            result = "xfailed" if r.get("xfail") else "skipped"
        elif r["when"] == "call" and r.get("xfail"):
            result = "xpassed"
    return result


# Clock readings in parametrised ids (a suite that parametrises with
# datetime.now() names its tests anew in every run).
_CLOCK = re.compile(r"\d{4}-\d{2}-\d{2}|\d{2}-\d{2}-\d{4}|\d{1,2}:\d{2}:\d{2}(?:\.\d+)?")


def stable_nodeid(nodeid):
    """The node id with clock readings in its parameter part replaced, so
    that runs at different times name a test alike."""
    at = nodeid.find("[")
    if at < 0:
        return nodeid
    return nodeid[:at] + _CLOCK.sub("<clock>", nodeid[at:])


def _reports(directory):
    """The reports under ``directory``, in the order each process made them.
    When the run marked the reports of the process it was started in (the
    one whose reports pytest's summary and exit status are made of), only
    those: a worker also reports what it ran again after a failure, which
    the run counts by its first run."""
    found = []
    for p in sorted(pathlib.Path(directory).glob("*.jsonl")):
        for line in p.read_text(encoding="utf-8").splitlines():
            if line.strip():
                r = json.loads(line)
                # quon before its runs counted a test by its first run logged
                # a failure it ran again as "rerun", and the test's last run
                # as its outcome: results of such runs read as they counted.
                if r.get("outcome") != "rerun":
                    found.append(r)
    if any(r.get("main") for r in found):
        found = [r for r in found if r.get("main")]
    return found


def read_outcomes(directory):
    """node id -> outcome of the reports under ``directory`` (ids as
    ``stable_nodeid`` gives them). A phase reported by several processes,
    or again by one, counts once, by its first report."""
    phases = {}
    for r in _reports(directory):
        phases.setdefault(stable_nodeid(r["nodeid"]), {}).setdefault(r["when"], r)
    order = {"setup": 0, "call": 1, "teardown": 2}
    return {n: outcome_of(sorted(ph.values(), key=lambda r: order.get(r["when"], 3)))
            for n, ph in phases.items()}


def unfinished(directory):
    """The tests of the run under ``directory`` that were set up and never
    reported again: pytest reports the call or the teardown of every test
    whose set-up passed (an xdist worker that crashed in a test has its call
    reported by the controller), so such a test was under way when the run
    broke down (an internal error, the session ended from inside a test) and
    ``read_outcomes`` would count it passed."""
    phases = {}
    for r in _reports(directory):
        phases.setdefault(stable_nodeid(r["nodeid"]), set()).add(r["when"])
    return sorted(n for n, ph in phases.items() if ph == {"setup"})


# Object addresses, which differ from run to run.
_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def read_messages(directory):
    """node id -> the first line of the explanation of its first failed phase
    (addresses blanked), for the tests that failed under ``directory``."""
    out = {}
    for r in _reports(directory):
        if "msg" in r:
            out.setdefault(stable_nodeid(r["nodeid"]), _ADDRESS.sub("0x?", r["msg"]))
    return out


def message_diffs(expected, got):
    """(node id, expected, got) of every test failing on both sides whose
    explanation starts differently."""
    return [(n, expected[n], got[n]) for n in sorted(set(expected) & set(got)) if expected[n] != got[n]]


def failing(outcomes):
    return sorted(n for n, o in outcomes.items() if o in FAILED)


def kills(failing_tests, plain_failing):
    """Whether a mutant made some test fail that passes before the change."""
    return bool(set(failing_tests) - set(plain_failing or ()))


def missed(full_outcomes, ran):
    """The tests that fail under the full run and that the selecting run did
    not run."""
    ran = set(ran)
    return [n for n in failing(full_outcomes) if n not in ran]


def ran_differently(full_outcomes, ran):
    """The tests a selecting run ran with another outcome than the full run
    of the same tree gave them."""
    return [n for n, o in sorted(ran.items()) if n in full_outcomes and full_outcomes[n] != o]


def vary_under_plain(first, second, got):
    """The node ids whose value (outcome or explanation) under ``got``
    differs from the one of a plain run (``first``) but equals the one of a
    second plain run of the same tree (``second``): plain pytest alone gives
    them either. A value a side lacks counts as None."""
    return sorted(n for n in set(first) | set(got)
                  if first.get(n) != got.get(n) and second.get(n) == got.get(n))


def outcome_diffs(expected, got):
    """(node id, expected, got) of every test whose outcome differs,
    including tests one side lacks (None)."""
    return [(n, expected.get(n), got.get(n)) for n in sorted(set(expected) | set(got))
            if expected.get(n) != got.get(n)]


# Columns of the table: (key, heading). A ratio cell of a run timed over
# several rounds reads "min/median": the ratio of the fastest rounds, then of
# the median ones.
COLUMNS = [
    ("project", "project"), ("python", "py"), ("tests", "tests"), ("plain_s", "plain s"),
    ("xdist4", "-n 4"),
    ("quon_record", "quon rec"), ("quon_nochange", "quon no-chg"), ("quon_change", "quon change"),
    ("quon_change_tests", "quon tests/change"),
    ("quon4_record", "quon4 rec"), ("quon4_nochange", "quon4 no-chg"), ("quon4_change", "quon4 change"),
    ("quon4_speedup", "4w speed-up"), ("quon4_full", "quon4 full"), ("full_speedup", "4w full speed-up"),
    ("testmon_record", "testmon rec"), ("testmon_nochange", "testmon no-chg"), ("testmon_change", "testmon change"),
    ("testmon_change_tests", "testmon tests/change"),
    ("nochange_vs_testmon", "no-chg / testmon"), ("change_vs_testmon", "change / testmon"),
    ("missed_changes", "missed (changes)"), ("missed_mutations", "missed (mutations)"),
    ("killed", "mutants killed"), ("kinds", "kinds killed"), ("same_outcomes", "rec = plain"),
    ("same_selected", "sel = full"),
]
RATIO_KEYS = ("xdist4", "quon_record", "quon_nochange", "quon_change", "quon4_record", "quon4_nochange",
              "quon4_change", "quon4_full", "testmon_record", "testmon_nochange", "testmon_change", "nochange_vs_testmon",
              "change_vs_testmon")


def _wall(run):
    """The run's median wall time over its rounds (its only one when it ran
    once); None when it broke down."""
    walls = _walls(run)
    return statistics.median(walls) if walls else None


def _walls(run):
    if not run or not run.get("ok", True):
        return []
    return list(run.get("walls") or ([run["wall"]] if run.get("wall") is not None else []))


def _min_wall(run):
    walls = _walls(run)
    return min(walls) if walls else None


def _ratio(a, b):
    return a / b if a is not None and b else None


def _ratios(run, base):
    """(min ratio, median ratio) of two runs' wall times; the min one only
    when either ran more than one round."""
    med = _ratio(_wall(run), _wall(base))
    several = len(_walls(run)) > 1 or len(_walls(base)) > 1
    return (_ratio(_min_wall(run), _min_wall(base)) if several else None), med


def _median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def _mean(xs):
    xs = [x for x in xs if x is not None]
    return statistics.mean(xs) if xs else None


def _missed_total(items, tool):
    """Missed failing tests over the runs that finished, and how many runs
    broke down ("3 (1 broken)")."""
    runs = [it.get(tool) for it in items if it.get(tool) is not None]
    if not runs:
        return None
    broken = sum(1 for r in runs if r.get("missed") is None)
    total = sum(len(r["missed"]) for r in runs if r.get("missed") is not None)
    return "%d (%d broken)" % (total, broken) if broken else total


def summarize(result):
    """One row (column key -> value) from one project's results."""
    runs = result.get("runs", {})
    plain = _wall(runs.get("plain"))
    row = {"project": result["project"], "python": result["python"],
           "tests": (runs.get("plain") or {}).get("tests"), "plain_s": plain}
    for key in ("xdist4", "quon_record", "quon_nochange", "quon4_record", "quon4_nochange", "quon4_full",
                "testmon_record", "testmon_nochange"):
        row[key + "_min"], row[key] = _ratios(runs.get(key), runs.get("plain"))
    row["nochange_vs_testmon_min"], row["nochange_vs_testmon"] = _ratios(runs.get("quon_nochange"),
                                                                         runs.get("testmon_nochange"))
    changes = result.get("changes", [])
    for tool in ("quon", "quon4", "testmon"):
        pairs = [_ratios(c.get(tool), runs.get("plain")) for c in changes]
        row[tool + "_change_min"] = _median([p[0] for p in pairs])
        row[tool + "_change"] = _median([p[1] for p in pairs])
        if tool != "quon4":
            row[tool + "_change_tests"] = _mean([(c.get(tool) or {}).get("tests") for c in changes])
    # The same change under quon (one worker) and under testmon, per change.
    pairs = [_ratios(c.get("quon"), c.get("testmon")) for c in changes]
    row["change_vs_testmon_min"] = _median([p[0] for p in pairs])
    row["change_vs_testmon"] = _median([p[1] for p in pairs])
    row["quon4_speedup"] = _ratio(_wall(runs.get("quon_record")), _wall(runs.get("quon4_record")))
    row["full_speedup"] = _ratio(_wall(runs.get("quon_full")), _wall(runs.get("quon4_full")))
    mutations = result.get("mutations", [])
    row["missed_changes"] = _missed_total(changes, "quon")
    row["missed_mutations"] = _missed_total(mutations, "quon")
    done = [m for m in mutations if m.get("full")]
    plain_failing = result.get("plain_failing")
    killing = [m for m in done if kills(m["full"].get("failing", ()), plain_failing)]
    row["killed"] = "%d/%d" % (len(killing), len(done)) if done else None
    if row["killed"] and result.get("partial"):
        row["killed"] += " (stopped)"  # the run ended before the project's mutants did
    row["kinds"] = len({m["edit"]["kind"] for m in killing if "edit" in m}) or None
    selecting = [it[t] for it in changes + mutations for t in ("quon", "quon4")
                 if it.get(t) is not None and it[t].get("differs") is not None]
    varies = sum(len(r.get("plain_varies") or ()) for r in selecting)
    row["same_selected"] = None if not selecting else _with_varies(
        "yes" if not any(r["differs"] for r in selecting) else
        "no (%d tests)" % sum(len(r["differs"]) for r in selecting), varies)
    same = result.get("same_outcomes", {})
    varies = sum(len(v) for v in (result.get("plain_varies") or {}).values())
    row["same_outcomes"] = None if not same else _with_varies(
        "yes" if all(same.values()) else "no (%s)" % ", ".join(k for k, v in same.items() if not v), varies)
    return row


def _with_varies(cell, varies):
    """A check's cell with the tests it left apart because plain pytest
    gave them either value in two runs of the same tree."""
    if not varies:
        return cell
    note = "%d vary under plain" % varies
    return "%s; %s)" % (cell[:-1], note) if cell.endswith(")") else "%s (%s)" % (cell, note)


def _cell(key, v, row=None):
    if v is None:
        return "–"
    if key in RATIO_KEYS:
        low = (row or {}).get(key + "_min")
        return "%.2f/%.2f×" % (low, v) if low is not None else "%.2f×" % v
    if key in ("quon4_speedup", "full_speedup"):
        return "%.2f×" % v
    if key == "plain_s":
        return "%.2f" % v
    if isinstance(v, float):
        return "%.1f" % v
    return str(v)


LEGEND = """\
Ratios: wall time over plain pytest's (one process) in the same run; "change"
columns: the median over the single-function changes, each run against the
recording's baseline or data; "tests/change": tests run per change (mean);
"4w speed-up": quon's recording with 1 worker over the one with 4 (a
recording has no durations to plan by); "quon4 full": every test with 4
workers against the recording's baseline (as a user's full run once a
baseline is there, planned from its durations); "4w full speed-up": the same
full run with 1 worker over the one with 4; "missed":
tests failing under a full run of the changed project that the quon run did
not run; "mutants killed": mutations that made some test fail that passes
unchanged, "kinds
killed": how many kinds of edit they were ("stopped": the run ended before
the project's mutants did); "rec = plain": every recording run and
full run gave plain pytest's outcome and first line of explanation for every test;
"sel = full": every test a selecting run ran had the outcome the full run of
the same tree gave it (with the same hash seed); "N vary under plain": tests
that differed, but that a second plain run of the same tree gave the quon
run's outcome (or explanation): plain pytest alone gives them either.
"no-chg / testmon": quon's no-change run (one worker) over testmon's;
"change / testmon": the median over the changes of quon's run (one worker)
over testmon's run of the same change. Runs timed over several rounds show
"min/median" (the fastest rounds' ratio, then the median ones').
Targets: recording <= 1.10x; no change <= 0.1x and no-chg / testmon <= 1;
change <= 0.2x and change / testmon <= 1 (suites over 10 s); 4 workers no
slower than -n 4 (suites over 10 s) and >= 3x faster than one (suites over
30 s); nothing missed.
"""


def write_table(rows, path, legend=LEGEND):
    """A Markdown table of the rows, followed by the legend."""
    lines = ["| " + " | ".join(h for _, h in COLUMNS) + " |",
             "|" + "---|" * len(COLUMNS)]
    for row in rows:
        lines.append("| " + " | ".join(_cell(k, row.get(k), row) for k, _ in COLUMNS) + " |")
    text = "\n".join(lines) + "\n" + ("\n" + legend if legend else "")
    pathlib.Path(path).write_text(text, encoding="utf-8")
    return text


# The phases a quon run's master logs, in the order of a run.
PHASES = ("start_up", "analysis", "baseline_load", "selection", "collection", "tests", "save", "end", "total")
_PHASE_LINE = re.compile(r"Run phase (\w+) took ([0-9.]+)s")
_GRAPH_SIZES = re.compile(r"PGraph sizes: (\d+) modules")
_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def read_phases(text):
    """phase -> seconds from the debug lines of a quon run's output (the
    master's; the last line of a phase counts)."""
    return {m.group(1): float(m.group(2)) for m in _PHASE_LINE.finditer(_ANSI.sub("", text))}


def read_graph_modules(text):
    """The source modules of the program graph a quon run's master reports at
    its end ("PGraph sizes: 583 modules, ..."): the project's Python files
    its analysis parsed, test modules included; None when not reported."""
    found = _GRAPH_SIZES.findall(_ANSI.sub("", text))
    return int(found[-1]) if found else None


def phase_rows(results):
    """One row per project, interpreter and run with phases: its wall time,
    the project's size (modules of the run's graph, else the Python files of
    its package; tests of its plain run) and the seconds of each phase. The
    rows of a run (record, nochange) go together, smallest project first."""
    rows = []
    for r in results:
        tests = ((r.get("runs") or {}).get("plain") or {}).get("tests")
        for label, run in sorted((r.get("phases") or {}).items()):
            rows.append({"project": r["project"], "python": r["python"], "run": label,
                         "modules": run.get("graph_modules") or r.get("modules"), "tests": tests,
                         "n_tests": run.get("tests"), "wall": run.get("wall"),
                         "phases": {p: run.get("phases", {}).get(p) for p in PHASES}})
    return sorted(rows, key=lambda row: (row["run"], row["modules"] or 0, row["tests"] or 0))


PHASE_LEGEND = """\
Phases of a quon run with one worker, in seconds, from the debug lines its
master logs: start_up (process start to the master's load: interpreter,
pytest and its plugins, the session's set-up), analysis (external packages,
test scope, the current sources parsed and hashed against the baseline),
baseline_load (finding, fetching and decoding the baseline), selection
(registering its tests, the walk, the plans), collection (the vassal's
conftests and collection with the sensor, merged on the master), tests, save
(the new baseline; a run that ran nothing on its baseline's sources saves
none, and its save is the check that says so), end (last test to exit
status), total (process age then).
"record": a recording (no baseline); "nochange": a run against it with no
change. "modules": the source modules of the run's program graph (the
project's Python files the analysis parsed, tests included; where the run
did not report them, the Python files of the project's package); "suite
tests": the tests of the project's plain run; "tests run": the tests the run
ran.
"""

SCALE_LEGEND = """\
The same phases per unit of the project's size: milliseconds per module,
then microseconds per test (of "modules" and "suite tests" above; the first
column's heading names the unit). The rows of each run go from the smallest
project to the largest: a phase that grows no faster than the project keeps
its value down a column, or lowers it.
"""


def _phase_table(heads, rows, cells_of):
    lines = ["| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in cells_of(row)) + " |")
    return "\n".join(lines) + "\n"


def _seconds(v, scale=1.0, digits=3):
    return "–" if v is None else "%.*f" % (digits, v * scale)


def per_unit(row, phase, unit):
    """A phase's seconds over the project's "modules" or "tests"; None when
    either is missing."""
    v, n = row["phases"].get(phase), row.get(unit)
    return v / n if v is not None and n else None


def write_phase_table(rows, path, legend=PHASE_LEGEND, scale_legend=SCALE_LEGEND):
    """A Markdown table of the phase rows, then the table of the same phases
    per module and per test (appended to ``path`` when it exists), each
    followed by its legend; returns the text written."""
    heads = ["project", "py", "run", "modules", "suite tests", "tests run", "wall s", *PHASES]
    text = _phase_table(heads, rows, lambda row: [
        row["project"], row["python"], row["run"], _cell("modules", row.get("modules")),
        _cell("tests", row.get("tests")), _cell("n_tests", row.get("n_tests")),
        "–" if row.get("wall") is None else "%.2f" % row["wall"],
        *(_seconds(row["phases"].get(p)) for p in PHASES)])
    if legend:
        text += "\n" + legend
    for unit, head, label, scale, digits in (("modules", "modules", "ms per module", 1e3, 3),
                                             ("tests", "suite tests", "µs per test", 1e6, 1)):
        heads = ["project", "py", "run", head, *("%s %s" % (p, label) if p == PHASES[0] else p for p in PHASES)]
        text += "\n" + _phase_table(heads, rows, lambda row: [
            row["project"], row["python"], row["run"], _cell(unit, row.get(unit)),
            *(_seconds(per_unit(row, p, unit), scale, digits) for p in PHASES)])
    if scale_legend:
        text += "\n" + scale_legend
    path = pathlib.Path(path)
    before = path.read_text(encoding="utf-8") + "\n" if path.exists() else ""
    path.write_text(before + text, encoding="utf-8")
    return text


def plot(rows, path):
    """A bar chart of the time ratios per project (log scale)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    keys = [k for k in RATIO_KEYS if any(r.get(k) is not None for r in rows)]
    labels = ["%s py%s" % (r["project"], r["python"]) for r in rows]
    fig, ax = plt.subplots(figsize=(max(8, 1.6 * len(rows) + 4), 5))
    width = 0.8 / max(1, len(keys))
    for i, k in enumerate(keys):
        xs = [j + i * width for j in range(len(rows))]
        ax.bar(xs, [r.get(k) or 0 for r in rows], width, label=dict(COLUMNS)[k])
    ax.set_xticks([j + 0.4 - width / 2 for j in range(len(rows))])
    ax.set_xticklabels(labels, rotation=20)
    ax.set_yscale("log")
    ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g×"))
    ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_ylabel("wall time / plain pytest")
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv):
    results = json.loads(pathlib.Path(argv[1]).read_text(encoding="utf-8"))
    out = pathlib.Path(argv[2])
    rows = [summarize(r) for r in results]
    print(write_table(rows, out / "table.md"))
    phases = phase_rows(results)
    if phases:
        print(write_phase_table(phases, out / "table.md"))
    plot(rows, out / "ratios.png")


if __name__ == "__main__":
    main(sys.argv)
