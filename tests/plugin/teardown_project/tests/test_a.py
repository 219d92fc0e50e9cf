"""Worker 1's tests. test_a1 runs until the master has stolen the rest of
this class from its worker (test_a2 starts in another process), so that the
worker ran test_a1 told that test_a2 comes next. Once idle, that worker
may take some of the class's later tests back (they come after its own);
each test marks itself as the last of the class its process ran."""
import os

import pytest

from tests import state


@pytest.fixture(scope="module", autouse=True)
def module_a():
    yield from state.scope("module a")


class TestSlow:
    @pytest.fixture(scope="class", autouse=True)
    def class_slow(self):
        yield from state.scope("class TestSlow")

    @pytest.fixture(autouse=True)
    def last_of_class(self, request):
        state.mark("last.%d" % os.getpid(), request.node.name)

    def test_a1(self):
        state.mark("a1")
        stolen = state.wait_for(lambda: state.read("a2") not in (None, str(os.getpid())))
        state.mark("a1.done", "stolen" if stolen else "not stolen")

    def test_a2(self):
        state.mark("a2")
        assert state.ACTIVE == ["module a", "class TestSlow"]

    @pytest.mark.parametrize("n", range(3, 8))
    def test_a(self, n):
        assert state.ACTIVE == ["module a", "class TestSlow"]
        if state.read("a2") == str(os.getpid()):
            # Stolen with test_a2: this worker stays busy, so that test_a1's
            # worker, idle now, is the one to take worker 2's tests.
            state.wait_for(lambda: state.read("c." + state.read("a1")) is not None, timeout=20)
