"""Worker 1's tests: the first waits until test_a1 has run for a while, then
all end at once, so that the worker runs out of work and steals: test_a1
has overrun by more than the planned time of everything queued behind it,
so the idle worker takes all of that, test_a2 included."""
import pytest

from tests import state


@pytest.fixture(scope="module", autouse=True)
def module_b():
    yield from state.scope("module b")


@pytest.mark.parametrize("n", range(1, 8))
def test_b(n):
    assert state.ACTIVE == ["module b"]
    if n == 1:
        state.wait_for(lambda: state.age("a1") > 12, timeout=30)
