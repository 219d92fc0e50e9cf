"""Worker 0's tests, collected first (a worker takes from another only tests
collected after its own, so the thief's tests come before test_a1's): the
first waits until test_a1 has run for a while, then all end at once, so
that the worker runs out of work and steals: test_a1 has overrun by more
than the planned time of everything queued behind it, so the idle worker
takes all of that, test_a2 included. Six tests, seven in test_a.py and
eight in test_c.py: the plan of a run gives the later ranges more."""
import pytest

from tests import state


@pytest.fixture(scope="module", autouse=True)
def module_b():
    yield from state.scope("module b")


@pytest.mark.parametrize("n", range(1, 7))
def test_b(n):
    assert state.ACTIVE == ["module b"]
    if n == 1:
        state.wait_for(lambda: state.age("a1") > 12, timeout=30)
