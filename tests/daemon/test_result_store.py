"""The result store's answers to table descriptions: held in memory between
requests (every client process describes the tables it inserts into), never
past a statement that may change a table; and inserts of several requests
written by one engine insert."""
import sys
import urllib.parse

import pytest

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


def varint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def text(s):
    return varint(len(s)) + s.encode()


def rows_body(columns, rows):
    """RowBinaryWithNamesAndTypes of (name, type) columns, UInt8 and String
    values."""
    out = varint(len(columns)) + b"".join(text(n) for n, _ in columns) + b"".join(text(t) for _, t in columns)
    for row in rows:
        out += b"".join(bytes([v]) if t == "UInt8" else text(v) for v, (_, t) in zip(row, columns))
    return out


def insert_qs(pid, fmt="RowBinaryWithNamesAndTypes", columns="(`a`,`s`)", **extra):
    params = dict(async_insert=1, wait_for_async_insert=0, log_comment="pid=%d" % pid, **extra)
    params["query"] = "INSERT INTO `joined`%s FORMAT %s" % (columns, fmt)
    return urllib.parse.urlencode(params).encode()


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(QORL_SRC))
    from qorl.result_store import ResultStore

    s = ResultStore(tmp_path / "db")
    s.handle("POST", b"query=" + urllib.parse.quote(
        "CREATE TABLE joined (a UInt8, s String) ENGINE = MergeTree ORDER BY a").encode(), b"")
    inserts = []
    insert = s._insert
    monkeypatch.setattr(s, "_insert", lambda *a: inserts.append(a) or insert(*a))
    s.engine_inserts = inserts
    yield s
    s.close()
    sys.modules.pop("qorl.result_store", None)


def stored(store):
    q = "default_format=TSV&query=" + urllib.parse.quote("SELECT a, s FROM joined ORDER BY a, s")
    return store.handle("POST", q.encode(), b"").body.decode()


def test_inserts_of_one_key_are_one_engine_insert(store):
    key = store.insert_key
    # Only the process's own label may differ.
    assert key("POST", insert_qs(1)) == key("POST", insert_qs(2)) is not None
    for other in (insert_qs(1, fmt="RowBinary"), insert_qs(1, columns="(`s`,`a`)"), insert_qs(1, database="x"),
                  insert_qs(1, max_threads=1)):
        assert key("POST", other) != key("POST", insert_qs(1))
    for none in (insert_qs(1, fmt="TSV"), insert_qs(1, compress=1), b"query=SELECT%201",
                 urllib.parse.urlencode({"query": "INSERT INTO joined SELECT 1, 'x'"}).encode()):
        assert key("POST", none) is None, none

    cols = [("a", "UInt8"), ("s", "String")]
    requests = [("POST", insert_qs(pid), rows_body(cols, rows))
                for pid, rows in ((1, [(1, "one"), (2, "two")]), (2, [(3, "three")]), (3, []), (4, [(4, "")]))]
    answers = store.handle_inserts(requests)
    assert [a.status for a in answers] == [200] * 4
    assert len(store.engine_inserts) == 1
    assert stored(store) == "1\tone\n2\ttwo\n3\tthree\n4\t\n"


def test_a_bad_insert_fails_alone_and_no_row_is_written_twice(store):
    cols = [("a", "UInt8"), ("s", "String")]
    good = [("POST", insert_qs(1), rows_body(cols, [(1, "x")])), ("POST", insert_qs(3), rows_body(cols, [(3, "z")]))]
    cut = ("POST", insert_qs(2), rows_body(cols, [(2, "yyyy")])[:-2])
    answers = store.handle_inserts([good[0], cut, good[1]])
    assert [a.status for a in answers][0::2] == [200, 200] and answers[1].status != 200
    assert b"Cannot read all data" in answers[1].body
    # The joined insert, then each request on its own.
    assert len(store.engine_inserts) == 4
    assert stored(store) == "1\tx\n3\tz\n"
    # Headers that differ are inserted one by one.
    store.engine_inserts.clear()
    swapped = [("s", "String"), ("a", "UInt8")]
    answers = store.handle_inserts([("POST", insert_qs(1), rows_body(cols, [(5, "p")])),
                                    ("POST", insert_qs(2), rows_body(swapped, [("q", 6)]))])
    assert [a.status for a in answers] == [200, 200] and len(store.engine_inserts) == 2
    assert stored(store).endswith("5\tp\n6\tq\n")
