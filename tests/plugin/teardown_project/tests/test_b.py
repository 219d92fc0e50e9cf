"""Worker 1's tests: quick, so that it runs out of work and steals."""
import pytest

from tests import state


@pytest.fixture(scope="module", autouse=True)
def module_b():
    yield from state.scope("module b")


@pytest.mark.parametrize("n", range(1, 8))
def test_b(n):
    assert state.ACTIVE == ["module b"]
