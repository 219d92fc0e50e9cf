"""The real local daemon, run from this repository's qorl/ sources with the
interpreter of the test run, in a home of its own with free ports."""

import os
import pathlib
import select
import signal
import socket
import subprocess
import sys
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
QORL_SRC = ROOT / "qorl" / "src"
sys.path.insert(0, str(ROOT / "tests" / "servers"))

import kv_stub  # noqa: E402  the KV stand-in's frame writer and reader, independent of the daemon's
from ports import reserve_port as free_port  # noqa: E402


def qorl_env(home: pathlib.Path) -> dict:
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["PYTHONPATH"] = str(QORL_SRC) + os.pathsep + env.get("PYTHONPATH", "")
    for k in [k for k in env if k.startswith("QUON_")]:
        del env[k]
    return env


def write_ports(home: pathlib.Path, web_port: int, kv_port: int) -> None:
    local = home / ".quon" / "local.env"
    local.mkdir(parents=True, exist_ok=True)
    (local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n" % (web_port, kv_port))


class Daemon:
    def __init__(self, home: pathlib.Path):
        self.home = home
        self.local = home / ".quon" / "local.env"
        self.web_port = free_port()
        self.kv_port = free_port()
        self.env = qorl_env(home)
        write_ports(home, self.web_port, self.kv_port)

    def qorl(self, *args, timeout=90):
        return subprocess.run([sys.executable, "-m", "qorl", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def up(self):
        res = self.qorl("daemon", "up", "--bg")
        assert res.returncode == 0, res.stdout + res.stderr + self.log()
        return res

    def down(self):
        res = self.qorl("daemon", "down")
        assert res.returncode == 0, res.stdout + res.stderr
        return res

    def pid(self) -> int:
        return int((self.local / "daemon.pid").read_text())

    def log(self) -> str:
        try:
            return (self.local / "web" / "web.log").read_text()
        except OSError:
            return ""

    def url(self, path: str) -> str:
        return "http://127.0.0.1:%d%s" % (self.web_port, path)

    # What the result-store client sends with every request.
    CH_HEADERS = {"X-ClickHouse-User": "collector"}

    def get(self, path: str, headers=None) -> bytes:
        req = urllib.request.Request(self.url(path), headers=self.CH_HEADERS if headers is None else headers)
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read()

    def sql(self, text: str, fmt: str = "TabSeparated") -> str:
        req = urllib.request.Request(self.url("/clickhouse?default_format=" + fmt), data=text.encode(),
                                     headers=self.CH_HEADERS)
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.read().decode()

    def kill(self):
        try:
            pid = self.pid()
        except (OSError, ValueError):
            return
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            return
        try:
            os.kill(pid, signal.SIGKILL)
            select.select([fd], [], [], 30)
        finally:
            os.close(fd)


def _running(home):
    d = Daemon(home)
    d.up()
    yield d
    res = d.qorl("daemon", "down")
    if res.returncode != 0:
        d.kill()


@pytest.fixture
def daemon(tmp_path):
    """A daemon of the test's own, to stop, kill or restart."""
    yield from _running(tmp_path / "home")


@pytest.fixture(scope="module")
def shared_daemon(tmp_path_factory):
    """One daemon for the tests of a module that only talk to it."""
    yield from _running(tmp_path_factory.mktemp("shared") / "home")


class KvConn:
    """One client connection to the KV service, one request at a time."""

    def __init__(self, port: int, host: str = "127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.next_id = 0

    def close(self):
        self.sock.close()

    def _exchange(self, tag, member):
        req_id = self.next_id
        self.next_id += 1
        buf = kv_stub.finish([("u64", req_id) if req_id else None, ("u8", tag), ("table", member)])
        self.sock.sendall(len(buf).to_bytes(4, "little") + buf)
        head = kv_stub.read_exact(self.sock, 4)
        if head is None:
            raise ConnectionError("the service closed the connection")
        body = kv_stub.read_exact(self.sock, int.from_bytes(head, "little"))
        resp = kv_stub.root(body)
        assert resp.scalar(0, "<Q") == req_id
        return resp.scalar(1, "<B"), resp.table(2)

    def put(self, ns, key, value, metadata=b""):
        tag, member = self._exchange(kv_stub.PUT_REQUEST,
                                     [("u8", ns), ("table", kv_stub.item_fields((0, key, value, metadata)))])
        assert tag == kv_stub.PUT_RESPONSE
        err = member.bytes(0)
        assert not err, err

    def get(self, ns, key):
        """(value, metadata, timestamp) or None."""
        tag, member = self._exchange(kv_stub.GET_REQUEST, [("u8", ns), ("vec", key)])
        assert tag == kv_stub.GET_RESPONSE
        item = member.table(0)
        return None if item is None else (item.bytes(2), item.bytes(3) or b"", item.scalar(0, "<q"))

    def try_put(self, ns, key, value, metadata=b""):
        """The item that was already there (value, metadata), or None when stored."""
        tag, member = self._exchange(kv_stub.TRY_PUT_REQUEST,
                                     [("u8", ns), ("table", kv_stub.item_fields((0, key, value, metadata)))])
        assert tag == kv_stub.GET_RESPONSE
        item = member.table(0)
        return None if item is None else (item.bytes(2), item.bytes(3) or b"")
