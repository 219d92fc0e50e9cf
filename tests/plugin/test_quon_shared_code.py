"""Code objects the compiler does not make one for one with the source's
functions: two identical lambdas on one line share one code object (3.10
and 3.12 merge equal constants), and a generic class or function of 3.12
(``class Box[T]:``) runs its body inside a code object of its type
parameters. A module whose code objects cannot be matched with its source's
functions runs without probes, and every test reaching it runs: a probe
naming another function than the one it is in would let an edit of the
function skip the tests that call it."""
import sys

import pytest

from test_quon_runs import shop_of_files

PROBES = sys.version_info < (3, 13)

MERGED = """\
def make(**kw):
    return kw


GEN = make(a=lambda x: '', b=lambda x: x + '_b', c=lambda x: '')


def compute():
    return 1


def other():
    return 2
"""

GENERIC = """\
class Box[T]:
    def __init__(self, item: T) -> None:
        self.item = item

    def get(self) -> T:
        return self.item


def compute():
    return 1


def other():
    return 2
"""

TESTS = """\
from app import mod


def test_compute():
    assert mod.compute() == 1


def test_other():
    assert mod.other() == 2
"""

MERGED_TESTS = TESTS + """

def test_third_lambda():
    assert mod.GEN['c']('x') == ''
"""

GENERIC_TESTS = TESTS + """

def test_box():
    assert mod.Box(3).get() == 3
"""

ROWS = [
    pytest.param(MERGED, MERGED_TESTS, "return 1", "return 5", "tests/test_mod.py::test_compute",
                 id="identical lambdas on one line, a function after them"),
    pytest.param(MERGED, MERGED_TESTS, "c=lambda x: ''", "c=lambda x: x", "tests/test_mod.py::test_third_lambda",
                 id="identical lambdas on one line, the second one"),
    pytest.param(GENERIC, GENERIC_TESTS, "return self.item", "return None", "tests/test_mod.py::test_box",
                 marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="type parameter syntax: 3.12"),
                 id="a method of a generic class"),
]


@pytest.mark.skipif(not PROBES, reason="no probes before a change selects by them")
@pytest.mark.parametrize("source, tests, old, new, failing", ROWS)
def test_an_edit_runs_the_tests_that_call_what_it_changed(tmp_path_factory, local_daemon, site_python, source, tests,
                                                          old, new, failing):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "shared-code-src", {
        "app/__init__.py": "",
        "app/mod.py": source,
        "tests/test_mod.py": tests,
    })
    first = run.pytest("--quon-no-baseline")
    assert first.returncode == 0, first.output[-3000:]
    assert "INTERNALERROR" not in first.output
    edited = run.pytest_edited("app/mod.py", old, new, "--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert edited.outcomes.get(failing) == "failed", edited.output[-3000:]
    assert edited.returncode == 1, edited.output[-3000:]
