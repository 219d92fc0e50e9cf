"""A pytest plugin (``-p suites_times``) that appends to
``$SUITES_TIMES/<pid>.txt`` when each process of a run started its first
test and ended each test (wall-clock seconds), and which process the run was
started in; ``read_times`` turns them into where a parallel run's time went
outside its tests: how long until the workers ran their first test, how far
apart they ended, and how long the run went on after its last test.

The same hooks run in the workers of ``pytest -n N`` and of
``pytest --quon --quon-workers N`` (and in the process each reports to),
so both are measured alike, by one clock, without either's own logs.
One file per process, each line written with the file opened and closed
around it, as suites_outcomes.py does: a forked process inherits nothing
pending.
"""
import os
import pathlib
import time

# The process the run was started in: set once, so that processes forked
# from it keep its id and know themselves as others; xdist's workers start
# anew and are known by their worker input.
_MAIN_PID = None
_OUT = os.environ.get("SUITES_TIMES")
_started = set()


def _write(event):
    if not _OUT:
        return
    with open(os.path.join(_OUT, "%d.txt" % os.getpid()), "a") as f:
        f.write("%s %.6f\n" % (event, time.time()))


def pytest_configure(config):
    global _MAIN_PID
    if _MAIN_PID is None and not hasattr(config, "workerinput"):
        _MAIN_PID = os.getpid()
        _write("main")


def pytest_runtest_logstart(nodeid, location):
    if os.getpid() not in _started:
        _started.add(os.getpid())
        _write("first")


def pytest_runtest_logfinish(nodeid, location):
    _write("end")


def read_times(directory, started, ended):
    """What the files under ``directory`` say of a run launched at
    ``started`` and ended at ``ended`` (both ``time.time()``), in seconds
    from its launch: the first test start of the first and of the last
    worker, the tail (between the first worker's last test end and the
    last's), the workers' idle seconds at the end (summed over workers:
    what better balance could give back at most), and the time from the
    last test end to the run's end. Workers are the processes that ran
    tests other than the one the run was started in, which only reports
    them. None when no worker ran a test."""
    first, last = {}, {}
    for path in pathlib.Path(directory).glob("*.txt"):
        events = [line.split() for line in path.read_text().splitlines() if line.strip()]
        if any(e[0] == "main" for e in events):
            continue
        for event, t in events:
            if event == "first":
                first[path.stem] = float(t) - started
            elif event == "end":
                last[path.stem] = max(last.get(path.stem, 0.0), float(t) - started)
    if not first or not last:
        return None
    ends = sorted(last.values())
    return {"workers": len(first), "first_min": min(first.values()), "first_max": max(first.values()),
            "tail": ends[-1] - ends[0], "idle_end": sum(ends[-1] - e for e in ends),
            "after_last": ended - started - ends[-1]}
