import io
import logging
import os
import subprocess
import sys

from app import jobs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_basic_config_of_the_conftest_holds():
    root = logging.getLogger()
    assert root.level == logging.INFO
    # The conftest's handler, and during the test pytest's own two.
    assert [type(h).__name__ for h in root.handlers if type(h).__module__ == "logging"] == ["StreamHandler"]
    assert root.handlers[0].formatter._fmt == "%(levelname)s|%(name)s|%(message)s"


def test_caplog_sees_info_records(caplog):
    jobs.run("a")
    assert "job a started" in caplog.text
    assert [r.getMessage() for r in caplog.records] == ["job a started", "job a is slow"]


def test_caplog_at_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="app")
    logging.getLogger("app.x").debug("fine detail")
    assert caplog.messages == ["fine detail"]


def _child(name):
    return subprocess.run([sys.executable, "-m", "app." + name], cwd=ROOT, capture_output=True, text=True,
                          timeout=60)


def test_child_with_its_own_logging():
    res = _child("child_configured")
    assert res.returncode == 0, res.stderr
    assert res.stderr == ("INFO app.jobs: job child started\nWARNING app.jobs: job child is slow\n"
                          "ERROR app.child: child done\n"), repr(res.stderr)


def test_child_without_logging_set_up():
    res = _child("child_plain")
    assert res.returncode == 0, res.stderr
    assert res.stderr == "job plain is slow\n", repr(res.stderr)
    assert res.stdout == "handlers: []\n", repr(res.stdout)


class CallerFormatter(logging.Formatter):
    """Names the code that logged: the first frame outside the logging
    package, as structured-logging libraries find it."""

    def format(self, record):
        f = sys._getframe(1)
        while f.f_globals.get("__name__", "").startswith("logging"):
            f = f.f_back
        return "%s.%s: %s" % (f.f_globals["__name__"], f.f_code.co_name, record.getMessage())


def test_formatter_finds_the_calling_code():
    out = io.StringIO()
    handler = logging.StreamHandler(out)
    handler.setFormatter(CallerFormatter())
    logging.getLogger("app").addHandler(handler)
    try:
        jobs.run("b")
    finally:
        logging.getLogger("app").removeHandler(handler)
    assert out.getvalue().splitlines() == ["app.jobs.run: job b started", "app.jobs.run: job b is slow"]
