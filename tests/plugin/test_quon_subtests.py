"""``pytest --quon`` of a test of many subtests: its worker sends its reports
ahead while it runs (python/quon/pytest_session.py, PROGRESS_CHUNK) and the
master hands them to pytest when the test ends, so the terminal, ``-rA`` and
the JUnit report are plain pytest's, the test's subtests in their order; a
retried run and a run cut short by its worker's death are not reported
twice."""
import re

import pytest

from conftest import site_pytest_version
from test_quon_runs import shop_of_files

# More subtests than two chunks; one fails in the first chunk, one after the
# last. The worker dies once in the middle of the test when the mark file
# says so (removed as it dies), after its first reports went ahead.
MANY = """\
import os
import pathlib
import unittest

MARK = pathlib.Path(__file__).resolve().parent.parent / "die-once"


class Many(unittest.TestCase):
    def test_many(self):
        for n in range(1300):
            if n == 800 and MARK.exists():
                MARK.unlink()
                os._exit(3)
            with self.subTest(n=n):
                self.assertNotIn(n, (7, 1250))

    def test_few(self):
        for n in range(3):
            with self.subTest(n=n):
                self.assertLess(n, 3)
"""
# Enough tests for the failure budget (a tenth of them) to retry the failure.
OTHERS = "".join("\n\ndef test_%d():\n    pass\n" % i for i in range(12))

MANY_ID = "tests/test_many.py::Many::test_many"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def summary(output):
    """The -rA lines of the short test summary, the headers of the failures'
    sections, and the final counts without the time."""
    out = ANSI.sub("", output)
    lines = out.split("short test summary info", 1)[1].splitlines()[1:]
    body = [ln.split(" - ")[0] for ln in lines if re.match(r"(SUB)?(PASSED|FAILED|ERROR)\b", ln)]
    counts = re.sub(r" in [0-9.]+s.*", "", next(ln for ln in reversed(lines) if " in " in ln and "passed" in ln))
    return body, re.findall(r"^_{3,} (.+?) _{3,}$", out, re.M), counts.strip("= ")


@pytest.fixture(scope="module")
def many(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "subtests-src",
                        {"tests/test_many.py": MANY, "tests/test_others.py": OTHERS})
    run.plain = run.pytest("-rA", quon=False)
    return run


@pytest.mark.parametrize("die", [False, True], ids=["whole", "worker-dies-mid-test"])
def test_reports_sent_ahead_are_reported_as_plain_pytest_does(many, die):
    if die and site_pytest_version() < (9, 0):
        pytest.skip("before pytest 9 the test's first failing subtest ends it, before its worker would die")
    mark = many.root / "die-once"
    if die:
        mark.write_text("")
    run = many.pytest("-rA", "--quon-no-baseline")
    assert not mark.exists(), run.output[-3000:]
    assert "INTERNALERROR" not in run.output, run.output[-3000:]
    assert run.returncode == many.plain.returncode == 1, run.output[-3000:]
    assert run.outcomes == many.plain.outcomes
    plain_lines, plain_headers, plain_counts = summary(many.plain.output)
    lines, headers, counts = summary(run.output)
    assert counts == plain_counts, run.output[-3000:]
    # The workers' tests end in any order; each test's reports keep theirs.
    assert sorted(lines) == sorted(plain_lines)
    assert [ln for ln in lines if MANY_ID in ln] == [ln for ln in plain_lines if MANY_ID in ln]
    failures = [h for h in headers if "test_many (n=" in h]
    assert failures == [h for h in plain_headers if "test_many (n=" in h]
    if site_pytest_version() >= (9, 0):  # before 9, the test's first failing subtest ends it
        assert counts == "2 failed, 14 passed, 1301 subtests passed", run.output[-3000:]
        assert failures == ["Many.test_many (n=7)", "Many.test_many (n=1250)"]
    # The failure is retried: its later run is named, not reported again.
    assert re.search(r"RETRIED %s - failed on attempt 2" % re.escape(MANY_ID), ANSI.sub("", run.output)), \
        run.output[-3000:]
