"""qorl: runs the local QUON daemon.

    qorl daemon up         run the daemon in the foreground (logs also to stderr)
    qorl daemon up --bg    start it in the background and return once it serves
    qorl daemon down       stop it
    qorl daemon status     say whether it runs, where, and whether it answers

Exit status: 0 on success; 1 when the command failed (a second `daemon up`
in the foreground, a daemon that cannot start or stop); `status` exits 3 when
no daemon runs and 1 when one runs but does not answer. `up --bg` while a
daemon runs says so and exits 0: what it was asked for, a running daemon,
holds.
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

from . import daemon, daemon_config
from .paths import HomeError, LocalHome, atomic_write

START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0


def _say(text: str) -> None:
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def _complain(text: str) -> None:
    sys.stderr.write("qorl: " + text + "\n")
    sys.stderr.flush()


def _adopt(home: LocalHome, pid: int) -> None:
    """Puts back the pid file (and default.env) of a daemon that runs, for a
    caller that removed them before asking for a start."""
    if pid and not home.pid_file.exists():
        atomic_write(home.pid_file, b"%d\n" % pid)
    if not home.default_env.exists():
        atomic_write(home.default_env, b"ENV=local\n")


def _wait_ready(read_fd: int, timeout: float) -> str:
    """"ready", "ended" (the daemon closed the pipe, as it does when it exits
    before serving) or "timeout"."""
    deadline = time.monotonic() + timeout
    got = b""
    while b"\n" not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_fd], [], [], left)[0]:
            return "timeout"
        chunk = os.read(read_fd, 64)
        if not chunk:
            return "ended"
        got += chunk
    return "ready" if got.startswith(b"ready") else "ended"


def up_background(home: LocalHome) -> int:
    holder = daemon.lock_holder(home)
    if holder is not None:
        _adopt(home, holder)
        _say(str(daemon.AlreadyRunning(holder)))
        return 0
    home.log_file.parent.mkdir(parents=True, exist_ok=True)
    r, w = os.pipe()
    with open(home.log_file, "ab") as log:
        log_start = log.tell()
        child = subprocess.Popen(
            [sys.executable, "-m", "qorl", "daemon", "up", "--ready-fd", str(w)],
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True, cwd="/")
    os.close(w)
    try:
        ready = _wait_ready(r, START_TIMEOUT)
    finally:
        os.close(r)
    if ready == "ready":
        _say("QUON daemon started (pid %d); log: %s" % (child.pid, home.log_file))
        return 0
    try:
        code = child.wait(timeout=START_TIMEOUT if ready == "ended" else 0)
    except subprocess.TimeoutExpired:
        code = None
    if code is None:
        _complain("the daemon (pid %d) did not report ready within %d s; see %s"
                  % (child.pid, START_TIMEOUT, home.log_file))
        return 1
    holder = daemon.lock_holder(home)
    if holder is not None:  # another start won the race
        _adopt(home, holder)
        _say(str(daemon.AlreadyRunning(holder)))
        return 0
    reason = _start_error(home, log_start)
    _complain("the daemon failed to start (exit status %d)%s; see %s"
              % (code, ": " + reason if reason else "", home.log_file))
    return 1


def _start_error(home: LocalHome, offset: int) -> str:
    """The reason a background start gave in the log (its last "qorl: "
    line written after `offset`), or ""."""
    try:
        with open(home.log_file, "rb") as f:
            f.seek(offset)
            text = f.read(1 << 16).decode("utf-8", "replace")
    except OSError:
        return ""
    lines = [line[len("qorl: "):] for line in text.splitlines() if line.startswith("qorl: ")]
    return lines[-1] if lines else ""


def up_foreground(home: LocalHome, ready_fd) -> int:
    try:
        return daemon.run(home, ready_fd, log_to_stderr=ready_fd is None)
    except daemon.StartError as e:
        _complain(str(e))  # in the background, standard error is the log file
        return 1


def _wait_exit(pid: int, timeout: float) -> bool:
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], timeout)[0])
    finally:
        os.close(fd)


def down(home: LocalHome) -> int:
    holder = daemon.lock_holder(home)
    if holder is None:
        try:
            home.pid_file.unlink()  # left by a daemon that was killed
        except OSError:
            pass
        _say("QUON daemon is not running")
        return 0
    if not holder:
        _complain("a daemon holds %s but has not written its pid yet; try again" % home.lock_file)
        return 1
    try:
        os.kill(holder, signal.SIGTERM)
    except ProcessLookupError:
        pass
    if not _wait_exit(holder, STOP_TIMEOUT):
        _complain("the daemon (pid %d) did not stop within %d s" % (holder, STOP_TIMEOUT))
        return 1
    _say("QUON daemon stopped (pid %d)" % holder)
    return 0


def status(home: LocalHome) -> int:
    holder = daemon.lock_holder(home)
    if holder is None:
        _say("QUON daemon is not running")
        return 3
    _say("QUON daemon is running (pid %d)" % holder)
    try:
        cfg = daemon_config.load(home.config)
    except (daemon_config.ConfigError, OSError) as e:
        _complain("cannot read the daemon configuration: %s" % e)
        return 1
    web = "http://localhost:%d" % cfg.web_port
    try:
        with urllib.request.urlopen(web + "/health", timeout=5) as r:
            health = "answers (HTTP %d)" % r.status
            healthy = True
    except urllib.error.HTTPError as e:
        health, healthy = "answers (HTTP %d)" % e.code, True
    except OSError as e:
        health, healthy = "does not answer: %s" % getattr(e, "reason", e), False
    _say("  web:  %s %s" % (web, health))
    _say("  kv:   localhost:%d" % cfg.kv_port)
    _say("  home: %s" % home.home)
    _say("  log:  %s" % home.log_file)
    return 0 if healthy else 1


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="qorl", description="Runs the local QUON daemon.")
    sub = p.add_subparsers(dest="group", required=True)
    d = sub.add_parser("daemon", help="the local daemon").add_subparsers(dest="command", required=True)
    up = d.add_parser("up", help="start the daemon")
    up.add_argument("--bg", action="store_true", help="run it in the background; return once it serves")
    up.add_argument("--ready-fd", type=int, help=argparse.SUPPRESS)
    d.add_parser("down", help="stop the daemon")
    d.add_parser("status", help="say whether the daemon runs and answers")
    args = p.parse_args(argv)
    try:
        home = LocalHome.current()
        if args.command == "up":
            if args.bg:
                return up_background(home)
            return up_foreground(home, args.ready_fd)
        if args.command == "down":
            return down(home)
        return status(home)
    except (HomeError, OSError) as e:
        _complain(str(e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
