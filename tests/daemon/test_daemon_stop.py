"""`qorl daemon down` while clients hold connections: every stop ends the
daemon and frees its lock, so the next `up` starts a new one, whatever the
clients do: idle connections of both services, a request whose body never
comes, answers the client never reads, and clients connecting while the
daemon stops."""

import asyncio
import collections
import os
import socket
import sys
import threading

import kv_stub
from conftest import QORL_SRC, Daemon, KvConn

sys.path.insert(0, str(QORL_SRC))
from qorl.kv_server import KvService  # noqa: E402

# A client that never finishes is cut this long after the stop.
GRACE = "1"


def _frame(req_id, tag, member):
    buf = kv_stub.finish([("u64", req_id), ("u8", tag), ("table", member)])
    return len(buf).to_bytes(4, "little") + buf


def _http(port, request):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(request)
    return s


def stuck_clients(d):
    """Connections that do not end by themselves when the daemon stops."""
    socks = []
    kv = KvConn(d.kv_port)
    kv.put(1, b"big", os.urandom(1 << 22))
    # Eight answers of 4 MiB asked for and never read.
    for i in range(8):
        kv.sock.sendall(_frame(i + 1, kv_stub.GET_REQUEST, [("u8", 1), ("vec", b"big")]))
    socks.append(kv.sock)
    query = b"SELECT repeat('x', 1000) FROM numbers(20000)"
    unread = _http(d.web_port, b"POST /clickhouse HTTP/1.1\r\nHost: x\r\nX-ClickHouse-User: t\r\n"
                               b"Content-Length: %d\r\n\r\n%s" % (len(query), query))
    # Its 20 MB answer is on the way: more than the socket buffers hold.
    assert unread.recv(1, socket.MSG_PEEK) == b"H"
    socks.append(unread)
    # A request whose body stops half way.
    socks.append(_http(d.web_port, b"POST /clickhouse HTTP/1.1\r\nHost: x\r\nX-ClickHouse-User: t\r\n"
                                   b"Content-Length: 100\r\n\r\nSELECT"))
    return socks


def idle_clients(d):
    kv = KvConn(d.kv_port)
    kv.put(1, b"k", b"v")
    web = _http(d.web_port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    assert web.recv(1000).startswith(b"HTTP/1.1 200")
    half = socket.create_connection(("127.0.0.1", d.kv_port), timeout=30)
    half.sendall(b"\x10\x00")  # half a length prefix
    return [kv.sock, web, half]


def connect_until(port, stop):
    """Opens connections, idle ones and ones with a put, until `stop` is set;
    the last 20 stay open."""
    held = collections.deque()
    n = 0
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            continue  # the daemon is gone
        if n % 2:
            try:
                s.sendall(_frame(0, kv_stub.PUT_REQUEST,
                                 [("u8", 1), ("table", kv_stub.item_fields((0, b"c%d" % n, b"v", b"")))]))
            except OSError:
                pass
        n += 1
        held.append(s)
        if len(held) > 20:
            held.popleft().close()
    for s in held:
        s.close()


def test_down_with_clients_connected_always_ends_the_daemon(tmp_path):
    d = Daemon(tmp_path / "home")
    d.env["QORL_STOP_GRACE"] = GRACE
    pids = []
    try:
        for cycle in range(3):
            d.up()
            pid = d.pid()
            assert pid not in pids
            pids.append(pid)
            socks = idle_clients(d) + (stuck_clients(d) if cycle == 0 else [])
            stop = threading.Event()
            churn = threading.Thread(target=connect_until, args=(d.kv_port, stop))
            churn.start()
            try:
                res = d.qorl("daemon", "down", timeout=60)
            finally:
                stop.set()
                churn.join()
            assert res.returncode == 0, res.stdout + res.stderr + d.log()
            assert "QUON daemon stopped (pid %d)" % pid in res.stdout
            assert d.qorl("daemon", "status").returncode == 3
            for s in socks:
                s.close()
        log = d.log()
        assert log.count("QUON daemon stopped") == 3
        assert "Cut " in log and "did not stop" not in log
    finally:
        d.kill()


def test_stop_runs_no_store_call_queued_behind_the_one_in_hand():
    """A stop waits for the store call in hand only: the calls queued behind it
    would have no answer sent, and under a slow disk a queue of synced puts
    would outlast any grace."""
    class SlowStore:
        def __init__(self):
            self.entered = threading.Event()
            self.release = threading.Event()
            self.keys = []

        def put(self, namespace, key, value, metadata):
            self.keys.append(key)
            self.entered.set()
            self.release.wait(30)

    async def scenario():
        store = SlowStore()
        svc = KvService(store)
        submitted = []
        submit = svc.worker.submit
        svc.worker.submit = lambda *a, **k: submitted.append(1) or submit(*a, **k)
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        await svc.listen([listener])
        writers = []
        for n in range(3):
            _, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(_frame(n + 1, kv_stub.PUT_REQUEST,
                           [("u8", 1), ("table", kv_stub.item_fields((0, b"k%d" % n, b"v", b"")))]))
            writers.append(w)
        while len(submitted) < 3:  # the first call in the store, two queued
            await asyncio.sleep(0.01)
        await asyncio.get_running_loop().run_in_executor(None, store.entered.wait, 30)
        closing = asyncio.ensure_future(svc.close())
        await asyncio.sleep(0)
        store.release.set()
        await asyncio.wait_for(closing, 60)
        for w in writers:
            w.close()
        return store.keys

    assert len(asyncio.run(scenario())) == 1
