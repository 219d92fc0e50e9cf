"""Who holds a loopback port the daemon cannot listen on.

Another daemon, started under another home (a second user, a CI job, a test
with a temporary HOME) takes the same default ports; the start then fails,
and the error should say which daemon to stop. Two ways to tell:

- the web service answers who it is on `/health` (headers
  "x-quon-daemon-pid" and "x-quon-daemon-home"); a daemon of another user
  refuses the request with 403, which says that much;
- otherwise the kernel's socket table: the listening socket's owner, and for
  a process of this user, the process holding it (its descriptors name its
  `daemon.lock` when it is a daemon, and so its home). This also covers the
  KV port.

Everything here is best effort: what cannot be found is left out.
"""

import os
import pathlib
import pwd
import shlex
import urllib.error
import urllib.parse
import urllib.request

PID_HEADER = "x-quon-daemon-pid"
HOME_HEADER = "x-quon-daemon-home"
LOCK_NAME = "daemon.lock"
_TCP_LISTEN = "0A"


class Holder:
    def __init__(self, pid=None, home=None, uid=None, command=None, daemon=False):
        self.pid = pid  # process id, when known
        self.home = home  # the daemon's home (``<HOME>/.quon/local.env``), when known
        self.uid = uid  # owner of the socket, when known
        self.command = command  # the process's command line, when it is not a daemon
        self.daemon = daemon or home is not None  # a QUON daemon

    def describe(self) -> str:
        if self.home is not None:
            user_home = pathlib.Path(self.home).parent.parent
            pid = " (pid %d)" % self.pid if self.pid else ""
            return ("held by the QUON daemon of %s%s; stop it with: HOME=%s qorl daemon down"
                    % (self.home, pid, shlex.quote(str(user_home))))
        if self.uid is not None and self.uid != os.getuid():
            what = "the QUON daemon" if self.daemon else "a process"
            return "held by %s of user %s" % (what, _user_name(self.uid))
        if self.daemon:
            return "held by a QUON daemon of another user"
        if self.pid is not None:
            return "held by process %d (%s)" % (self.pid, self.command or "?")
        return ""


def _user_name(uid: int) -> str:
    try:
        return "%s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


def ask_web(port: int, timeout: float = 2.0):
    """The daemon answering on `port`, from its `/health` reply; None when
    nothing answers as a daemon there."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=timeout) as r:
            pid, home = r.headers.get(PID_HEADER), r.headers.get(HOME_HEADER)
            home = urllib.parse.unquote(home) if home else None
    except urllib.error.HTTPError as e:
        if e.code == 403 and b"its own user" in e.read():
            return Holder(daemon=True)  # of another user: its owner comes from the socket table
        return None
    except (OSError, ValueError):
        return None
    if not home:
        return None
    return Holder(pid=int(pid) if pid and pid.isdigit() else None, home=home)


def _listeners(port: int):
    """(uid, inode) of the sockets listening on `port`."""
    out = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if len(f) < 10 or f[3] != _TCP_LISTEN:
                continue
            if int(f[1].rsplit(":", 1)[1], 16) == port:
                out.append((int(f[7]), f[9]))
    return out


def _fd_links(pid: str):
    base = "/proc/%s/fd" % pid
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        try:
            yield os.readlink(os.path.join(base, name))
        except OSError:
            continue


def from_socket_table(port: int):
    """The holder of `port` as the kernel's tables tell it; None when no
    listening socket is found."""
    found = _listeners(port)
    if not found:
        return None
    uid = found[0][0]
    wanted = {"socket:[%s]" % inode for _, inode in found}
    try:
        pids = [p for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        pids = []
    for pid in pids:
        links = list(_fd_links(pid))
        if not wanted.intersection(links):
            continue
        for link in links:
            if link.endswith("/" + LOCK_NAME):
                return Holder(pid=int(pid), home=os.path.dirname(link), uid=uid)
        try:
            raw = pathlib.Path("/proc/%s/cmdline" % pid).read_bytes()
            command = " ".join(shlex.quote(a.decode(errors="replace")) for a in raw.split(b"\0") if a)
        except OSError:
            command = None
        return Holder(pid=int(pid), uid=uid, command=command)
    return Holder(uid=uid)


def describe(port: int, web: bool) -> str:
    """A text naming what holds `port` ("" when nothing can be told); `web`:
    the port is one the daemon's web service would use, so a daemon there
    answers on it."""
    holder = ask_web(port) if web else None
    if holder is None or holder.home is None:
        table = from_socket_table(port)
        if table is not None:
            table.daemon = table.daemon or (holder is not None and holder.daemon)
            holder = table
    return holder.describe() if holder is not None else ""
