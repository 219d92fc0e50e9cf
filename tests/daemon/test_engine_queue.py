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


def test_a_waiting_call_waits_for_the_buffered_inserts_before_it_into_what_it_reads(web):
    # (reads of the waiting call, tables of the buffered calls queued before
    # it, of those queued after it) -> the order the calls ran in.
    cases = [
        (frozenset({"select", "jobs"}), ["spans", "logs"], [], ["query", "spans", "logs"]),
        # Buffered calls run in their order until none it may read is left.
        (frozenset({"select", "spans"}), ["spans", "logs"], [], ["spans", "query", "logs"]),
        (frozenset({"select", "logs"}), ["spans", "logs"], [], ["spans", "logs", "query"]),
        (None, ["spans"], [], ["spans", "query"]),
        # A table the insert does not name plainly: any reader waits.
        (frozenset({"select", "jobs"}), [None], [], [None, "query"]),
        (frozenset(), [None], [], ["query", None]),
        # Inserts queued after the waiting call never hold it up.
        (frozenset({"select", "spans"}), [], ["spans"], ["query", "spans"]),
        (None, ["logs"], ["spans"], ["logs", "query", "spans"]),
    ]
    for reads, before, after, order in cases:
        queue = web.EngineQueue()
        ran = []
        release, _ = hold(queue)
        calls = [queue.submit(ran.append, table, buffered=True, table=table) for table in before]
        calls.append(queue.submit(ran.append, "query", reads=reads))
        calls += [queue.submit(ran.append, table, buffered=True, table=table) for table in after]
        release.set()
        for call in calls:
            assert call.result(10) is None
        queue.close()
        assert ran == order, (reads, before, after)


def test_a_buffered_insert_is_answered_before_its_write_and_read_after_it(web, monkeypatch):
    import asyncio

    from qorl.result_store import Answer, ResultStore

    class Store:
        """Records what it ran."""
        insert_key = staticmethod(ResultStore.insert_key)
        insert_table = staticmethod(ResultStore.insert_table)
        statement_words = staticmethod(ResultStore.statement_words)
        accepted = staticmethod(ResultStore.accepted)

        def __init__(self):
            self.ran = []

        def handle(self, method, query_string, body):
            sql = dict(urllib.parse.parse_qsl(query_string.decode()))["query"]
            self.ran.append(sql)
            return Answer(200 if "bad" not in sql else 500, b"rows" if sql.startswith("SELECT") else b"", [])

        def handle_inserts(self, requests):
            return [self.handle(*r) for r in requests]

    async def request(app, query, **params):
        sent = []

        async def receive():
            return {"type": "http.request", "body": b"\x01", "more_body": False}

        async def send(msg):
            sent.append(msg)

        scope = {"type": "http", "path": "/clickhouse", "method": "POST", "headers": [(b"x-clickhouse-user", b"u")],
                 "query_string": qs(query=query, **params)}
        await app(scope, receive, send)
        return sent[0]["status"]

    buffered = dict(async_insert=1, wait_for_async_insert=0)

    async def scenario(app, store):
        release, _ = hold(app.worker)
        # Answered while the engine has written nothing.
        assert await request(app, "INSERT INTO `spans`(`id`) FORMAT RowBinary", **buffered) == 200
        assert await request(app, "INSERT INTO `bad`(`id`) FORMAT RowBinary", **buffered) == 200
        assert store.ran == []
        # A read of the table waits for the insert; a read of another table
        # goes first.
        spans = asyncio.ensure_future(request(app, "SELECT count() FROM spans"))
        jobs = asyncio.ensure_future(request(app, "SELECT count() FROM job_status"))
        # A description reads no rows: it does not wait either.
        described = asyncio.ensure_future(request(app, "DESCRIBE TABLE `spans`"))
        await asyncio.sleep(0.05)
        release.set()
        assert await jobs == 200 and await spans == 200 and await described == 200
        # Past the bound, a buffered insert is answered once written.
        monkeypatch.setattr(web.WebApp, "HELD_MAX_BYTES", 0)
        release, _ = hold(app.worker)
        late = asyncio.ensure_future(request(app, "INSERT INTO `logs`(`id`) FORMAT RowBinary", **buffered))
        await asyncio.sleep(0.05)
        assert not late.done()
        release.set()
        assert await late == 200

    store = Store()
    app = web.WebApp(store, 1, 2)
    asyncio.run(scenario(app, store))
    app.close()
    assert store.ran[:2] == ["SELECT count() FROM job_status", "DESCRIBE TABLE `spans`"]
    assert store.ran.index("INSERT INTO `spans`(`id`) FORMAT RowBinary") < store.ran.index("SELECT count() FROM spans")
    assert app._held == 0
