"""``pytest --quon`` where worker processes die: the vassal says so, with
the worker's exit status or signal, where a plain run's log shows it (not
only in debug logs); workers that die at their start, round after round, end
the run at once, as failed to run."""
import re

from shop_runs import make_shop

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# The first test to set up on a worker ends the worker's process (and only
# once: a mark next to the project).
CONFTEST = """\
import os
import pathlib

MARK = pathlib.Path(__file__).resolve().parent.parent / "worker-died"


def pytest_runtest_setup(item):
    if not MARK.exists():
        MARK.write_text(item.nodeid)
        os._exit(3)
"""


def test_a_worker_that_exits_in_a_test_is_reported_with_its_status(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("deaths-src")
    (src / "tests").mkdir()
    (src / "conftest.py").write_text(CONFTEST)
    (src / "tests" / "test_few.py").write_text("".join("\n\ndef test_%d():\n    pass\n" % i for i in range(4)))
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    res = run.pytest("--quon-no-baseline", "--quon-workers", "1", timeout=120)
    out = ANSI.sub("", res.output)
    assert (run.root.parent / "worker-died").exists(), out[-3000:]
    assert re.search(r"W quon_engine::vassal +Worker 0 exited with status 3", out), out[-3000:]


# Every worker ends its process at its first test, every time it starts.
DYING_CONFTEST = """\
import os


def pytest_runtest_setup(item):
    os._exit(3)
"""


def test_workers_that_die_at_their_start_end_the_run_at_once(tmp_path_factory, local_daemon, site_python):
    """The vassal gives its workers up after a few rounds, not after ten
    (about a minute and a half of back-off), and the run ends at once as a
    crashed pytest run does, saying why: how the last worker ended."""
    src = tmp_path_factory.mktemp("dying-src")
    (src / "tests").mkdir()
    (src / "conftest.py").write_text(DYING_CONFTEST)
    (src / "tests" / "test_few.py").write_text("".join("\n\ndef test_%d():\n    pass\n" % i for i in range(4)))
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    res = run.pytest("--quon-no-baseline", timeout=45)
    out = ANSI.sub("", res.output)
    assert res.returncode == 3, out[-3000:]
    assert re.search(r"The workers died at their start: each of the 2 workers of this node ended within \d+ms of "
                     r"its start 3 times in a row; the last one, worker [01], exited with status 3", out), out[-3000:]
    assert "All vassals disconnected" not in out, out[-3000:]
