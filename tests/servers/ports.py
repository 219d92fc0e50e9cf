"""Ports for the daemons that tests start.

The suites of several interpreters run side by side on one machine, and a
test that stops a daemon and starts it again needs its ports to stay free in
between. A port the kernel hands out for bind(0) lies in the ephemeral range,
where any process asking for one may get it the moment it is released. Ports
here come from below that range, and each is reserved by a file naming the
process that holds it, for that process' lifetime; a reservation whose
process is gone is taken over.
"""

import atexit
import os
import pathlib
import random
import socket
import tempfile

_DIR = pathlib.Path(tempfile.gettempdir()) / "quon-test-ports"
_LOW, _HIGH = 20000, 32000
_held: list = []


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _release() -> None:
    for path, owner in _held:
        if owner == os.getpid():  # a forked child leaves its parent's reservations
            try:
                path.unlink()
            except FileNotFoundError:
                pass


atexit.register(_release)


def reserve_port() -> int:
    """A port on 127.0.0.1 that is free now and that no other test process
    of this machine gets while this one runs."""
    _DIR.mkdir(exist_ok=True)
    rng = random.Random()
    for _ in range(5000):
        port = rng.randrange(_LOW, _HIGH)
        path = _DIR / str(port)
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        except FileExistsError:
            try:
                pid = int(path.read_text() or 0)
            except (OSError, ValueError):
                continue
            if pid and not _alive(pid):
                try:
                    path.unlink()
                except FileNotFoundError:
                    pass
            continue
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        _held.append((path, os.getpid()))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue  # held by a program outside the tests: keep it reserved, try another
        return port
    raise RuntimeError("no free port between %d and %d for a test daemon" % (_LOW, _HIGH))
