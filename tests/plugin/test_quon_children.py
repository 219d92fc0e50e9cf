"""``pytest --quon`` on a project whose tests start Python children
(tests/plugin/children_project): a command (``python -c``), a program piped
to ``python -``, and children the sensor cannot follow: an interactive
interpreter (``python -i``), a command started outside the project (found
through ``PYTHONPATH``, it runs without the sensor), one that a module
fixture starts for two tests, a process the test forks and one that a
followed child forks. The followed children run under the sensor and see
what they would plainly (``sys.argv``, ``sys.orig_argv``, ``sys.path[0]``,
``__main__``, standard input, exit status, output, the traceback of an
error, no frame below the program's own for ``inspect.stack()``,
``sys._getframe`` and ``warnings.warn(..., stacklevel=2)``, what the
project's modules import); a child that cannot be followed makes the test
that started it run on every run, changed or not, since what it used of the
project is unknown (a fixture's child: every test that uses the fixture), and
so does a followed child that ends without closing its session
(``os._exit``): its coverage never arrives. A process that the test or a
followed child forks runs the code its parent had: its test runs again
whenever a file of the project changed, and not when none did.

An edit of the function the children call must select every test that it
makes fail.
"""
import importlib.util
import os
import subprocess
import sys

import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, make_shop
from test_quon_runs import shop_of_files

PROBES = sys.version_info < (3, 13)
T = "tests/test_children.py::"
UNFOLLOWED = {T + t for t in ("test_interactive_child", "test_command_started_outside_the_project",
                              "test_fixture_first", "test_fixture_second", "test_forked_child",
                              "test_command_that_forks", "test_command_that_exits_at_once")}
TESTS = {T + t for t in ("test_command", "test_script_on_stdin", "test_children_behave_as_they_would_plainly",
                         "test_imports_seen_by_a_child", "test_unrelated")} | UNFOLLOWED
# What a run with no change runs again.
RUN_AGAIN = UNFOLLOWED - {T + "test_forked_child", T + "test_command_that_forks"}


# A remote of its own: its baselines are no other project's.
REMOTE = "git@example.com:acme/children.git"


@pytest.fixture(scope="module")
def children(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="children_project", class_hooks=False,
                    remote=REMOTE)
    run.first = run.pytest()
    return run


def test_first_run_records_a_baseline(children):
    assert_baseline_recorded(children, TESTS)
    assert "INTERNALERROR" not in children.first.output


def test_outcomes_are_plain_pytest(children):
    plain = children.pytest(quon=False)
    assert plain.outcomes == children.first.outcomes, plain.output[-3000:]


def test_unfollowed_children_run_again_without_a_change(children):
    res = children.pytest("--quon-baseline", children.first.job_id, "--quon-skip-redundant")
    assert res.returncode == 0, res.output[-3000:]
    assert res.ran == (RUN_AGAIN if PROBES else TESTS), res.output[-3000:]


def test_a_forked_child_runs_its_test_again_once_a_file_of_the_project_changed(tmp_path_factory, local_daemon,
                                                                              site_python):
    # A file no test reads, written after the baseline: only what the
    # forked process may have read makes its test run.
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="children_project", class_hooks=False,
                    remote=REMOTE)
    first = run.pytest()
    assert first.returncode == 0, first.output[-3000:]
    (run.root / "NOTES.txt").write_text("read by nothing\n")
    res = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert res.returncode == 0, res.output[-3000:]
    assert res.ran == (UNFOLLOWED if PROBES else TESTS), res.output[-3000:]


def test_edit_of_what_the_children_call_selects_the_tests_that_started_them(children):
    # Every child calls greet: each test that started one fails.
    failing = {T + "test_command", T + "test_script_on_stdin"} | UNFOLLOWED
    assert_edit_selects(children, "pkg/greet.py", 'return "hello " + name', 'return "hi " + name', failing,
                        T + "test_unrelated")


def test_a_fixtures_unfollowed_child_selects_every_test_using_it(tmp_path_factory, local_daemon, site_python):
    # One worker: the second test uses the child the fixture started for the
    # first, and starts none of its own.
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="children_project", class_hooks=False,
                    remote=REMOTE)
    first = run.pytest("--quon-workers", "1")
    assert first.returncode == 0, first.output[-3000:]
    res = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant", "--quon-workers", "1")
    assert res.ran == (RUN_AGAIN if PROBES else TESTS), res.output[-3000:]


# A followed child whose daemon thread imports modules of the project that
# block a moment (as one reading a file or a socket does) while the main
# thread exits: the
# thread wakes while the interpreter ends, and the interpreter ends it from
# within the sensor's loader. It must end as it would plainly, exit status
# and standard error alike (it crashed in about half the runs).
ENDING_CHILD = """\
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "mods"))


def keep_importing():
    for i in range(1000):
        __import__("blocking_%d" % i)


threading.Thread(target=keep_importing, daemon=True).start()
# Garbage in cycles: the interpreter's last collection takes a while.
junk = []
for i in range(300000):
    a = []
    a.append(a)
    junk.append(a)
time.sleep(0.05)
sys.exit(3)
"""
ENDING_TEST = """\
import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize("n", range(8))
def test_child_ends_as_it_would_plainly(n):
    child = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "child.py")
    r = subprocess.run([sys.executable, child], capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (3, "")
"""


@pytest.mark.skipif(not PROBES, reason="no probes: children run without the sensor")
def test_a_childs_daemon_thread_importing_while_the_interpreter_ends(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "ending-child-src",
                        {"child.py": ENDING_CHILD, "tests/test_ending.py": ENDING_TEST,
                         **{"mods/blocking_%d.py" % i: "import time\ntime.sleep(0.001)\n" for i in range(1000)}})
    res = run.pytest("--quon-workers", "2")
    assert res.returncode == 0, res.output[-3000:]
    assert set(res.outcomes.values()) == {"passed"} and len(res.outcomes) == 8, res.output[-3000:]


def test_a_pytest_child_that_imported_quon_first_warns_of_nothing(tmp_path):
    """A followed child imports quon before anything else (the sensor's
    start-up, from the install's .pth); when the child is pytest itself (a
    plugin's tests, through pytester), pytest marks every installed
    plugin's package for rewriting and warns of one already imported
    ("Module already imported so cannot be rewritten; quon"), which plain
    pytest's child never shows and which fails a test counting warnings."""
    (tmp_path / "test_one.py").write_text("def test_one():\n    pass\n")
    # quon as an install lists it: its files and its pytest plugin.
    info = tmp_path / "site" / "quon_as_installed-0.1.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: quon-as-installed\nVersion: 0.1\n")
    (info / "RECORD").write_text("quon/__init__.py,,\n")
    (info / "entry_points.txt").write_text("[pytest11]\nquon_as_installed = quon\n")
    spec = importlib.util.find_spec("quon")
    assert spec is not None and spec.origin is not None
    (tmp_path / "site" / "quon").symlink_to(os.path.dirname(spec.origin))
    code = "import quon, sys, pytest; sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', sys.argv[1]]))"
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(tmp_path / "site"), os.environ.get("PYTHONPATH")) if p)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "test_one.py")], capture_output=True, text=True,
                       cwd=tmp_path, env=env, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "already imported" not in r.stdout, r.stdout[-3000:]
    assert "1 passed" in r.stdout and "warning" not in r.stdout, r.stdout[-3000:]
