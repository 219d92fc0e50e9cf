"""``pytest --quon`` when a decorator compiles a function again from its
module's source file while the module is imported (tests/plugin/
recompiled_project), as run-time type checkers do: the new code has none of
the sensor's probes, so no test is seen running it. Such a module is flagged
as running without the sensor, and every test that reaches it is selected:
an edit of the function's body, or of a module constant only it reads,
selects the tests calling it, never the tests of modules that do not reach
it. Functions whose bodies have no line to probe are no such code."""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, assert_plain_fails, recorded_shop

ONE = ("--quon-workers", "1")
CALC = "tests/test_calc.py::"
UNRELATED = "tests/test_other.py::test_triple"
TESTS = {CALC + "test_scale", CALC + "test_double", UNRELATED}


@pytest.fixture(scope="module")
def recompiled(tmp_path_factory, local_daemon, site_python):
    return recorded_shop(tmp_path_factory, site_python, local_daemon, "recompiled_project", *ONE)


def test_first_run_records_a_baseline(recompiled):
    assert_baseline_recorded(recompiled, TESTS)
    assert "was compiled again from the source" in recompiled.first.output


EDITS = [
    pytest.param("return x * RATE", "return x * RATE + 1", {CALC + "test_scale"}, id="method body"),
    pytest.param("RATE = 2", "RATE = 3", {CALC + "test_scale"}, id="constant it reads"),
    pytest.param("return x + x", "return x + x + 1", {CALC + "test_double"}, id="function body"),
]


@pytest.mark.parametrize("old,new,failing", EDITS)
def test_an_edit_of_recompiled_code_selects_its_tests(recompiled, old, new, failing):
    assert_plain_fails(recompiled, "pkg/calc.py", old, new, failing)
    assert_edit_selects(recompiled, "pkg/calc.py", old, new, failing, UNRELATED, args=ONE)
