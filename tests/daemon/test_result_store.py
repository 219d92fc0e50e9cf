"""The result store's answers to table descriptions: held in memory between
requests (every client process describes the tables it inserts into), never
past a statement that may change a table."""
import sys
import urllib.parse

from conftest import QORL_SRC


def describe(daemon, table, query=""):
    return daemon.get("/clickhouse?%squery=%s" % (query, urllib.parse.quote("DESCRIBE TABLE " + table)))


def test_descriptions_follow_every_change_of_a_table(shared_daemon):
    shared_daemon.sql("CREATE TABLE layout (a UInt8) ENGINE = MergeTree ORDER BY a")
    before = describe(shared_daemon, "layout")
    assert before.startswith(b"a\tUInt8")
    # Reads, inserts and descriptions keep it; a change of the table, alone
    # or after another statement in one text, is seen at once.
    shared_daemon.sql("INSERT INTO layout VALUES (1)")
    shared_daemon.sql("SELECT count() FROM layout")
    assert describe(shared_daemon, "layout") == before
    shared_daemon.sql("ALTER TABLE layout ADD COLUMN b String")
    added = describe(shared_daemon, "layout")
    assert b"b\tString" in added
    shared_daemon.sql("SELECT 1; ALTER TABLE layout ADD COLUMN c String")
    assert b"c\tString" in describe(shared_daemon, "layout")
    # Another database, other settings: other descriptions.
    shared_daemon.sql("CREATE DATABASE IF NOT EXISTS other")
    shared_daemon.sql("CREATE TABLE other.layout (z UInt8) ENGINE = MergeTree ORDER BY z")
    assert describe(shared_daemon, "layout", "database=other&").startswith(b"z\tUInt8")
    shared_daemon.sql("CREATE TABLE nested_layout (m Map(String, String)) ENGINE = MergeTree ORDER BY tuple()")
    plain = describe(shared_daemon, "nested_layout", "describe_include_subcolumns=0&")
    sub = describe(shared_daemon, "nested_layout", "describe_include_subcolumns=1&")
    assert plain != sub and b"m.keys" in sub and b"m.keys" not in plain
    shared_daemon.sql("DROP TABLE layout")
    assert describe(shared_daemon, "other.layout").startswith(b"z\tUInt8")


def test_a_described_table_is_asked_of_the_engine_once(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(QORL_SRC))
    from qorl.result_store import ResultStore

    store = ResultStore(tmp_path / "db")
    asked = []
    run = store._run
    monkeypatch.setattr(store, "_run", lambda sql, *a, **k: asked.append(sql) or run(sql, *a, **k))
    q = "default_format=TSV&describe_include_subcolumns=0&query=" + urllib.parse.quote("DESCRIBE TABLE spans")
    first = store.handle("POST", q.encode(), b"")
    assert first.status == 200 and first.body.startswith(b"resource_id\tUUID")
    engine_calls = len(asked)
    # Each client process labels its requests with its own log_comment.
    for pid in (1, 2, 3):
        assert store.handle("POST", ("log_comment=pid%%3D%d&" % pid + q).encode(), b"").body == first.body
    assert len(asked) == engine_calls
    store.handle("POST", b"query=" + urllib.parse.quote("TRUNCATE TABLE logs").encode(), b"")
    assert store.handle("POST", q.encode(), b"").body == first.body
    assert asked[-1] == "DESCRIBE TABLE spans"
    store.close()
    sys.modules.pop("qorl.result_store", None)
