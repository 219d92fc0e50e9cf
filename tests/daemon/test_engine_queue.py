"""The daemon's queue in front of the result store's engine: calls whose
caller waits go before the buffered inserts waiting with them."""
import threading
import urllib.parse

import pytest

from conftest import QORL_SRC


@pytest.fixture
def web(monkeypatch):
    monkeypatch.syspath_prepend(str(QORL_SRC))
    from qorl import web

    return web


def qs(**params):
    return urllib.parse.urlencode(params).encode()


def test_only_inserts_their_client_lets_the_server_buffer_wait_behind(web):
    cases = [
        (qs(async_insert=1, wait_for_async_insert=0, query="INSERT INTO `spans`(`id`) FORMAT RowBinary"), True),
        (qs(async_insert=1, wait_for_async_insert=0, query="  insert into logs FORMAT TSV"), True),
        # The job's row: its client waits for the write.
        (qs(async_insert=1, wait_for_async_insert=1, query="INSERT INTO `job_status`(`id`) FORMAT RowBinary"), False),
        (qs(async_insert=0, wait_for_async_insert=0, query="INSERT INTO spans FORMAT TSV"), False),
        (qs(async_insert=1, wait_for_async_insert=0, query="SELECT 1"), False),
        # A statement in the body (the job's INSERT ... SELECT).
        (qs(async_insert=1, wait_for_async_insert=0), False),
    ]
    for query_string, buffered in cases:
        assert web.buffered_insert(query_string) is buffered, query_string


def hold(queue):
    """Holds the queue's thread in a call until the returned event is set;
    the call's future answers "held"."""
    started, release = threading.Event(), threading.Event()

    def held():
        started.set()
        release.wait(10)
        return "held"

    call = queue.submit(held, buffered=True)
    assert started.wait(10)
    return release, call


def test_waiting_calls_run_before_waiting_buffered_inserts_each_in_order(web):
    queue = web.EngineQueue()
    ran = []
    release, first = hold(queue)
    calls = [queue.submit(ran.append, name, buffered=name.startswith("insert"))
             for name in ("insert 1", "query 1", "insert 2", "query 2")]
    release.set()
    assert first.result(10) == "held"
    for c in calls:
        assert c.result(10) is None
    assert ran == ["query 1", "query 2", "insert 1", "insert 2"]

    def fail():
        raise ValueError("refused")

    with pytest.raises(ValueError, match="refused"):
        queue.submit(fail).result(10)
    # Closing runs what waits, then refuses more.
    last = queue.submit(ran.append, "last", buffered=True)
    queue.close()
    assert last.done() and ran[-1] == "last"
    with pytest.raises(RuntimeError):
        queue.submit(ran.append, "late")


def test_buffered_calls_with_one_key_waiting_together_run_as_one(web):
    queue = web.EngineQueue()
    ran = []

    def run_all(calls):
        ran.append(("together", [name for (name,) in calls]))
        return ["answer " + name for (name,) in calls]

    def alone(name):
        ran.append(("alone", name))
        return "answer " + name

    release, _ = hold(queue)
    calls = {name: queue.submit(alone, name, buffered=key is not False,
                                batch=None if key is False else (key, run_all))
             for name, key in (("a1", "a"), ("b1", "b"), ("a2", "a"), ("query", False), ("n1", None),
                               ("a3", "a"), ("n2", None))}
    release.set()
    for name, call in calls.items():
        assert call.result(10) == "answer " + name
    # The waiting call first; then each buffered call in its order, those of
    # a key with the ones waiting behind it; a call without a key alone.
    assert ran == [("alone", "query"), ("together", ["a1", "a2", "a3"]), ("alone", "b1"), ("alone", "n1"),
                   ("alone", "n2")]

    def fail(calls):
        raise ValueError("refused")

    release, _ = hold(queue)
    failing = [queue.submit(alone, name, buffered=True, batch=("f", fail)) for name in ("f1", "f2")]
    release.set()
    for call in failing:
        with pytest.raises(ValueError, match="refused"):
            call.result(10)
    queue.close()
