"""The daemon process: one per user, serving the local environment.

Start-up, in order: take the lock (`daemon.lock`, held with flock for the
daemon's life, so a second daemon of the same user is refused however its
pid file looks), read `daemon.yaml`, open the stores (the KV store, then the
result store with its tables), bind the listening sockets on the loopback
interface, write the environment files, and only then write `daemon.pid`
and report ready: a client that sees a live pid and an answer on `/health`
finds every service up.

SIGTERM or SIGINT stops it: both services stop listening and end their
connections once the request in hand is answered; a connection still open
`stop_grace()` seconds later (its client neither sends the rest of its
request nor reads the answer) is cut, so a stuck client never holds the
daemon up. Then the stores close and the pid file goes. After a SIGKILL the lock goes with the process; the next start
reopens the stores (SQLite recovers its write-ahead log, ClickHouse its parts).
"""

import asyncio
import errno
import fcntl
import logging
import os
import signal
import socket
import stat
import sys

from . import daemon_config, port_holder
from .paths import LocalHome, atomic_write, read_env_file

log = logging.getLogger("qorl.daemon")

LOOPBACK_ADDRS = (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6))
STOP_GRACE = 5.0


def stop_grace() -> float:
    """Seconds a stop waits for busy connections before it cuts them
    (QORL_STOP_GRACE, default 5)."""
    try:
        return max(0.0, float(os.environ.get("QORL_STOP_GRACE", STOP_GRACE)))
    except ValueError:
        return STOP_GRACE


class StartError(Exception):
    pass


class AlreadyRunning(StartError):
    def __init__(self, pid):
        self.pid = pid
        super().__init__("QUON daemon is already running%s; stop it first with 'qorl daemon down'"
                         % (" (pid %d)" % pid if pid else ""))


def lock_holder(home: LocalHome):
    """The pid of the daemon that holds the lock, or None when no daemon runs
    (0 when one runs but has not written its pid yet)."""
    try:
        fd = os.open(home.lock_file, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
            return int(text) if text.isdigit() else 0
        return None
    finally:
        os.close(fd)


def _take_lock(home: LocalHome) -> int:
    home.home.mkdir(parents=True, exist_ok=True)
    fd = os.open(home.lock_file, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise AlreadyRunning(lock_holder(home)) from None
    os.ftruncate(fd, 0)
    os.pwrite(fd, b"%d\n" % os.getpid(), 0)
    return fd


def _listen(port: int, what: str):
    socks = []
    for addr, family in LOOPBACK_ADDRS:
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 on this machine
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((addr, port))
            s.listen(128)
            s.setblocking(False)
        except OSError as e:
            s.close()
            if family == socket.AF_INET6 and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                continue
            for other in socks:
                other.close()
            text = "Cannot listen for the %s service on %s port %d: %s" % (what, addr, port, e.strerror or e)
            if e.errno == errno.EADDRINUSE:
                held = port_holder.describe(port, web=what == "web")
                if held:
                    text += "; the port is " + held
            raise StartError(text) from None
        socks.append(s)
    return socks


def _close_all(socks):
    for s in socks:
        s.close()


def _cut_connections(ports) -> int:
    """Shuts down, both ways, every connected TCP socket of this process whose
    local port is one of `ports`: the services' accepted connections. Their
    transports then meet the end of the stream or a failed write and close
    the usual way. Returns how many were cut."""
    try:
        fds = [int(name) for name in os.listdir("/proc/self/fd")]
    except OSError:
        return 0
    cut = 0
    for fd in fds:
        try:
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                continue
            s = socket.socket(fileno=fd)
        except OSError:
            continue  # the directory's own descriptor, closed by now
        try:
            if s.family in (socket.AF_INET, socket.AF_INET6) and s.type == socket.SOCK_STREAM \
                    and s.getsockname()[1] in ports:
                s.getpeername()  # a listener has none
                s.shutdown(socket.SHUT_RDWR)
                cut += 1
        except OSError:
            pass
        finally:
            s.detach()
    return cut


async def _stop_services(http, kv, ports) -> None:
    """Stops the web service (`http`, its serving task, None when it never
    started) and the KV service, cutting their connections after the grace."""
    tasks = {asyncio.ensure_future(kv.close())}
    if http is not None:
        tasks.add(http)
    grace = stop_grace()
    _, busy = await asyncio.wait(tasks, timeout=grace)
    if busy:
        cut = _cut_connections(ports)
        log.warning("Cut %d client connection(s) still busy %g s after the stop", cut, grace)
        _, busy = await asyncio.wait(tasks, timeout=max(grace, 1.0))
        if busy:
            log.error("A service did not stop after its connections were cut; leaving it")
            for t in busy:
                t.cancel()
    for t in tasks:
        if t.done() and not t.cancelled() and t.exception() is not None:
            log.error("Stopping a service failed: %s", t.exception())


def write_env_files(home: LocalHome, cfg) -> None:
    web = "http://localhost:%d" % cfg.web_port
    text = ("ENV_TYPE=local\nWEB_ADDR=%s\nKV_ADDR=localhost:%d\nCLICKHOUSE_HTTPS_ADDR=%s/clickhouse\n"
            % (web, cfg.kv_port, web))
    if not home.client_env.exists() or home.client_env.read_text(errors="replace") != text:
        atomic_write(home.client_env, text.encode())
    if not home.default_env.exists():
        atomic_write(home.default_env, b"ENV=local\n")
    elif read_env_file(home.default_env).get("ENV") != "local":
        log.info("%s names another environment; it stays the current one", home.default_env)


def setup_logging(home: LocalHome, to_stderr: bool) -> None:
    home.log_file.parent.mkdir(parents=True, exist_ok=True)
    fmt = logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s")
    root = logging.getLogger()
    root.setLevel(logging.INFO)
    handlers = [logging.FileHandler(home.log_file)]
    if to_stderr:
        handlers.append(logging.StreamHandler(sys.stderr))
    for h in handlers:
        h.setFormatter(fmt)
        root.addHandler(h)


def run(home: LocalHome, ready_fd=None, log_to_stderr=False) -> int:
    """Runs the daemon in this process until SIGTERM or SIGINT. Raises
    StartError when it cannot start; `ready_fd` gets "ready\\n" once it serves.
    Logging starts once the lock is held, so a refused start leaves the
    running daemon's log alone."""
    lock_fd = _take_lock(home)
    setup_logging(home, log_to_stderr)
    try:
        return asyncio.run(_serve(home, ready_fd))
    finally:
        os.close(lock_fd)


async def _serve(home: LocalHome, ready_fd) -> int:
    from hypercorn.asyncio import serve as serve_http
    from hypercorn.config import Config

    from .kv_server import KvService
    from .kv_store import KvStore
    from .result_store import ResultStore
    from .web import WebApp

    try:
        cfg = daemon_config.load(home.config)
    except (daemon_config.ConfigError, OSError) as e:
        raise StartError("Cannot read the daemon configuration: %s" % e) from None
    if cfg.listen_on_docker_bridge or cfg.extra_listen_addrs:
        log.warning("The daemon listens on the loopback interface only; listen_on_docker_bridge and "
                    "extra_listen_addrs of %s are not served", home.config)
    log.info("Starting the QUON daemon (pid %d) in %s", os.getpid(), home.home)
    web_socks = _listen(cfg.web_port, "web")
    try:
        kv_socks = _listen(cfg.kv_port, "KV")
    except StartError:
        _close_all(web_socks)
        raise
    try:
        kv_store = KvStore(home.kv_file)
    except Exception as e:
        _close_all(web_socks + kv_socks)
        raise StartError("Cannot open the KV store %s: %s" % (home.kv_file, e)) from None
    try:
        result_store = ResultStore(home.clickhouse_dir)
    except Exception as e:
        kv_store.close()
        _close_all(web_socks + kv_socks)
        raise StartError("Cannot open the result store in %s: %s" % (home.clickhouse_dir, e)) from None
    app = WebApp(result_store, cfg.web_port, cfg.kv_port, home.home)
    kv = KvService(kv_store)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    http = None
    try:
        await kv.listen(kv_socks)
        config = Config()
        # hypercorn takes the descriptors over (and closes them).
        config.bind = ["fd://%d" % s.detach() for s in web_socks]
        web_socks = []
        config.accesslog = None
        config.errorlog = logging.getLogger("qorl.web")
        config.keep_alive_timeout = 60
        http = asyncio.ensure_future(serve_http(app, config, shutdown_trigger=stop.wait))
        write_env_files(home, cfg)
        atomic_write(home.pid_file, b"%d\n" % os.getpid())
        log.info("QUON daemon serving: web http://localhost:%d, KV localhost:%d", cfg.web_port, cfg.kv_port)
        if ready_fd is not None:
            os.write(ready_fd, b"ready\n")
            os.close(ready_fd)
        await stop.wait()
        log.info("QUON daemon stopping")
    finally:
        stop.set()
        await _stop_services(http, kv, (cfg.web_port, cfg.kv_port))
        app.close()
        kv_store.close()
        result_store.close()
        _close_all(web_socks)
        try:
            if home.pid_file.read_text().strip() == str(os.getpid()):
                home.pid_file.unlink()
        except OSError:
            pass
    log.info("QUON daemon stopped")
    return 0
