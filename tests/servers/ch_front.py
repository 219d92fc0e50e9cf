"""A small HTTP/1.1 front for the ClickHouse engine in libchdb.so.

It speaks the part of ClickHouse's HTTP interface that quon's result-store
client uses, so the client's tests meet a real engine:

- the query text from the ``query`` URL parameter and the request body (an
  insert's rows follow the text after a line feed, as on a real server);
- ``database``, the user (``X-ClickHouse-User`` header or ``user``
  parameter), ``default_format``, ``param_<name>`` query parameters, and every
  other URL parameter as a setting of the query;
- ``compress=1`` (the answer in ClickHouse's compressed blocks) and
  ``decompress=1`` (a request body in compressed blocks); both are done by
  Debian's ``clickhouse-compressor``, an implementation independent of the
  client's, which checks every block's checksum;
- failures as a non-200 status, the engine's exception text as the body and
  its code in ``X-ClickHouse-Exception-Code``.

The engine runs in this process with one session; queries run one at a time.
Settings and parameters are applied to that session with SET before each
query, so they stay set for later queries (the client sends the same settings
with every request). ``GET /ping`` answers "Ok.".

Usage: ch_front.py [--lib libchdb.so] [--data DIR] [--request-log FILE]
It listens on 127.0.0.1 on a free port and prints that port on a line of its
own once it accepts connections. Without --data the engine's files go to a
temporary directory that is removed at exit. With --request-log each request
is appended to FILE as one JSON line (method, path, parameters, user, the
headers the tests look at, the client's port, the start of the statement).
"""

import argparse
import ctypes
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse

ROOT = os.environ.get("QUON_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_LIB = os.path.join(ROOT, ".deps/npm/node_modules/@chdb/lib-linux-x64-gnu/libchdb.so")

# URL parameters that are not settings.
NOT_SETTINGS = {"query", "database", "user", "password", "compress", "decompress", "default_format",
                "query_id", "session_id", "session_timeout", "session_check", "quota_key"}

# The HTTP status a real server gives for some exception codes; 500 otherwise.
STATUS_BY_CODE = {
    6: 400, 27: 400, 36: 400, 38: 400, 47: 400, 62: 400, 69: 400, 115: 400, 117: 400, 456: 400, 457: 400,
    60: 404, 81: 404,
    516: 401, 192: 403,
}


class EngineError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


class Engine:
    def __init__(self, lib_path, data_dir):
        lib = ctypes.CDLL(lib_path)
        lib.chdb_connect.restype = ctypes.c_void_p
        lib.chdb_connect.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
        lib.chdb_query_n.restype = ctypes.c_void_p
        lib.chdb_query_n.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                     ctypes.c_size_t]
        lib.chdb_result_buffer.restype = ctypes.c_void_p
        lib.chdb_result_buffer.argtypes = [ctypes.c_void_p]
        lib.chdb_result_length.restype = ctypes.c_size_t
        lib.chdb_result_length.argtypes = [ctypes.c_void_p]
        lib.chdb_result_error.restype = ctypes.c_char_p
        lib.chdb_result_error.argtypes = [ctypes.c_void_p]
        lib.chdb_destroy_query_result.argtypes = [ctypes.c_void_p]
        args = [b"clickhouse", b"--path=" + data_dir.encode()]
        argv = (ctypes.c_char_p * len(args))(*args)
        handle = lib.chdb_connect(len(args), argv)
        if not handle:
            raise RuntimeError("chdb_connect failed")
        self.lib = lib
        self.conn = ctypes.c_void_p.from_address(handle).value
        self.lock = threading.Lock()

    def run(self, sql, fmt):
        r = self.lib.chdb_query_n(self.conn, sql, len(sql), fmt, len(fmt))
        if not r:
            raise EngineError(1001, "Code: 1001. DB::Exception: the engine returned no result. (STD_EXCEPTION)")
        try:
            err = self.lib.chdb_result_error(r)
            if err:
                text = err.decode("utf-8", "replace")
                m = re.match(r"Code: (\d+)\.", text)
                raise EngineError(int(m.group(1)) if m else 1001, text)
            n = self.lib.chdb_result_length(r)
            return ctypes.string_at(self.lib.chdb_result_buffer(r), n) if n else b""
        finally:
            self.lib.chdb_destroy_query_result(r)


INSERT_WITH_FORMAT = re.compile(rb"^(\s*INSERT\s.*?)\s+(FORMAT\s+\w+)\s*$", re.I | re.S)


def sql_string(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def sql_ident(name):
    return "`" + name.replace("\\", "\\\\").replace("`", "\\`") + "`"


def compressor(args, data):
    p = subprocess.run(["clickhouse-compressor", *args], input=data, capture_output=True)
    if p.returncode != 0:
        raise EngineError(40, "Code: 40. DB::Exception: " + p.stderr.decode("utf-8", "replace").strip()
                          + ". (CHECKSUM_DOESNT_MATCH)")
    return p.stdout


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quon-ch-front"

    def log_message(self, fmt, *args):  # quiet
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.handle_query(b"")

    def do_POST(self):
        self.handle_query(self.read_body())

    def handle_query(self, body):
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        args = dict(params)
        if url.path == "/ping":
            return self.answer(200, b"Ok.\n")
        header_user = self.headers.get("X-ClickHouse-User")
        user = header_user or args.get("user") or "default"
        self.server.record({
            "method": self.command, "path": url.path, "params": params, "user": user,
            "header_user": header_user, "via": self.headers.get("Via"),
            "cert_auth": self.headers.get("X-ClickHouse-SSL-Certificate-Auth"),
            "content_encoding": self.headers.get("Content-Encoding"),
            "peer_port": self.client_address[1],
            "statement": (args.get("query") or body.decode("utf-8", "replace"))[:200],
        })
        try:
            if header_user and "user" in args:
                raise EngineError(516, "Code: 516. DB::Exception: The user is given both in a header and in "
                                  "a parameter. (AUTHENTICATION_FAILED)")
            if args.get("decompress") == "1" and body:
                body = compressor(["-d"], body)
            sql = args.get("query", "").encode()
            insert = INSERT_WITH_FORMAT.match(sql)
            rows_file = None
            if sql and body and insert:
                # The engine cuts rows given inline after the query text (at
                # its query size limit), so the rows go through a file.
                rows_file = os.path.join(self.server.data_dir, f"rows-{threading.get_ident()}.bin")
                with open(rows_file, "wb") as f:
                    f.write(body)
                sql = insert.group(1) + b" FROM INFILE " + sql_string(rows_file).encode() + b" " + insert.group(2)
            elif sql and body:
                sql += b"\n" + body
            elif body:
                sql = body
            if self.command == "GET" and re.match(rb"\s*(INSERT|CREATE|DROP|ALTER)", sql, re.I):
                raise EngineError(164, "Code: 164. DB::Exception: Cannot modify data in a GET request. (READONLY)")
            fmt = args.get("default_format", "TabSeparated").encode()
            engine = self.server.engine
            with engine.lock:
                engine.run(("USE " + sql_ident(args.get("database") or "default")).encode(), b"TabSeparated")
                for k, v in params:
                    if k in NOT_SETTINGS:
                        continue
                    engine.run(f"SET {k} = {sql_string(v)}".encode(), b"TabSeparated")
                try:
                    out = engine.run(sql, fmt)
                finally:
                    if rows_file:
                        os.unlink(rows_file)
            if args.get("compress") == "1":
                out = compressor([], out)
            self.answer(200, out, [("Content-Type", "application/octet-stream"),
                                   ("X-ClickHouse-Format", fmt.decode())])
        except EngineError as e:
            status = STATUS_BY_CODE.get(e.code, 500)
            self.answer(status, (e.text + "\n").encode(),
                        [("Content-Type", "text/plain; charset=UTF-8"), ("X-ClickHouse-Exception-Code", str(e.code))])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, engine, data_dir, request_log):
        super().__init__(("127.0.0.1", 0), Handler)
        self.engine = engine
        self.data_dir = data_dir
        self.request_log = request_log
        self.log_lock = threading.Lock()

    def record(self, entry):
        if not self.request_log:
            return
        with self.log_lock, open(self.request_log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default=DEFAULT_LIB)
    ap.add_argument("--data")
    ap.add_argument("--request-log")
    opts = ap.parse_args()
    tmp = None
    data = opts.data
    if not data:
        tmp = tempfile.mkdtemp(prefix="quon-ch-front-")
        data = tmp
    try:
        server = Server(Engine(opts.lib, data), data, opts.request_log)
        print(server.server_address[1], flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
