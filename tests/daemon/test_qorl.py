"""`qorl daemon up/down/status`, the files the daemon writes, its web
endpoints, and what survives a restart."""

import json
import os
import socket
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import Daemon, KvConn


def test_lifecycle_files_and_endpoints(daemon):
    pid = daemon.pid()
    os.kill(pid, 0)
    st = daemon.qorl("daemon", "status")
    assert st.returncode == 0, st.stdout + st.stderr
    assert "QUON daemon is running (pid %d)" % pid in st.stdout
    assert "http://localhost:%d answers (HTTP 200)" % daemon.web_port in st.stdout

    assert daemon.get("/health") == b"ok"
    cfg = json.loads(daemon.get("/getEnvConfig?client=internal"))
    web = "http://localhost:%d" % daemon.web_port
    assert cfg == {"typ": "local", "master_default_port": 40111, "web_addr": web,
                   "kv_addr": "localhost:%d" % daemon.kv_port, "db_addr": web + "/clickhouse",
                   "use_web_tunnel": False, "public_url": "", "insecure": True, "db_name": "", "is_remote": False}
    with pytest.raises(urllib.error.HTTPError) as e:
        daemon.get("/nothing")
    assert e.value.code == 404

    assert (daemon.home / ".quon" / "default.env").read_text() == "ENV=local\n"
    assert (daemon.local / "services-client.env").read_text() == (
        "ENV_TYPE=local\nWEB_ADDR=%s\nKV_ADDR=localhost:%d\nCLICKHOUSE_HTTPS_ADDR=%s/clickhouse\n"
        % (web, daemon.kv_port, web))
    assert "QUON daemon serving" in daemon.log()

    idle = KvConn(daemon.kv_port)  # a client's open connection does not hold the daemon up
    idle.put(1, b"k", b"v")
    down = daemon.qorl("daemon", "down")
    assert down.returncode == 0 and "QUON daemon stopped (pid %d)" % pid in down.stdout
    assert idle.sock.recv(1) == b""
    idle.close()
    assert not (daemon.local / "daemon.pid").exists()
    st = daemon.qorl("daemon", "status")
    assert st.returncode == 3 and "QUON daemon is not running" in st.stdout
    assert daemon.qorl("daemon", "down").returncode == 0  # nothing to stop is no failure


def test_second_up_is_refused(daemon):
    pid = daemon.pid()
    fg = daemon.qorl("daemon", "up")
    assert fg.returncode == 1
    assert fg.stderr == ("qorl: QUON daemon is already running (pid %d); stop it first with 'qorl daemon down'\n"
                         % pid)
    assert "already running" not in daemon.log()

    # A start in the background while one runs leaves the running one in
    # place, and puts back a pid file that a caller removed before asking.
    (daemon.local / "daemon.pid").unlink()
    bg = daemon.qorl("daemon", "up", "--bg")
    assert bg.returncode == 0, bg.stderr
    assert "already running (pid %d)" % pid in bg.stdout
    assert daemon.pid() == pid
    os.kill(pid, 0)


def test_a_default_env_naming_another_environment_is_kept(tmp_path):
    d = Daemon(tmp_path / "home")
    (d.home / ".quon" / "default.env").write_text("ENV=staging\n")
    d.up()
    try:
        assert (d.home / ".quon" / "default.env").read_text() == "ENV=staging\n"
    finally:
        d.down()


@pytest.mark.parametrize("config, message", [
    ("web_port: 29111\n", "missing field `listen`"),
    ("listen:\n  web_port: 70000\n", "expected a port from 0 to 65535"),
    ("listen:\n  kv_port: 1\n  kv_port: 2\n", "duplicate field `kv_port`"),
])
def test_bad_configuration_fails_the_start_with_its_reason(tmp_path, config, message):
    d = Daemon(tmp_path / "home")
    (d.local / "daemon.yaml").write_text(config)
    res = d.qorl("daemon", "up", "--bg")
    assert res.returncode == 1
    assert "failed to start" in res.stderr
    assert message in d.log()
    assert not (d.local / "daemon.pid").exists()


@pytest.mark.parametrize("service", ["web", "KV"])
def test_port_held_by_another_homes_daemon_fails_the_start_naming_it(tmp_path, service):
    """A daemon of another home holds one of the ports: the start fails, and
    its reason names that daemon (its home and pid) and how to stop it, in
    the log and in what `up --bg` says."""
    first = Daemon(tmp_path / "a")
    first.up()
    try:
        second = Daemon(tmp_path / "b")
        web, kv = (first.web_port, second.kv_port) if service == "web" else (second.web_port, first.kv_port)
        (second.local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n" % (web, kv))
        res = second.qorl("daemon", "up", "--bg")
        assert res.returncode == 1
        port = web if service == "web" else kv
        reason = ("Cannot listen for the %s service on 127.0.0.1 port %d: Address already in use; the port is held "
                  "by the QUON daemon of %s (pid %d); stop it with: HOME=%s qorl daemon down"
                  % (service, port, first.local, first.pid(), tmp_path / "a"))
        assert reason in second.log()
        assert res.stderr.startswith("qorl: the daemon failed to start (exit status 1): " + reason), res.stderr
        assert not (second.local / "daemon.pid").exists()
    finally:
        first.down()


def test_port_held_by_another_program_names_the_process(tmp_path):
    d = Daemon(tmp_path / "home")
    with socket.socket() as s:
        s.bind(("127.0.0.1", d.web_port))
        s.listen()
        res = d.qorl("daemon", "up", "--bg")
    assert res.returncode == 1
    assert ("Cannot listen for the web service on 127.0.0.1 port %d: Address already in use; the port is held by "
            "process %d (" % (d.web_port, os.getpid())) in res.stderr, res.stderr


def test_restart_keeps_rows_and_values(daemon):
    daemon.sql("INSERT INTO configs (type, name, data, admin_id, time) VALUES "
               "('admin_config', 'n', map('value', '{}'), 'me', now64(9))")
    kv = KvConn(daemon.kv_port)
    kv.put(1, b"job", b"graph bytes", b"meta")
    kv.close()

    daemon.down()
    daemon.up()

    assert daemon.sql("SELECT type, data['value'], admin_id FROM configs") == "admin_config\t{}\tme\n"
    kv = KvConn(daemon.kv_port)
    assert kv.get(1, b"job")[:2] == (b"graph bytes", b"meta")
    kv.close()
    # The tables were made once: the layout version is recorded once.
    assert daemon.sql("SELECT version FROM quon_schema") == "1\n"
    assert sorted(daemon.sql("SHOW TABLES").split()) == [
        "configs", "job_status", "logs", "quon_schema", "resources", "spans", "sub_spans"]


def test_clickhouse_errors_and_readonly_get(shared_daemon):
    with pytest.raises(urllib.error.HTTPError) as e:
        shared_daemon.sql("SELECT * FROM no_such_table")
    assert e.value.code == 404
    assert e.value.headers["X-ClickHouse-Exception-Code"] == "60"
    with pytest.raises(urllib.error.HTTPError) as e:
        shared_daemon.get("/clickhouse?query=DROP%20TABLE%20spans")
    assert e.value.code == 400 and b"READONLY" in e.value.read()
    assert shared_daemon.get("/clickhouse?query=SELECT%20count()%20FROM%20spans") == b"0\n"
    # A setting given to one request does not stay for the next.
    assert shared_daemon.get("/clickhouse?log_comment=xyz&query=SELECT%20getSetting('log_comment')") == b"xyz\n"
    assert shared_daemon.get("/clickhouse?query=SELECT%20getSetting('log_comment')") == b"\n"


def test_each_request_runs_in_its_own_database_with_its_own_settings(shared_daemon):
    # The engine has one session: what a request sets must not reach the next,
    # also after a request failed half-way or changed the database itself.
    def ask(query, body=None):
        req = urllib.request.Request(shared_daemon.url("/clickhouse?" + query), data=body,
                                     headers=shared_daemon.CH_HEADERS)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.read().decode().strip()
        except urllib.error.HTTPError as e:
            return "error %d" % e.code

    probe = "query=" + urllib.parse.quote("SELECT currentDatabase(), getSetting('log_comment'), "
                                          "getSetting('max_threads')")
    shared_daemon.sql("CREATE DATABASE IF NOT EXISTS side")
    default_threads = ask(probe).split("\t")[2]
    steps = [
        ("database=side&log_comment=a&max_threads=3&" + probe, None, "side\ta\t3"),
        ("log_comment=b&" + probe, None, "default\tb\t%s" % default_threads),
        ("max_threads=3&" + probe, None, "default\t\t3"),
        ("max_threads=many&" + probe, None, "error 400"),  # refused: the engine keeps 3
        (probe, None, "default\t\t%s" % default_threads),
        ("database=side&" + probe, None, "side\t\t%s" % default_threads),
        ("", b"USE side", ""),
        (probe, None, "default\t\t%s" % default_threads),
        ("no%20such=1&" + probe, None, "error 400"),
        (probe, None, "default\t\t%s" % default_threads),
    ]
    for query, body, want in steps:
        assert ask(query, body) == want, query
