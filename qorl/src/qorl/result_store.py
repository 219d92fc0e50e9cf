"""The result store: an embedded ClickHouse engine (chdb) with its data in the
local environment home, and the part of ClickHouse's HTTP interface that
quon's result-store client speaks.

Tables are created on first start. `quon_schema` records the layout version
of the tables: a later daemon finds the version there and runs the steps of
`MIGRATIONS` above it, in order, each recorded once it has run.

A request is served as a ClickHouse server serves it: the SQL text comes from
the `query` parameter and the body (an insert's rows follow after the text),
`default_format` names the result format, `database` the database,
`param_<name>` binds `{name:Type}` placeholders, and every other parameter is
a setting for this one query. The engine has one session: a request's
database and settings are brought into it by changing only what differs
from the request before (a client sends the same ones every time), so each
request runs with its own settings over the defaults. Inserts are written before the answer goes out
whatever `async_insert` asks, so a row the client saw acknowledged is on disk.
A table's description (DESCRIBE, which every client process asks before its
first insert into a table) is answered from memory once the engine gave it,
for the same database, settings and text, until a statement that may change
a table's layout runs.
Failures answer with the engine's exception text, its code in
X-ClickHouse-Exception-Code and the status a server would give.

Inserts into the same table, with the same columns, format, database and
settings (`insert_key`), can be written by one engine insert
(`handle_inserts`): their rows are joined, up to `_JOIN_BYTES` at a time, in
RowBinary and in RowBinaryWithNamesAndTypes when their headers are the same.
A joined insert that fails is run again request by request, so that a bad
request fails alone; at most `_JOIN_BYTES` of rows are one block of the
engine, written whole or not at all, so no row is written twice.

The engine runs one statement at a time; callers may come from any thread.
"""

import dataclasses
import logging
import pathlib
import re
import threading
import urllib.parse

log = logging.getLogger("qorl.clickhouse")

_UTC = "DateTime64(9, 'UTC')"

# Step n brings the tables from version n - 1 to n.
MIGRATIONS = {
    1: [
        "CREATE TABLE IF NOT EXISTS job_status (id UUID, external_id String, date Date, serial UInt64, "
        f"start_time {_UTC}, project_uri String, branch String, user_id String, git_hash String, "
        f"quon_version String, profile String, version String, time {_UTC}, master_baseline_id UUID, "
        "branch_baseline_id UUID, num_failures UInt64, num_ok UInt64, result UInt8, error String, report String) "
        "ENGINE = ReplacingMergeTree(time) ORDER BY id",
        "CREATE TABLE IF NOT EXISTS spans (resource_id UUID, job_id UUID, parent_id UInt64, type String, "
        "id UInt64, name String, flags UInt64, result UInt8, attempt UInt8, error String, "
        f"start_time {_UTC}, end_time {_UTC}, elapsed UInt64, self_elapsed UInt64, "
        "cpu UInt64, self_cpu UInt64, kcpu UInt64, self_kcpu UInt64, iops UInt32, self_iops UInt32, "
        "rss_private_delta Int32, rss_shared_delta Int32, rss_peak_delta Int32, attribs Map(String, String)) "
        "ENGINE = MergeTree ORDER BY (job_id, id)",
        "CREATE TABLE IF NOT EXISTS sub_spans (job_id UUID, parent_id UInt64, type String, type_path String, "
        "count UInt32, failed UInt32, elapsed UInt64, self_elapsed UInt64, cpu UInt64, self_cpu UInt64, "
        f"time {_UTC}) ENGINE = MergeTree ORDER BY (job_id, parent_id)",
        "CREATE TABLE IF NOT EXISTS logs (job_id UUID, span_id UInt64, span_slug String, resource_id UUID, "
        f"system_name String, scope_name String, thread_id UInt32, time {_UTC}, kind UInt8, level UInt8, "
        "msg String, attribs Map(String, String)) ENGINE = MergeTree ORDER BY (job_id, time)",
        "CREATE TABLE IF NOT EXISTS resources (id UUID, short_id String, hostname String, pid UInt32, "
        f"framework String, app_name String, ip_addr String, create_time {_UTC}, pod_name String, "
        "image_tag String, attribs Map(String, String)) ENGINE = MergeTree ORDER BY id",
        "CREATE TABLE IF NOT EXISTS configs (type String, name String, data Map(String, String), "
        f"admin_id String, time {_UTC}) ENGINE = MergeTree ORDER BY (type, time)",
    ],
}
SCHEMA_VERSION = max(MIGRATIONS)

# URL parameters that are not settings.
_NOT_SETTINGS = {"query", "database", "user", "password", "compress", "decompress", "default_format",
                 "query_id", "session_id", "session_timeout", "session_check", "quota_key"}
# Settings the daemon decides itself: inserts are written synchronously.
_IGNORED_SETTINGS = {"async_insert", "wait_for_async_insert"}
_SETTING_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_INSERT_WITH_FORMAT = re.compile(r"^(\s*INSERT\s.*?)\s+FORMAT\s+(\w+)\s*$", re.I | re.S)
# A setting's value in the session when a SET of it failed: not known.
_UNKNOWN = object()
# Statements that change the session itself rather than run in it.
_SESSION_STATEMENT = re.compile(r"^\s*USE\b", re.I)
# Statements that cannot change a table's layout: a description stays valid
# across them. Any other statement forgets every description held, and so
# does a text of several statements (the engine runs them all).
_KEEPS_LAYOUT = re.compile(r"^\s*(SELECT|WITH|INSERT|DESCRIBE|DESC|SHOW|EXISTS|EXPLAIN)\b", re.I)
_DESCRIBE = re.compile(r"^\s*(DESCRIBE|DESC)\b", re.I)
# Settings that change no answer (a label for the query log, which clients set
# per process): a description held serves requests that differ only in them.
_NO_ANSWER_SETTINGS = {"log_comment"}
_MODIFYING = re.compile(r"^\s*(INSERT|CREATE|DROP|ALTER|RENAME|TRUNCATE|DELETE|UPDATE|OPTIMIZE|SYSTEM|ATTACH|DETACH)\b",
                        re.I)

# Formats whose rows from several requests join into one body, and how: the
# rows follow each other; after a header that every request sends alike.
_JOINABLE = {"RowBinary": False, "RowBinaryWithNamesAndTypes": True}
# The most bytes of rows one joined insert carries.
_JOIN_BYTES = 1 << 20

# The status a server gives for some exception codes; 500 otherwise.
_STATUS_BY_CODE = {
    6: 400, 27: 400, 36: 400, 38: 400, 47: 400, 62: 400, 69: 400, 115: 400, 117: 400, 164: 400,
    456: 400, 457: 400, 60: 404, 81: 404, 516: 401, 192: 403,
}


@dataclasses.dataclass
class Answer:
    status: int
    body: bytes
    headers: list


class QueryError(Exception):
    def __init__(self, code: int, text: str):
        super().__init__(text)
        self.code = code
        self.text = text


def _sql_string(value: str) -> str:
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _sql_ident(name: str) -> str:
    return "`" + name.replace("\\", "\\\\").replace("`", "\\`") + "`"


def _varint(buf: bytes, pos: int):
    """The unsigned LEB128 number at `pos` and the position after it; None
    for the number when the bytes end first."""
    value = shift = 0
    while pos < len(buf) and shift <= 63:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7
    return None, pos


def _names_and_types_end(body: bytes):
    """Where the rows of a RowBinaryWithNamesAndTypes body start (after the
    column count, the names and the types), or None when it ends before."""
    count, pos = _varint(body, 0)
    if count is None:
        return None
    for _ in range(2 * count):
        size, pos = _varint(body, pos)
        if size is None or pos + size > len(body):
            return None
        pos += size
    return pos


def _join_rows(fmt: str, bodies) -> bytes | None:
    """One body with the rows of every body in order, or None when they
    cannot be joined (a header that differs or ends early)."""
    if not _JOINABLE[fmt]:
        return b"".join(bodies)
    end = _names_and_types_end(bodies[0])
    if end is None:
        return None
    header = bodies[0][:end]
    parts = [header]
    for body in bodies:
        if not body.startswith(header) or _names_and_types_end(body) != end:
            return None
        parts.append(body[end:])
    return b"".join(parts)


def _engine_error(e: Exception) -> QueryError:
    text = str(e)
    m = re.search(r"Code: (\d+)\.", text)
    return QueryError(int(m.group(1)) if m else 1001, text)


class ResultStore:
    def __init__(self, data_dir: pathlib.Path):
        import chdb  # the engine loads only in the daemon, not in `qorl` calls that merely talk to it

        data_dir.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Lock()
        self._conn = chdb.connect(str(data_dir))
        # What the engine's session holds from earlier requests: its database
        # (None: not known) and the settings set by URL parameters.
        self._database = None
        self._settings = {}
        # (database, settings, statement, format, parameters) -> the answer
        # of a DESCRIBE, while no statement that may change a table has run.
        self._descriptions = {}
        self._migrate()

    def close(self):
        with self._lock:
            self._conn.close()

    def _run(self, sql: str, fmt: str = "TSV", params=None) -> bytes:
        try:
            r = self._conn.query(sql, fmt, params=params) if params else self._conn.query(sql, fmt)
        except Exception as e:
            raise _engine_error(e) from None
        return r.bytes() if hasattr(r, "bytes") else (r or b"")

    def schema_version(self) -> int:
        with self._lock:
            out = self._run("SELECT max(version) FROM quon_schema").strip()
        return int(out or 0)

    def _migrate(self):
        with self._lock:
            self._run("CREATE TABLE IF NOT EXISTS quon_schema (version UInt32, time DateTime64(9, 'UTC')) "
                      "ENGINE = MergeTree ORDER BY version")
            have = int(self._run("SELECT max(version) FROM quon_schema").strip() or 0)
            if have > SCHEMA_VERSION:
                raise RuntimeError("the result store has tables of version %d; this daemon knows up to %d"
                                   % (have, SCHEMA_VERSION))
            for version in range(have + 1, SCHEMA_VERSION + 1):
                for statement in MIGRATIONS[version]:
                    self._run(statement)
                self._run("INSERT INTO quon_schema VALUES (%d, now64(9))" % version)
                log.info("Result store tables at version %d", version)

    @staticmethod
    def insert_key(method: str, query_string: bytes):
        """What an insert must share with others to be written together with
        them (`handle_inserts`): None for any request that is not an insert
        of rows sent in its body, in a format whose rows join. The label a
        client process sets (log_comment) is left out: it changes no answer."""
        params = urllib.parse.parse_qsl(query_string.decode("latin-1"), keep_blank_values=True)
        args = dict(params)
        if args.get("compress") == "1" or args.get("decompress") == "1":
            return None
        insert = _INSERT_WITH_FORMAT.match(args.get("query", ""))
        if not insert or insert.group(2) not in _JOINABLE:
            return None
        rest = tuple(sorted((k, v) for k, v in params
                            if k not in ("query", "database") and k not in _NO_ANSWER_SETTINGS))
        return method, args.get("database") or "default", insert.group(1), insert.group(2), rest

    def handle_inserts(self, requests) -> list:
        """The answers of inserts that share one `insert_key`, in order:
        their rows joined into one engine insert where they can be, each
        request on its own otherwise or when the joined insert fails."""
        key = self.insert_key(requests[0][0], requests[0][1])
        answers = []
        chunk, size = [], 0
        for request in list(requests) + [None]:
            if request is not None and (not chunk or size + len(request[2]) <= _JOIN_BYTES):
                chunk.append(request)
                size += len(request[2])
                continue
            answers.extend(self._insert_joined(key, chunk))
            if request is not None:
                chunk, size = [request], len(request[2])
        return answers

    def _insert_joined(self, key, chunk) -> list:
        if key is not None and len(chunk) > 1 and all(body for _, _, body in chunk):
            joined = _join_rows(key[3], [body for _, _, body in chunk])
            if joined is not None:
                answer = self.handle(chunk[0][0], chunk[0][1], joined)
                if answer.status == 200:
                    return [answer] * len(chunk)
        return [self.handle(*request) for request in chunk]

    def handle(self, method: str, query_string: bytes, body: bytes) -> Answer:
        try:
            return self._handle(method, query_string, body)
        except QueryError as e:
            return Answer(_STATUS_BY_CODE.get(e.code, 500), (e.text.rstrip("\n") + "\n").encode(),
                          [("content-type", "text/plain; charset=UTF-8"),
                           ("x-clickhouse-exception-code", str(e.code))])

    def _handle(self, method, query_string, body) -> Answer:
        params = urllib.parse.parse_qsl(query_string.decode("latin-1"), keep_blank_values=True)
        args = dict(params)
        if args.get("compress") == "1" or args.get("decompress") == "1":
            raise QueryError(1001, "Code: 1001. DB::Exception: compressed bodies are not served by the local "
                                   "daemon; send them plain. (NOT_IMPLEMENTED)")
        fmt = args.get("default_format") or "TabSeparated"
        binds = {k[6:]: v for k, v in params if k.startswith("param_")}
        settings = []
        for k, v in params:
            if k in _NOT_SETTINGS or k.startswith("param_") or k in _IGNORED_SETTINGS:
                continue
            if not _SETTING_NAME.match(k):
                raise QueryError(115, "Code: 115. DB::Exception: Unknown setting %r. (UNKNOWN_SETTING)" % k)
            settings.append((k, v))
        sql = args.get("query", "")
        rows = None
        if sql and body:
            insert = _INSERT_WITH_FORMAT.match(sql)
            if insert:
                rows = (insert.group(1), insert.group(2))
            else:
                sql += "\n" + body.decode("utf-8", "replace")
        elif body:
            sql = body.decode("utf-8", "replace")
        if not sql.strip():
            raise QueryError(62, "Code: 62. DB::Exception: Empty query. (SYNTAX_ERROR)")
        if method == "GET" and _MODIFYING.match(sql):
            raise QueryError(164, "Code: 164. DB::Exception: Cannot modify data in a GET request. (READONLY)")
        database = args.get("database") or "default"
        single = ";" not in sql.strip().rstrip(";")
        described = None
        if rows is None and single and _DESCRIBE.match(sql):
            kept = tuple(sorted((k, v) for k, v in settings if k not in _NO_ANSWER_SETTINGS))
            described = (database, kept, sql, fmt, tuple(sorted(binds.items())))
        with self._lock:
            out = self._descriptions.get(described) if described else None
            if out is not None:
                return Answer(200, out, [("content-type", "application/octet-stream"), ("x-clickhouse-format", fmt)])
            if not (single and (rows is not None or _KEEPS_LAYOUT.match(sql))):
                self._descriptions.clear()
            self._enter(database, dict(settings))
            try:
                if rows is not None:
                    self._insert(rows[0], rows[1], body)
                    out = b""
                else:
                    out = self._run(sql, fmt, binds)
            finally:
                if _SESSION_STATEMENT.match(sql):
                    self._database = None  # the statement may have left the database
            if described:
                self._descriptions[described] = out
        return Answer(200, out, [("content-type", "application/octet-stream"), ("x-clickhouse-format", fmt)])

    def _enter(self, database: str, settings: dict) -> None:
        """Brings the engine's session to `database` with exactly `settings`
        set over the defaults, changing only what the previous request left
        otherwise (a client sends the same settings with every request, so
        mostly nothing). Caller holds the lock."""
        if self._database != database:
            self._database = None
            self._run("USE " + _sql_ident(database))
            self._database = database
        for k in [k for k in self._settings if k not in settings]:
            del self._settings[k]
            try:
                self._run("SET %s = DEFAULT" % k)
            except QueryError:
                pass  # a setting the engine refused: it holds no value of it
        for k, v in settings.items():
            if self._settings.get(k, _UNKNOWN) != v:
                self._settings[k] = _UNKNOWN  # reset by a later request should this fail
                self._run("SET %s = %s" % (k, _sql_string(v)))
                self._settings[k] = v

    def _insert(self, statement: str, fmt: str, data: bytes):
        try:
            ins = self._conn.send_insert(statement, fmt)
        except Exception as e:
            raise _engine_error(e) from None
        try:
            ins.append(data)
            ins.finish()
        except Exception as e:
            try:
                ins.cancel()
            except Exception:
                pass
            raise _engine_error(e) from None
