"""The daemon's KV service: many clients at once, durability of acknowledged
puts across kill -9, frames that cost only their own connection, and who is
served at all."""

import hashlib
import os
import socket
import struct
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

import kv_stub
from conftest import KvConn


def value_for(client: int, i: int) -> bytes:
    # Sizes from a few bytes to ~200 KiB, content tied to (client, i).
    seed = hashlib.sha256(b"%d/%d" % (client, i)).digest()
    return seed * (1 + (client * 131 + i * 977) % 6000)


def test_sixteen_concurrent_clients(shared_daemon):
    errors = []

    def client(c):
        try:
            kv = KvConn(shared_daemon.kv_port)
            for i in range(20):
                kv.put(1, b"c%d-k%d" % (c, i), value_for(c, i), b"m%d" % i)
            # Every client races for the same conditional keys: one wins each.
            won = [kv.try_put(2, b"shared-%d" % i, b"from %d" % c) is None for i in range(5)]
            for i in range(20):
                got = kv.get(1, b"c%d-k%d" % (c, i))
                assert got is not None and got[0] == value_for(c, i) and got[1] == b"m%d" % i
                assert got[2] > 0  # stored with a timestamp
            kv.close()
            results[c] = won
        except Exception as e:  # reported below, with the client's number
            errors.append((c, repr(e)))

    results = {}
    threads = [threading.Thread(target=client, args=(c,)) for c in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    kv = KvConn(shared_daemon.kv_port)
    for i in range(5):
        winners = [c for c, won in results.items() if won[i]]
        assert len(winners) == 1
        assert kv.get(2, b"shared-%d" % i)[0] == b"from %d" % winners[0]
        # A conditional put on a taken key returns the stored item and keeps it.
        assert kv.try_put(2, b"shared-%d" % i, b"late", b"x") == (b"from %d" % winners[0], b"")
    # Namespaces are apart; a missing key has no item; empty values stay empty.
    assert kv.get(2, b"c0-k0") is None
    kv.put(3, b"empty", b"")
    assert kv.get(3, b"empty")[:2] == (b"", b"")
    kv.close()


def test_large_value_round_trip(shared_daemon):
    # Baselines of big projects run to tens of megabytes.
    value = os.urandom(1 << 20) * 64
    kv = KvConn(shared_daemon.kv_port)
    kv.put(1, b"large", value)
    assert kv.get(1, b"large")[0] == value
    kv.close()


def test_kill_during_puts_loses_no_acknowledged_value(daemon):
    daemon.sql("INSERT INTO configs (type, name, data, admin_id, time) VALUES ('t', 'before kill', map(), '', now64(9))")
    acked = []
    started = threading.Event()

    def writer():
        kv = KvConn(daemon.kv_port)
        try:
            for i in range(100000):
                kv.put(1, b"k%d" % i, value_for(7, i))
                acked.append(i)
                if i == 150:
                    started.set()
        except (ConnectionError, OSError):
            pass  # the daemon died under us
        finally:
            started.set()
            kv.close()

    t = threading.Thread(target=writer)
    t.start()
    assert started.wait(60)
    daemon.kill()
    t.join(60)
    assert not t.is_alive()
    assert len(acked) > 150

    daemon.up()  # the store left by the killed daemon opens
    kv = KvConn(daemon.kv_port)
    for i in acked:
        got = kv.get(1, b"k%d" % i)
        assert got is not None and got[0] == value_for(7, i), i
    kv.put(1, b"after", b"restart")
    assert kv.get(1, b"after")[0] == b"restart"
    kv.close()
    assert daemon.sql("SELECT name FROM configs") == "before kill\n"


def _frame(buf: bytes) -> bytes:
    return struct.pack("<I", len(buf)) + buf


def _get_request(key=b"k"):
    return kv_stub.finish([None, ("u8", kv_stub.GET_REQUEST), ("table", [("u8", 1), ("vec", key)])])


MALFORMED = {
    "empty buffer": _frame(b""),
    "garbage": _frame(b"\xff" * 40),
    "root offset past the end": _frame(struct.pack("<I", 1000) + bytes(12)),
    "unknown request type": _frame(kv_stub.finish([None, ("u8", 9), ("table", [("u8", 1), ("vec", b"k")])])),
    "request without its member": _frame(kv_stub.finish([None, ("u8", kv_stub.GET_REQUEST), None])),
    "get without its key": _frame(kv_stub.finish([None, ("u8", kv_stub.GET_REQUEST), ("table", [("u8", 1), None])])),
    "put without its item": _frame(kv_stub.finish([None, ("u8", kv_stub.PUT_REQUEST), ("table", [("u8", 1), None])])),
    "vector length past the end": _frame(_get_request(b"abcd")[:-8] + struct.pack("<I", 10**6) + bytes(4)),
    "oversized length": struct.pack("<I", 0xFFFFFFF0),
}


def test_bad_frames_close_only_their_connection(shared_daemon):
    good = KvConn(shared_daemon.kv_port)
    good.put(1, b"before", b"v")
    for name, frame in MALFORMED.items():
        bad = socket.create_connection(("127.0.0.1", shared_daemon.kv_port), timeout=30)
        bad.sendall(frame)
        assert bad.recv(1) == b"", name  # closed without an answer
        bad.close()
        assert good.get(1, b"before")[0] == b"v", name
        good.put(1, name.encode(), b"w")
        fresh = KvConn(shared_daemon.kv_port)
        assert fresh.get(1, name.encode())[0] == b"w", name
        fresh.close()
    good.close()
    log = shared_daemon.log()
    assert "malformed frame" in log
    assert "frame of 4294967280 bytes is over the limit" in log


def test_frame_cut_short_by_the_client(shared_daemon):
    bad = socket.create_connection(("127.0.0.1", shared_daemon.kv_port), timeout=30)
    bad.sendall(struct.pack("<I", 1000) + b"x" * 10)
    bad.close()
    kv = KvConn(shared_daemon.kv_port)
    kv.put(1, b"k", b"v")
    assert kv.get(1, b"k")[0] == b"v"
    kv.close()
    os.kill(shared_daemon.pid(), 0)


OTHER_USER_CLIENT = r"""
import encodings.idna, json, os, socket, struct, sys
os.setgid(65534)
os.setuid(65534)  # from here on nothing more is imported: the interpreter's files may be out of reach
kv_port, web_port = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", kv_port), timeout=30)
s.sendall(struct.pack("<I", 4) + bytes(4))
try:
    kv = s.recv(1)
except ConnectionResetError:  # closed with the frame unread
    kv = b""
w = socket.create_connection(("127.0.0.1", web_port), timeout=30)
w.sendall(b"GET /clickhouse?query=SELECT%201 HTTP/1.1\r\nHost: localhost\r\nX-ClickHouse-User: collector\r\n"
          b"Connection: close\r\n\r\n")
web = int(w.recv(64).split()[1])
print(json.dumps({"kv": kv.hex(), "web": web}))
"""


@pytest.mark.skipif(os.getuid() != 0, reason="needs root to run a client as another user")
def test_another_users_process_is_refused(shared_daemon):
    res = subprocess.run([sys.executable, "-c", OTHER_USER_CLIENT, str(shared_daemon.kv_port),
                          str(shared_daemon.web_port)], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == '{"kv": "", "web": 403}'
    assert "another user's process" in shared_daemon.log()
    # The daemon's own user is still served.
    assert shared_daemon.get("/clickhouse?query=SELECT%201") == b"1\n"


def test_dual_stack_client_of_the_user_is_served(shared_daemon):
    """An IPv6 socket that reaches the IPv4 listener (through ::ffff:127.0.0.1,
    as dual-stack clients connect) belongs to the user like any other."""
    kv = KvConn(shared_daemon.kv_port, "::ffff:127.0.0.1")
    assert kv.sock.family == socket.AF_INET6
    kv.put(1, b"dual", b"stack")
    assert kv.get(1, b"dual")[0] == b"stack"
    kv.close()
    req = urllib.request.Request("http://[::ffff:127.0.0.1]:%d/clickhouse?query=SELECT%%201" % shared_daemon.web_port,
                                 headers=shared_daemon.CH_HEADERS)
    with urllib.request.urlopen(req, timeout=30) as r:
        assert r.read() == b"1\n"


@pytest.mark.parametrize("headers", [{}, {"X-ClickHouse-User": "collector", "Origin": "https://example.org"}])
def test_result_store_refuses_what_a_browser_sends(shared_daemon, headers):
    with pytest.raises(urllib.error.HTTPError) as e:
        shared_daemon.get("/clickhouse?query=SELECT%201", headers=headers)
    assert e.value.code == 403
    assert shared_daemon.get("/health", headers=headers) == b"ok"
