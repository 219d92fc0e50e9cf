"""Where the wall time of one parallel quon run went, from its debug log
(``pytest --quon --quon-debug``, or a log of suites_par.py ``--debug``): the
run's phase lines, when the vassal ended its collection and forked the
workers, and per worker its first and last test, how many tests it ran,
the batches it got, and how long it waited at the end for the last worker.

    python3 bench/suites/worker_timeline.py LOG [LOG ...]

The times are the log's own (seconds since the master started); the tail is
the time between a worker's last test and the end of the slowest worker's,
that is, what better balance could give back at most. "wait" is the time a
worker spent asking for work before its last test ended (from its request
to the batch that answered it: stealing and the master's loop), and the
longest tests, with when they started, tell whether the tail is one long
test that started late. "retries" gives per worker the number and seconds
of the retries it ran (a failed test's attempt 2): time a run without
retries (``pytest -n N``) does not spend, which on a suite with tests that
fail at every run is a share of the run of its own.
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import suites_report  # noqa: E402

# A log line: its time (a progress dot may stand in front), the thread's
# name ("master", "vassal0", "jw3" ...), and the text after the level letter.
LINE_RE = re.compile(r"(\d\d):(\d\d):(\d\d\.\d{3}) (\w+?)\.t\d+\s+(.*?) [a-zA-Z] (quon[\w:]*) (.*)$")


def seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + float(s)


def parse(text):
    """The phases (name -> seconds), when the vassal sent its collection, the
    workers' connections (name, seconds) and per worker: [first test start,
    last test end, tests started, batches received]."""
    phases = suites_report.read_phases(text)
    collected = None
    forks = []
    workers = {}
    for raw in suites_report._ANSI.sub("", text).splitlines():
        m = LINE_RE.search(raw)
        if m is None:
            continue
        t = seconds(*m.group(1, 2, 3))
        who, text = m.group(4), m.group(7)
        if text.startswith("Vassal sent collected tests"):
            collected = t
        elif who.startswith("jw"):
            w = workers.setdefault(who, [None, None, 0, 0])
            if text.startswith("TeleSender: detected fork") or "connecting to master" in text:
                if not forks or forks[-1][0] != who:
                    forks.append((who, t))
            if text.startswith("Test started"):
                if w[0] is None:
                    w[0] = t
                w[2] += 1
            elif "received work batch" in text:
                w[3] += 1
            elif text.startswith("finished test batch") or text.startswith("Worker item finished"):
                w[1] = t
    return phases, collected, forks, workers


# "Worker item finished OK (285/289=98.6%) elapsed=1.6s in batch #3: #760 t.py::a"
FINISHED_RE = re.compile(r"Worker item finished \w+ \(.*?\) elapsed=([\d.]+)s in batch #\d+: #\d+ (.*)$")


def worker_lines(text):
    """(seconds, worker, message) of each workers' log line ("jw..."), in
    the log's order."""
    for raw in suites_report._ANSI.sub("", text).splitlines():
        m = LINE_RE.search(raw)
        if m is not None and m.group(4).startswith("jw"):
            yield seconds(*m.group(1, 2, 3)), m.group(4), m.group(7)


def parse_waits(text):
    """Per worker the seconds it waited for work before its last test
    ended, and the tests of the run as (elapsed s, start s, worker, node
    id), longest first."""
    asked = {}
    waits = {}
    ends = {}
    tests = []
    for t, who, text in worker_lines(text):
        if "requesting work" in text:
            asked.setdefault(who, t)
        elif "received work batch" in text:
            if who in asked:
                waits.setdefault(who, []).append((asked.pop(who), t))
        elif (f := FINISHED_RE.search(text)) is not None:
            elapsed = float(f.group(1))
            tests.append((elapsed, round(t - elapsed, 3), who, f.group(2)))
            ends[who] = t
    waited = {w: round(sum(b - a for a, b in spans if b <= ends.get(w, 0.0)), 3) for w, spans in waits.items()}
    return waited, sorted(tests, reverse=True)


# "Test started, attempt 2, #5 in batch #3 t.py::a"
STARTED_RE = re.compile(r"Test started, attempt (\d+),")


def parse_retries(text):
    """Per worker the retries it ran (a test's attempt 2 or later): their
    number and seconds, each from its start to the worker's next test start
    or batch end. A retry only informs (the test counts by its first run),
    so this is time a run without retries would not spend: on a suite whose
    host fails some tests every run, the part of the run they cost."""
    current = {}  # worker -> (start s, attempt) of its running test
    out = {}
    for t, who, text in worker_lines(text):
        started = STARTED_RE.match(text)
        ended = started is not None or text.startswith("finished test batch")
        if ended and who in current:
            begin, attempt = current.pop(who)
            if attempt > 1:
                n, secs = out.get(who, (0, 0.0))
                out[who] = (n + 1, secs + t - begin)
        if started is not None:
            current[who] = (t, int(started.group(1)))
    return out


def report(path):
    text = pathlib.Path(path).read_text(errors="replace")
    phases, collected, forks, workers = parse(text)
    print("## %s" % path)
    if phases:
        print("phases: " + ", ".join("%s %.2f s" % kv for kv in phases.items()))
    if collected is not None:
        print("vassal sent its collection at %.2f s" % collected)
    if forks:
        print("workers connected at " + ", ".join("%s %.2f s" % f for f in forks))
    ends = [w[1] for w in workers.values() if w[1] is not None]
    last = max(ends) if ends else None
    waited, tests = parse_waits(text)
    retries = parse_retries(text)
    print("| worker | first test s | last test end s | tests | batches | wait s | tail s | retries n/s |")
    print("|---|---|---|---|---|---|---|---|")
    for name in sorted(workers, key=lambda n: int(re.sub(r"\D", "", n) or 0)):
        first, end, count, batches = workers[name]
        if first is None:
            continue
        tail = "%.2f" % (last - end) if last is not None and end is not None else "-"
        n_retries, retry_s = retries.get(name, (0, 0.0))
        print("| %s | %.2f | %s | %d | %d | %.2f | %s | %d/%.2f |"
              % (name, first, "%.2f" % end if end is not None else "-", count, batches, waited.get(name, 0.0), tail,
                 n_retries, retry_s))
    for elapsed, start, who, node in tests[:3]:
        print("longest: %s %.1f s on %s from %.2f s" % (node, elapsed, who, start))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    for path in sys.argv[1:]:
        report(path)


if __name__ == "__main__":
    main()
