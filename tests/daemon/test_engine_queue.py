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


def test_waiting_calls_run_before_waiting_buffered_inserts_each_in_order(web):
    queue = web.EngineQueue()
    ran = []
    started, release = threading.Event(), threading.Event()

    def hold():
        started.set()
        release.wait(10)
        return "held"

    first = queue.submit(hold, buffered=True)
    assert started.wait(10)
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
