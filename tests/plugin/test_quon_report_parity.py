"""``pytest --quon`` shows what plain pytest shows of the same tests: the
failures' sections, the ``-rA`` passes with their captured output, the short
summary, the counts, the exit status and the JUnit report (captured output
included), whatever worker ran each test:

- a subtest's parameters as the test gave them (``n=2``, not ``n='2'``), for
  unittest's ``subTest`` and pytest's ``subtests`` fixture;
- a test whose ``subtests`` failed fails itself ("contains 1 failed
  subtest"), and counts so;
- what pytest's terminal writes for a unittest subtest goes, as in a plain
  run, into the test's captured output and not to the terminal (the
  subtest's progress letter, or its ``-v`` line);
- each test's captured output is its own when workers run tests side by
  side (they capture into files of their own);
- the collection's line ("collected 14 items / 1 deselected / 13
  selected") and the deselected tests in the counts;
- a Python child a test starts writes nothing of the sensor's on its
  standard error;
- the warnings of the collection come after those of the configuration,
  which pytest checks as the collection ends;
- a plugin reading the terminal's stats finds objects there, the deselected
  tests' too.
"""
import re
import xml.etree.ElementTree as ET

import pytest

from conftest import site_pytest_version
from test_quon_runs import shop_of_files

UNIT = """\
import sys
import unittest


class Unit(unittest.TestCase):
    def test_subtests(self):
        for n in range(4):
            with self.subTest(n=n, name="x%d" % n):
                print("sub out", n)
                sys.stderr.write("sub err %d\\n" % n)
                self.assertNotEqual(n, 2)

    def test_message(self):
        with self.subTest("the message", obj=[1, "a"]):
            self.assertEqual(2, 3)
        with self.subTest("passing"):
            pass

    def test_silent(self):
        with self.subTest(k=1):
            self.skipTest("not today")
"""
SUB = """\
def test_fixture(subtests):
    print("outer output")
    for i in range(3):
        with subtests.test(msg="adding", i=i, s="\\u00e9"):
            print("inside", i)
            assert i != 1


def test_all_pass(subtests):
    print("all pass")
    for i in range(2):
        with subtests.test(i=i):
            assert i < 2
"""
# Tests that print in each phase and overlap in time on the workers.
OUT = """\
import time

import pytest


@pytest.fixture
def phases(request):
    print("setup of", request.node.name)
    yield
    print("teardown of", request.node.name)


class TestWithInit:
    # Not collected: a collection warning.
    def __init__(self):
        pass

    def test_never(self):
        pass


@pytest.mark.parametrize("n", range(8))
def test_out(phases, n):
    print("call of", n)
    time.sleep(0.1)
    print("call again of", n)
    assert n != 5
"""
# A Python child's standard error is the program's own: nothing of the
# sensor that follows it (in a virtual environment, whose .pth hooks site
# runs twice).
CHILD = """\
import subprocess
import sys


def test_child_says_nothing_on_stderr():
    run = subprocess.run([sys.executable, "-c", "import json"], capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
"""
# A plugin that reads every entry of the terminal's stats as pytest leaves
# them (reports, and the deselected items), as property-based testing's does.
CONFTEST = """\
def pytest_terminal_summary(terminalreporter):
    for entries in terminalreporter.stats.values():
        for entry in entries:
            entry.__dict__.get("statistics")
"""
FILES = {"tests/test_unit.py": UNIT, "tests/test_sub.py": SUB, "tests/test_out.py": OUT, "tests/test_child.py": CHILD,
         "tests/conftest.py": CONFTEST,
         # An option pytest does not know: a warning of the configuration.
         "pytest.ini": "[pytest]\nno_such_option = 1\n"}
ANSI = re.compile(r"\x1b\[[0-9;]*m")
ADDRESS = re.compile(r"0x[0-9a-f]+")


def sections(output):
    """What a user reads of a run, each part in an order of its own (the
    workers' tests end in any order): header -> body of the failures' and the
    passes' sections, the short summary's lines, the per-test lines of
    ``-v``, and the counts without the time."""
    out = ADDRESS.sub("0x?", ANSI.sub("", output))
    out, _, summary = out.partition("short test summary info")
    progress, _, reports = out.partition("\n=")
    parts = re.split(r"^_{3,} (.+?) _{3,}$", "=" + reports, flags=re.M)
    bodies = {}
    for header, body in zip(parts[1::2], parts[2::2]):
        # Up to the next part of the report: a title, the JUnit file's line,
        # quon's lines on failures it ran again.
        body = re.split(r"^(?:=+ .* =+|-+ generated xml file: .*|quon: .*)$", body, flags=re.M)[0]
        bodies.setdefault(header, []).append(re.sub(r"\n=+ *$", "", body).strip("\n"))
    lines = summary.splitlines()[1:]
    counts = re.sub(r" in [0-9.]+s.*", "", lines[-1]).strip("= ")
    # The warnings summary, in its order (here of the collection and the
    # configuration only: the same in any run).
    warned = out.partition(" warnings summary ")[2].partition("-- Docs:")[0]
    per_test = sorted(ln.rsplit("[", 1)[0].rstrip() for ln in progress.splitlines()
                      if ln.startswith(("tests/", "collect")))
    return {k: sorted(v) for k, v in bodies.items()}, sorted(lines[:-1]), per_test, counts, warned


def junit(path):
    """Test case -> what the JUnit report says of it (its outcome elements
    and captured output)."""
    cases = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        key = case.get("classname") + "::" + case.get("name")
        cases[key] = sorted((c.tag, c.get("message"), ADDRESS.sub("0x?", c.text or "")) for c in case)
    return cases


@pytest.fixture(scope="module")
def shop(tmp_path_factory, local_daemon, site_python):
    return shop_of_files(tmp_path_factory, site_python, local_daemon, "report-parity-src", FILES)


@pytest.mark.parametrize("args, workers", [
    (("-rA",), 3),
    (("-rA", "-v", "-k", "not test_silent"), 1),
], ids=["rA-3-workers", "rA-verbose-1-worker"])
def test_what_a_run_shows_is_plain_pytests(shop, args, workers):
    args = (*args, "-o", "junit_logging=all")
    plain = shop.pytest(*args, quon=False)
    plain_xml = shop.root.parent / ("run%d.xml" % shop.count)
    run = shop.pytest(*args, "--quon-no-baseline", "--quon-no-capture", "--quon-workers", str(workers))
    run_xml = shop.root.parent / ("run%d.xml" % shop.count)
    assert "INTERNALERROR" not in run.output, run.output[-3000:]
    assert run.returncode == plain.returncode == 1, run.output[-3000:]
    assert run.outcomes == plain.outcomes
    bodies, summary, per_test, counts, warned = sections(run.stdout)
    plain_bodies, plain_summary, plain_per_test, plain_counts, plain_warned = sections(plain.stdout)
    assert warned == plain_warned, run.stdout[-5000:]
    assert "no_such_option" in warned and "TestWithInit" in warned
    assert counts == plain_counts, run.stdout[-3000:]
    assert summary == plain_summary, run.stdout[-3000:]
    assert per_test == plain_per_test, run.stdout[-5000:]
    assert bodies == plain_bodies, run.stdout[-5000:]
    assert junit(run_xml) == junit(plain_xml)
    # What the cases above stand for, in plain pytest's own words.
    # (The runs are -q: -v brings them to pytest's default verbosity.)
    assert [ln for ln in per_test if ln.startswith("collect")] == (
        ["collected 14 items / 1 deselected / 13 selected"] if "-v" in args else [])
    if site_pytest_version() < (9, 0):  # no subtests fixture, no report of each subtest
        return
    assert "test_fixture [adding] (i=1, s='\u00e9')" in bodies, sorted(bodies)
    assert "Unit.test_subtests (n=2, name='x2')" in bodies, sorted(bodies)
    assert "contains 1 failed subtest" in bodies["test_fixture"][0]
    assert "sub out 2\n" in bodies["Unit.test_subtests"][0]
    for n in (0, 7):
        body = bodies["test_out[%d]" % n][0]
        assert re.findall(r"(?:setup|call|call again|teardown) of \S+", body) == [
            "setup of test_out[%d]" % n, "call of %d" % n, "call again of %d" % n, "teardown of test_out[%d]" % n]


# Errors raised through pytest's fixture machinery: a fixture of a conftest
# and one of the test module failing their set-up (one of them asked for
# inside the test), a failing teardown, a failing test.
TB_CONFTEST = """\
import pytest


@pytest.fixture
def broken_here():
    raise LookupError("no such thing")
"""
TB_TESTS = """\
import pytest


@pytest.fixture
def inner():
    return {}["missing"]


@pytest.fixture
def outer(inner):
    return inner


@pytest.fixture
def torn():
    yield 1
    raise RuntimeError("torn down")


def test_setup_in_conftest(broken_here):
    pass


def test_setup_nested(outer):
    pass


def test_setup_asked_in_call(request):
    request.getfixturevalue("broken_here")


def test_teardown(torn):
    pass


def test_call():
    assert [1, 2] == [1, 3]
"""


# A unittest test holding a capfd fixture: what the terminal writes for its
# subtests goes where the fixture captures, as the test's own output does.
CAPFD = """\
import unittest

import pytest


class Unit(unittest.TestCase):
    @pytest.fixture(autouse=True)
    def _fd(self, capfd):
        self.capfd = capfd

    def test_reads(self):
        print("before")
        for n in range(3):
            with self.subTest(n=n):
                pass
        print("read:", repr(self.capfd.readouterr().out))

    def test_unread(self):
        print("before")
        for n in range(3):
            with self.subTest(n=n):
                print("in", n)
        print("after")
"""


@pytest.fixture(scope="module")
def tb_shop(tmp_path_factory, local_daemon, site_python):
    return shop_of_files(tmp_path_factory, site_python, local_daemon, "report-tb-src",
                         {"tests/conftest.py": TB_CONFTEST, "tests/test_tb.py": TB_TESTS,
                          "tests/test_capfd.py": CAPFD})


# The runs are -q: -vv brings them to -v.
@pytest.mark.parametrize("verbose", ["-q", "-vv"])
def test_a_capfd_fixture_takes_the_terminals_writes_for_unittest_subtests(tb_shop, verbose):
    """The test reads them from the fixture, or they are in its captured
    output; the terminal shows nothing of them."""
    args = ("-rA", verbose, "tests/test_capfd.py")
    plain = tb_shop.pytest(*args, quon=False)
    run = tb_shop.pytest(*args, "--quon-no-baseline", "--quon-no-capture", "--quon-workers", "1")
    assert run.returncode == plain.returncode == 0, run.output[-3000:]

    def shown(out):
        out = re.sub(r"run[0-9]+\.xml", "run.xml", ADDRESS.sub("0x?", ANSI.sub("", out)))
        return re.sub(r" in [0-9.]+s\b", "", out)

    assert shown(run.stdout) == shown(plain.stdout)
    assert "read: 'before\\n" in run.stdout and "in 0\n" in run.stdout


@pytest.mark.parametrize("style", ["native", "long"])
def test_tracebacks_hold_the_programs_frames_only(tb_shop, style):
    """The frames a failure shows are those of a plain run: none of the
    sensor's, nor of the plugin framework running the sensor's hooks."""
    plain = tb_shop.pytest("--tb=" + style, quon=False)
    run = tb_shop.pytest("--tb=" + style, "--quon-no-baseline", "--quon-no-capture", "--quon-workers", "1")
    assert run.returncode == plain.returncode == 1, run.output[-3000:]
    bodies, summary = sections(run.stdout)[:2]
    plain_bodies, plain_summary = sections(plain.stdout)[:2]
    assert summary == plain_summary, run.stdout[-3000:]
    assert sorted(bodies) == sorted(plain_bodies) == sorted([
        "ERROR at setup of test_setup_in_conftest", "ERROR at setup of test_setup_nested",
        "test_setup_asked_in_call", "ERROR at teardown of test_teardown", "test_call"]), run.stdout[-3000:]
    for name, body in bodies.items():
        assert body == plain_bodies[name] or name == "test_setup_asked_in_call", name
    # The long form shows the arguments of each frame, among them the plugin
    # framework's list of the hook's implementations, which holds the
    # sensor's (it is one): in that line only.
    asked, plain_asked = (b["test_setup_asked_in_call"][0].splitlines() for b in (bodies, plain_bodies))
    assert [ln for ln in asked if not ln.startswith("methods = [")] == [
        ln for ln in plain_asked if not ln.startswith("methods = [")]
    assert "/quon/" not in "".join(b[0] for b in bodies.values())


# A module fixture that the run's last test holds: its worker tears it down
# when it closes, after the test was reported. Its teardown prints, logs and,
# when LATE_FAILS is set, fails.
LATE = """\
import logging
import os

import pytest

log = logging.getLogger("late")


@pytest.fixture(scope="module")
def resource():
    log.warning("resource opened")
    yield 1
    print("closing resource")
    log.warning("resource closed")
    if os.environ.get("LATE_FAILS"):
        raise RuntimeError("cannot close")


def test_holds(resource):
    print("holding")
    assert resource == 1
"""


@pytest.mark.parametrize("fails", [False, True], ids=["passes", "fails"])
@pytest.mark.parametrize("workers", [1, 2])
def test_a_late_teardown_is_reported_as_plain_pytest_reports_the_tests_teardown(tmp_path_factory, local_daemon,
                                                                                  site_python, fails, workers):
    """What it printed and logged is in the test's teardown report (``-rA``)
    and in its one JUnit test case, with its error when it fails."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "late-src", {"tests/test_late.py": LATE})
    env = {"LATE_FAILS": "1"} if fails else {}
    args = ("-rA", "-o", "junit_logging=all", "-o", "log_level=INFO")
    plain = run.pytest(*args, quon=False, env=env)
    plain_xml = run.root.parent / ("run%d.xml" % run.count)
    res = run.pytest(*args, "--quon-no-baseline", "--quon-no-capture", "--quon-workers", str(workers), env=env)
    res_xml = run.root.parent / ("run%d.xml" % run.count)
    assert res.returncode == plain.returncode == (1 if fails else 0), res.output[-3000:]
    bodies, summary, _, counts, _ = sections(res.stdout)
    assert (bodies, summary, counts) == sections(plain.stdout)[:2] + sections(plain.stdout)[3:4], res.stdout[-3000:]
    torn = bodies["ERROR at teardown of test_holds" if fails else "test_holds"][0]
    assert "resource closed" in torn and "closing resource" in torn and ("cannot close" in torn) == fails
    assert len(list(ET.parse(res_xml).getroot().iter("testcase"))) == 1
    assert junit(res_xml) == junit(plain_xml)


# Live logging: a record logged at import (the collection), in a test's
# set-up, call and teardown, a failing test's, and one under the level.
LIVE = """\
import logging

import pytest

log = logging.getLogger("shop")
log.info("module imported")


@pytest.fixture
def tidy():
    log.info("tidy set up")
    yield
    log.warning("tidy torn down")


def test_passes():
    log.info("passing along")
    log.debug("not shown")


def test_fails():
    log.warning("about to fail")
    assert 1 == 2


def test_tears(tidy):
    log.info("in the test")


def test_quiet():
    pass
"""


LIVE_CONFTEST = """\
import logging


def pytest_sessionstart(session):
    logging.getLogger("shop").info("session starts")


def pytest_sessionfinish(session):
    logging.getLogger("shop").info("session ends")
"""


def live_parts(output):
    """The run's output without colours, times and progress percentages:
    before the first test; each test's lines, from its own line to the
    next test's (the workers' tests end in any order); after the last."""
    # pytest writes the title of the session's end right after the last
    # test's outcome when that test logged (on a line of its own when not):
    # which test the workers end with varies.
    out = re.sub(r"(\[ *\d+%\])(-+ live log sessionfinish)", r"\1\n\2", ANSI.sub("", output))
    out = re.sub(r" +\[ *\d+%\]$", "", out, flags=re.M)
    out = re.sub(r" in [0-9.]+s( \(.*\))? =", " =", re.sub(r"run\d+\.xml", "run.xml", out))
    head, *tests = re.split(r"^(?=tests/\S+::)", out, flags=re.M)
    tail = ""
    if tests:
        tests[-1], tail = re.split(r"^(?==+ |-+ live log sessionfinish)", tests[-1], maxsplit=1, flags=re.M)
    # The blank line before the summary ends the last one.
    return head, sorted(test.rstrip("\n") for test in tests), tail


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("project", ["phases", "late-teardown-error"])
def test_live_logs_show_where_plain_pytest_shows_them(tmp_path_factory, local_daemon, site_python, project, workers):
    """``-o log_cli=true``: each phase's records under its title, in the
    test's lines, the teardown's after its outcome; those of the
    collection, the session's start and end in theirs. A module fixture
    that the worker tears down after the test's run (no test of its module
    follows there) logs after the test's outcome, before its error."""
    phases = project == "phases"
    files = {"tests/test_live.py": LIVE, "conftest.py": LIVE_CONFTEST} if phases else {"tests/test_late.py": LATE}
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "live-src", files)
    args = ("-o", "log_cli=true", "--log-cli-level=INFO")
    env = {} if phases else {"LATE_FAILS": "1"}
    plain = run.pytest(*args, quon=False, env=env)
    res = run.pytest(*args, "--quon-no-baseline", "--quon-no-capture", "--quon-workers", str(workers), env=env)
    assert res.returncode == plain.returncode == 1, res.output[-3000:]
    head, tests, tail = live_parts(res.stdout)
    assert (head, tests, tail) == live_parts(plain.stdout), res.stdout
    if not phases:
        assert re.findall(r"live log (\w+)|(resource \w+|PASSED|ERROR)", "\n".join(tests)) == [
            ("setup", ""), ("", "resource opened"), ("", "PASSED"), ("teardown", ""), ("", "resource closed"),
            ("", "ERROR")]
        return
    for title, record in [("collection", "module imported"), ("sessionstart", "session starts"),
                          ("sessionfinish", "session ends")]:
        assert re.search(r"live log %s -+\n.*%s" % (title, record), plain.stdout), plain.stdout
    tears = next(t for t in tests if "::test_tears" in t)
    assert re.findall(r"live log (\w+)|(tidy set up|in the test|PASSED|tidy torn down)", tears) == [
        ("setup", ""), ("", "tidy set up"), ("call", ""), ("", "in the test"), ("", "PASSED"),
        ("teardown", ""), ("", "tidy torn down")]
    assert "not shown" not in res.stdout
