"""What is set up in this process, and where the scenario's marks go."""
import os
import pathlib
import time

# Scopes set up and not yet torn down in this process, in order.
ACTIVE = []
# Scopes torn down in this process, in order.
TORN_DOWN = []

MARKS = pathlib.Path(os.environ.get("TEARDOWN_MARKS", pathlib.Path(__file__).resolve().parents[2] / "marks"))


def mark(name, text=""):
    MARKS.mkdir(exist_ok=True)
    (MARKS / name).write_text(text or str(os.getpid()))


def read(name):
    try:
        return (MARKS / name).read_text()
    except FileNotFoundError:
        return None


def age(name):
    """Seconds since mark ``name`` was written; -1 when it was not."""
    try:
        return time.time() - (MARKS / name).stat().st_mtime
    except FileNotFoundError:
        return -1.0


def wait_for(check, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def scope(name):
    """A fixture body: ``name`` is active while it is set up."""
    ACTIVE.append(name)
    try:
        yield name
    finally:
        ACTIVE.remove(name)
        TORN_DOWN.append(name)
