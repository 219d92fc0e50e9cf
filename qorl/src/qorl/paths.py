"""Where the daemon keeps its files, and the environment files it writes.

Environments live under the environments root, ``~/.quon``; the daemon is the
service of the environment "local", whose home is ``~/.quon/local.env``. In
that home:

    daemon.yaml          listening ports (read; created with defaults)
    daemon.pid           the daemon's process id while it serves
    daemon.lock          held (flock) by the running daemon: one per user
    web/web.log          the daemon's log
    services-client.env  where clients of this environment find its services
    clickhouse/          the result store's data
    kv/kv.sqlite3        the KV store

``default.env`` in the root names the current environment; the daemon writes
it (``ENV=local``) only when it is missing, so a user's choice stands.
"""

import os
import pathlib
import pwd

LOCAL_ENV_ID = "local"


class HomeError(Exception):
    pass


def home_dir() -> pathlib.Path:
    home = os.environ.get("HOME")
    if home:
        return pathlib.Path(home)
    try:
        return pathlib.Path(pwd.getpwuid(os.getuid()).pw_dir)
    except KeyError:
        raise HomeError("Cannot determine home directory: set HOME or QUON_HOME") from None


def envs_root() -> pathlib.Path:
    return home_dir() / ".quon"


def env_home_for(env_id: str) -> pathlib.Path:
    return envs_root() / ("%s.env" % env_id)


class LocalHome:
    """The files of the local environment's home."""

    def __init__(self, home: pathlib.Path):
        self.home = home
        self.config = home / "daemon.yaml"
        self.pid_file = home / "daemon.pid"
        self.lock_file = home / "daemon.lock"
        self.log_file = home / "web" / "web.log"
        self.client_env = home / "services-client.env"
        self.clickhouse_dir = home / "clickhouse"
        self.kv_file = home / "kv" / "kv.sqlite3"
        self.default_env = home.parent / "default.env"

    @classmethod
    def current(cls) -> "LocalHome":
        return cls(env_home_for(LOCAL_ENV_ID))


def read_env_file(path: pathlib.Path) -> dict:
    """KEY=VALUE lines; a missing or unreadable file reads as empty."""
    try:
        text = path.read_bytes().decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return {}
    out = {}
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for line in lines:
        if line.endswith("\r"):
            line = line[:-1]
        key, sep, value = line.partition("=")
        if sep:
            out[key.strip()] = value.strip()
    return out


def atomic_write(path: pathlib.Path, data: bytes) -> None:
    """Writes a temporary file beside `path` and renames it over `path`, so a
    reader sees the old or the new file, never part of one."""
    tmp = path.with_name(path.name + ".%d.tmp" % os.getpid())
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
