"""The package's log forwarder (quon.sensor.logs) observes the program's
records without taking part in its logging: each case runs in a fresh
interpreter (pytest's own handlers sit on the root logger here) with a
stand-in session, and compares what the program sees with a run without the
forwarder."""
import json
import subprocess
import sys
import textwrap

import pytest

PROGRAMS = {
    # basicConfig after the forwarder: it configures the root logger as usual.
    "basic_config": """
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
        log = logging.getLogger("app")
        log.debug("not enabled")
        log.info("info line")
        log.warning("warning %s", "line")
    """,
    # No handler anywhere: warnings reach stderr through logging.lastResort.
    "last_resort": """
        logging.getLogger("app").info("nowhere")
        logging.getLogger("app").error("last resort %d", 1)
    """,
    # A handler of the program's own on one logger, not propagating.
    "own_handler": """
        log = logging.getLogger("app.db")
        log.propagate = False
        h = logging.StreamHandler(sys.stdout)
        h.setFormatter(logging.Formatter("[%(name)s] %(message)s"))
        log.addHandler(h)
        log.warning("own %s", "handler")
        try:
            raise KeyError("k")
        except KeyError:
            log.exception("failed")
    """,
    # The frames between the logger and its handlers: a formatter that names
    # the first frame outside the logging package (as structured-logging
    # libraries find the calling code), a handler whose emit fails
    # (handleError prints the call stack from the first frame outside the
    # logging package) and one whose handle raises through the logger.
    "frames": """
        import traceback
        class Caller(logging.Formatter):
            def format(self, record):
                f = sys._getframe(1)
                while f.f_globals.get("__name__", "").startswith("logging"):
                    f = f.f_back
                return "%s:%s %s" % (f.f_globals.get("__name__"), f.f_code.co_name, record.getMessage())
        class Broken(logging.Handler):
            def emit(self, record):
                try:
                    raise ValueError("emit failed")
                except ValueError:
                    self.handleError(record)
        class Raising(logging.Handler):
            def handle(self, record):
                raise KeyError("handle failed")
        log = logging.getLogger("app.frames")
        log.propagate = False
        h = logging.StreamHandler(sys.stdout)
        h.setFormatter(Caller())
        log.addHandler(h)
        def caller():
            log.warning("from %s", "caller")
        caller()
        log.removeHandler(h)
        log.addHandler(Broken())
        log.warning("to a broken handler")
        log.handlers[:] = [Raising()]
        try:
            log.warning("to a raising handler")
        except KeyError:
            print(traceback.format_exc())
    """,
}

RUNNER = """
import json, logging, sys
sys.path.insert(0, {stage!r})
from quon.sensor import logs

class Session:
    def __init__(self, fail):
        self.records, self.fail = [], fail
    def log(self, record, exc_dump=None):
        if self.fail:
            raise RuntimeError("session gone")
        self.records.append([record.name, record.levelno, record.getMessage(), exc_dump is not None])

session = Session({fail!r})
original = logging.Logger.callHandlers
forwarder = logs.install(session, level=logging.INFO) if {install!r} else None
{program}
root = logging.getLogger()
facts = {{"root_handlers": [type(h).__name__ for h in root.handlers], "root_level": root.level,
          "forwarded": session.records}}
logs.uninstall(forwarder)
facts["restored"] = logging.Logger.callHandlers is original
sys.stdout.flush()
print("FACTS " + json.dumps(facts))
"""


def run(stage_dir, program, install, fail=False):
    code = RUNNER.format(stage=str(stage_dir), fail=fail, install=install,
                         program=textwrap.dedent(PROGRAMS[program]))
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    out, _, facts = res.stdout.rpartition("FACTS ")
    return out, res.stderr, json.loads(facts)


@pytest.mark.parametrize("program, forwarded", [
    ("basic_config", [["app", 20, "info line", False], ["app", 30, "warning line", False]]),
    ("last_resort", [["app", 40, "last resort 1", False]]),
    ("own_handler", [["app.db", 30, "own handler", False], ["app.db", 40, "failed", True]]),
    ("frames", [["app.frames", 30, "from caller", False], ["app.frames", 30, "to a broken handler", False],
                ["app.frames", 30, "to a raising handler", False]]),
])
def test_program_sees_its_own_logging(stage_dir, program, forwarded):
    plain_out, plain_err, plain = run(stage_dir, program, install=False)
    out, err, facts = run(stage_dir, program, install=True)
    assert (out, err) == (plain_out, plain_err)
    assert facts["root_handlers"] == plain["root_handlers"] and facts["root_level"] == plain["root_level"]
    assert facts["forwarded"] == forwarded
    assert facts["restored"]
    # A session that fails to take a record changes nothing either.
    assert run(stage_dir, program, install=True, fail=True)[:2] == (plain_out, plain_err)
