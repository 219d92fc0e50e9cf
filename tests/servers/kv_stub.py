"""A stand-in for the KV service, for tests.

Speaks the service's frames: a 4-byte little-endian length, then one
FlatBuffers buffer (root `Request` from the client, `Response` back; the
schema is engine/kv/kv.fbs). The buffers are read and written here with the
standard library alone, so the stand-in shares no code with the client.

Namespaces live in memory for the life of the process:
  put      stores the item (timestamp: now, in microseconds), answers PutResponse
  get      answers GetResponse with the item, or without one
  try_put  stores only when the key is absent; answers GetResponse with the
           item that was already there, or without one when it stored

With --tls-cert, --tls-key and --client-ca it speaks TLS 1.3 only and
requires a client certificate issued by that CA. --host picks the listening
address (127.0.0.1 by default; "::1" for IPv6).

--fault makes every answer wrong in one way:
  req-id           the response carries the request id plus one
  response-type    put is answered with a GetResponse, get and try_put with a
                   PutResponse
  put-error        puts are refused with --error-text (may be empty)
  zero-length      the response frame has length 0
  oversized        the response announces 4,294,967,280 bytes and sends none
  close-mid-frame  half of the response is sent, then the connection closed
  stall            the request is read and never answered
  stall-handshake  (TLS) the TCP connection is accepted, the handshake never
                   answered

Once listening it prints "PORT <n>" on standard output and flushes it, so a
test waits for that line rather than for time to pass. It exits on SIGTERM,
or after --max-lifetime seconds as a safety net for a test that died.

`kv_stub.py make-certs DIR` writes test TLS material with the openssl
command: ca.crt/ca.key, server.crt/server.key (for localhost, 127.0.0.1 and
::1) and a client certificate tls.crt/tls.key, then prints "CERTS".
"""

import argparse
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

# Union tags.
PUT_REQUEST, GET_REQUEST, TRY_PUT_REQUEST = 1, 2, 3
PUT_RESPONSE, GET_RESPONSE = 1, 2


class FrameError(Exception):
    pass


# --- reading a FlatBuffers buffer -------------------------------------------


class Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vtable = vtable
        self.vsize = struct.unpack_from("<H", buf, vtable)[0]

    def _field(self, slot):
        off = 4 + 2 * slot
        if off >= self.vsize:
            return 0
        return struct.unpack_from("<H", self.buf, self.vtable + off)[0]

    def scalar(self, slot, fmt, default=0):
        f = self._field(slot)
        return struct.unpack_from(fmt, self.buf, self.pos + f)[0] if f else default

    def _target(self, slot):
        f = self._field(slot)
        if not f:
            return None
        at = self.pos + f
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, slot):
        t = self._target(slot)
        return Table(self.buf, t) if t is not None else None

    def bytes(self, slot):
        t = self._target(slot)
        if t is None:
            return None
        n = struct.unpack_from("<I", self.buf, t)[0]
        return bytes(self.buf[t + 4 : t + 4 + n])


def root(buf):
    if len(buf) < 12:
        raise FrameError("buffer too short")
    return Table(buf, struct.unpack_from("<I", buf, 0)[0])


# --- writing a FlatBuffers buffer -------------------------------------------
# A table is a list of fields by slot: None (absent), ("u8", v), ("u64", v),
# ("i64", v), ("vec", bytes), ("str", bytes) or ("table", [fields]). The
# buffer is laid out front to back: each vtable just before its table, and
# the vectors and tables a table refers to after it.

_SCALARS = {"u8": ("<B", 1), "u64": ("<Q", 8), "i64": ("<q", 8)}


def _align(out, n):
    while len(out) % n:
        out.append(0)


def _write_vector(out, data, terminate):
    _align(out, 4)
    pos = len(out)
    out += struct.pack("<I", len(data)) + data + (b"\0" if terminate else b"")
    return pos


def _write_table(out, fields):
    # Place the inline fields: scalars by size, then 4-byte offsets.
    layout = []  # (slot, inline offset within table, kind, value)
    cursor = 4
    order = sorted(
        (i for i, f in enumerate(fields) if f is not None),
        key=lambda i: -(_SCALARS[fields[i][0]][1] if fields[i][0] in _SCALARS else 4),
    )
    for i in order:
        kind, value = fields[i]
        size = _SCALARS[kind][1] if kind in _SCALARS else 4
        cursor = (cursor + size - 1) // size * size
        layout.append((i, cursor, kind, value))
        cursor += size
    table_size = cursor
    _align(out, 2)
    vt = len(out)
    voffs = [0] * len(fields)
    for i, off, _, _ in layout:
        voffs[i] = off
    out += struct.pack("<HH", 4 + 2 * len(fields), table_size)
    out += b"".join(struct.pack("<H", v) for v in voffs)
    _align(out, 8)
    pos = len(out)
    out += bytes(table_size)
    struct.pack_into("<i", out, pos, pos - vt)
    for i, off, kind, value in layout:
        if kind in _SCALARS:
            struct.pack_into(_SCALARS[kind][0], out, pos + off, value)
    for i, off, kind, value in layout:
        if kind in _SCALARS:
            continue
        if kind == "table":
            target = _write_table(out, value)
        else:
            target = _write_vector(out, value, kind == "str")
        struct.pack_into("<I", out, pos + off, target - (pos + off))
    return pos


def finish(fields):
    out = bytearray(4)
    pos = _write_table(out, fields)
    struct.pack_into("<I", out, 0, pos)
    return bytes(out)


def item_fields(item):
    ts, key, value, metadata = item
    return [
        ("i64", ts) if ts else None,
        ("vec", key),
        ("vec", value),
        ("vec", metadata) if metadata else None,
    ]


def response(req_id, tag, member):
    return finish([("u64", req_id) if req_id else None, ("u8", tag), ("table", member)])


# --- the service ------------------------------------------------------------


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = {}  # (namespace, key) -> (ts, key, value, metadata)


def read_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def answer(store, args, buf):
    req = root(buf)
    req_id = req.scalar(0, "<Q")
    tag = req.scalar(1, "<B")
    member = req.table(2)
    if member is None:
        raise FrameError("request without its member")
    ns = member.scalar(0, "<B")
    if args.fault == "req-id":
        req_id += 1
    if tag == GET_REQUEST:
        key = member.bytes(1)
        with store.lock:
            item = store.items.get((ns, key))
        if args.fault == "response-type":
            return response(req_id, PUT_RESPONSE, [None])
        return response(req_id, GET_RESPONSE, [("table", item_fields(item)) if item else None])
    if tag not in (PUT_REQUEST, TRY_PUT_REQUEST):
        raise FrameError("unknown request type %d" % tag)
    it = member.table(1)
    key, value = it.bytes(1), it.bytes(2)
    metadata = it.bytes(3) or b""
    if key is None or value is None:
        raise FrameError("item without key or value")
    new = (int(time.time() * 1_000_000), key, value, metadata)
    if tag == PUT_REQUEST:
        if args.fault == "response-type":
            return response(req_id, GET_RESPONSE, [None])
        if args.fault == "put-error":
            return response(req_id, PUT_RESPONSE, [("str", args.error_text.encode())])
        with store.lock:
            store.items[(ns, key)] = new
        return response(req_id, PUT_RESPONSE, [None])
    with store.lock:
        old = store.items.get((ns, key))
        if old is None:
            store.items[(ns, key)] = new
    if args.fault == "response-type":
        return response(req_id, PUT_RESPONSE, [None])
    return response(req_id, GET_RESPONSE, [("table", item_fields(old)) if old else None])


def wait_for_close(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(conn, store, args, ctx):
    try:
        if ctx is not None:
            if args.fault == "stall-handshake":
                wait_for_close(conn)
                return
            conn = ctx.wrap_socket(conn, server_side=True)
        while True:
            head = read_exact(conn, 4)
            if head is None:
                return
            body = read_exact(conn, struct.unpack("<I", head)[0])
            if body is None:
                return
            if args.fault == "stall":
                wait_for_close(conn)
                return
            out = answer(store, args, body)
            if args.fault == "zero-length":
                conn.sendall(struct.pack("<I", 0))
            elif args.fault == "oversized":
                conn.sendall(struct.pack("<I", 0xFFFFFFF0))
                wait_for_close(conn)
                return
            elif args.fault == "close-mid-frame":
                conn.sendall(struct.pack("<I", len(out)) + out[: len(out) // 2])
                return
            else:
                conn.sendall(struct.pack("<I", len(out)) + out)
    except (OSError, ssl.SSLError, FrameError, struct.error) as e:
        sys.stderr.write("kv_stub: %s\n" % e)
    finally:
        try:
            conn.close()
        except OSError:
            pass


def make_certs(out_dir):
    os.makedirs(out_dir, exist_ok=True)

    def run(*cmd):
        subprocess.run(["openssl", *cmd], check=True, capture_output=True, cwd=out_dir)

    def key(name):
        run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name)

    key("ca.key")
    run("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=kv test CA", "-days", "30", "-out", "ca.crt")
    for name, cn, ext in (
        ("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth"),
        ("tls", "kv test client", "extendedKeyUsage=clientAuth"),
    ):
        key(name + ".key")
        run("req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr")
        with open(os.path.join(out_dir, name + ".ext"), "w") as f:
            f.write(ext + "\n")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-extfile", name + ".ext", "-out", name + ".crt")
    print("CERTS", flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make-certs":
        make_certs(sys.argv[2])
        return
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--client-ca")
    p.add_argument("--fault", choices=[
        "req-id", "response-type", "put-error", "zero-length", "oversized",
        "close-mid-frame", "stall", "stall-handshake"])
    p.add_argument("--error-text", default="storage is read-only")
    p.add_argument("--max-lifetime", type=float, default=300.0)
    args = p.parse_args()

    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(args.client_ca)

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(args.max_lifetime, lambda: os._exit(0)).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)

    store = Store()
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, store, args, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
