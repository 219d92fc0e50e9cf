"""A pytest plugin (``-p suites_outcomes``) that appends every test report
of its process to ``$SUITES_OUTCOMES/<pid>.jsonl``: node id, phase, outcome,
whether it was an expected failure and, for a failed phase, the first line of
its explanation. A collector that failed to collect (a test module whose
import raised) is reported the same way, as phase "collect".

One file per process because a run may report a test in several processes
(the xdist controller and its workers, quon's master and its workers);
``suites_report.read_outcomes`` merges them. Each line is appended with the file
opened and closed around it, so a process forked mid-run inherits nothing
pending and no file is left open at exit.
"""
import json
import os

# The process the run was started in: its reports are what the user sees.
# Set once, so that processes forked from it (quon's vassal and workers)
# keep its id and tell themselves apart; xdist's workers start anew and are
# known by their worker input.
_MAIN_PID = None
# Where the reports go, read once: a test may replace ``os.environ`` for its
# length (flask's configuration tests set it to a plain dict), and its call
# report, logged before the test's monkeypatch is undone, went nowhere; the
# test counted as passed on its set-up and teardown alone.
_OUT = os.environ.get("SUITES_OUTCOMES")


def pytest_configure(config):
    global _MAIN_PID
    if _MAIN_PID is None and not hasattr(config, "workerinput"):
        _MAIN_PID = os.getpid()


def pytest_runtest_logreport(report):
    _append(report, report.when)


def pytest_collectreport(report):
    if report.failed:
        _append(report, "collect")


def _append(report, when):
    out = _OUT
    if not out:
        return
    entry = {"nodeid": report.nodeid, "when": when, "outcome": report.outcome,
             "xfail": hasattr(report, "wasxfail"), "main": os.getpid() == _MAIN_PID}
    if report.failed:
        crash = getattr(report.longrepr, "reprcrash", None)
        text = crash.message if crash is not None else str(report.longrepr)
        entry["msg"] = next((x for x in text.splitlines() if x.strip()), "")
    line = json.dumps(entry)
    with open(os.path.join(out, "%d.jsonl" % os.getpid()), "a", encoding="utf-8") as f:
        f.write(line + "\n")
