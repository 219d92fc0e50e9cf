"""Each worker runs its tests in collection order, as every process of a
plain or a ``pytest -n`` run does: however the master splits the tests and
whatever its workers take from each other, a worker's tests are a
subsequence of the collected order.

The project (order_project) has slow tests that fail in a process that ran
a later, quick test before them (it imports their package anew), and writes
a line "<pid> <node id>" for every test: a process's lines are its order.
By test count, the quick tests of the later workers end long before the
slow ones, and those workers look for more work. With two workers the
ranges are long enough for the master to hold the last tests (the reload
and the quick ones) back in a pool that both workers take from."""
import pytest

from shop_runs import lines_by_process, make_shop


@pytest.fixture(scope="module")
def shop(tmp_path_factory, site_python, local_daemon):
    return make_shop(tmp_path_factory, site_python, local_daemon, fixture="order_project")


def test_every_worker_runs_its_tests_in_collection_order(shop):
    plain_log = shop.root.parent / "plain.log"
    plain = shop.pytest(quon=False, env={"ORDER_LOG": str(plain_log)})
    assert plain.returncode == 0, plain.output[-3000:]
    [collected] = lines_by_process(plain_log).values()
    assert len(collected) == 32
    position = {nodeid: i for i, nodeid in enumerate(collected)}
    for run, workers in enumerate((4, 4, 4, 2)):
        log = shop.root.parent / ("quon-%d.log" % run)
        res = shop.pytest("--quon-workers", str(workers), "--quon-no-baseline", env={"ORDER_LOG": str(log)})
        assert res.returncode == 0, res.output[-3000:]
        assert res.outcomes == dict.fromkeys(collected, "passed"), res.output[-3000:]
        ran = lines_by_process(log)
        assert sorted(t for tests in ran.values() for t in tests) == sorted(collected)  # each once: no retry
        for tests in ran.values():
            order = [position[t] for t in tests]
            assert order == sorted(order), tests
