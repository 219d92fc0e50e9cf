"""Worker 2's tests. After two quick ones, one blocks until the others
have run on the worker of test_a1, which steals them once its own queue was
stolen: they must find module a and class TestSlow torn down there, before
their own module and class are set up."""
import os

import pytest

from tests import state


def ran_on_a1s_worker():
    return state.read("a1") is not None and state.read("c." + state.read("a1")) is not None


@pytest.fixture(scope="module", autouse=True)
def module_c():
    yield from state.scope("module c")


class TestC:
    @pytest.fixture(scope="class", autouse=True)
    def class_c(self):
        yield from state.scope("class TestC")

    @pytest.mark.parametrize("n", range(2))
    def test_a_quick(self, n):
        pass

    def test_b_block(self):
        state.wait_for(ran_on_a1s_worker, timeout=20)

    # Eight tests in all, so that the plan's last range, planned longest,
    # is this module's. Worker 0, when it steals, robs test_a1's worker
    # though it may find more left here: test_a.py's tests come first.
    @pytest.mark.parametrize("n", range(1, 6))
    def test_c(self, n):
        assert state.ACTIVE == ["module c", "class TestC"]
        state.mark("c.%d" % os.getpid(), ",".join(state.TORN_DOWN))
