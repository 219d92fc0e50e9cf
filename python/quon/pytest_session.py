"""The package's side of an accelerated pytest run.

``SessionHooks`` is the object ``TestSessionO3`` is built with. The engine
calls ``start_master()`` on the master (which then neither collects nor runs
tests itself: it waits for its vassal's collection, runs the event loop and
reports what the workers send back) and ``start_vassal()`` on the process that
collects and whose forked workers run the tests. Which of the two a process
became is ``SessionHooks.role`` after ``finish_load``.

Worker side (``Vassal``): each test is run through pytest's own
``pytest_runtest_protocol`` hook on the item the vassal collected, so that
every plugin's wrapper applies as in a plain run (``filterwarnings`` marks and
the ini's warning filters, assertion explanations, time-outs, reruns); the
reports the run logs are gathered on the worker and go back to the master as
the test's payload (JSON of pytest's serializable reports), and the test
span's result is set from them. Every fixture set up on a worker has
a "fixture" span with coverage, and each test records the fixtures it uses as
called spans, so a change in a fixture reaches the tests that use it even
where the fixture ran only once for many tests.

Master side (``Master``): ``master_item_finished`` turns a payload back into
``TestReport`` objects and hands them to pytest's reporting hooks, so the
terminal reporter, ``-rA`` summaries and the exit status work as in a plain
run; once pytest's session would stop (``-x``, ``--maxfail``) it tells the
engine to hand out no more tests.
"""
import functools
import inspect
import json
import os
import subprocess

from quon.sensor import o3

# Fixture scopes as the sensor numbers them.
FIXTURE_SCOPES = {"function": 16, "class": 17, "module": 18, "package": 19, "session": 20}


def fixture_span_name(argname):
    """The name of a fixture's span (the key the test registry looks up)."""
    return argname


def item_fixture_names(item):
    """The fixtures an item uses, in pytest's order."""
    info = getattr(item, "_fixtureinfo", None)
    if info is None:
        return []
    return [name for name in item.fixturenames if name in info.name2fixturedefs]


def span_result(reports):
    """The test span's result from the reports of one test's phases."""
    R = o3.SpanResult
    result = R.OK
    for rep in reports:
        xfail = hasattr(rep, "wasxfail")
        if rep.failed:
            return R.FAILED if rep.when == "call" else R.ERROR
        if rep.skipped:
            result = R.XFAIL if xfail else R.SKIPPED_IN_CODE
        elif rep.when == "call" and xfail:
            result = R.XPASS
    return result


def encode_payload(config, item, reports):
    hook = config.hook
    data = {
        "nodeid": item.nodeid,
        "location": list(item.location),
        "reports": [hook.pytest_report_to_serializable(config=config, report=r) for r in reports],
    }
    return json.dumps(data, default=repr).encode("utf-8")


def report_from_json(config, data):
    """A report of ``pytest_report_to_serializable`` after a JSON round
    trip: a skip's (path, line, reason) comes back as a list, and pytest's
    reporters want the tuple."""
    if isinstance(data.get("longrepr"), list):
        data["longrepr"] = tuple(data["longrepr"])
    return config.hook.pytest_report_from_serializable(config=config, data=data)


def decode_payload(config, payload):
    """(nodeid, location, reports) of a payload."""
    data = json.loads(bytes(payload).decode("utf-8"))
    reports = [report_from_json(config, r) for r in data["reports"]]
    return data["nodeid"], tuple(data["location"]), reports


class Master:
    """Reports on the master what the workers ran."""

    def __init__(self, config):
        self.config = config
        self.finished = 0
        self.session = None  # pytest's session, once the test loop runs

    def master_item_finished(self, payload):
        """Reports one finished test; true when the session asks to stop
        (-x or --maxfail reached, or a plugin's stop), so that the engine
        hands out no more tests."""
        nodeid, location, reports = decode_payload(self.config, payload)
        hook = self.config.hook
        hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
        for rep in reports:
            hook.pytest_runtest_logreport(report=rep)
        hook.pytest_runtest_logfinish(nodeid=nodeid, location=location)
        self.finished += 1
        session = self.session
        return bool(session is not None and (session.shouldfail or session.shouldstop))


class ReportSink:
    """A plugin of the worker's pytest: the reports of the running test, as
    its protocol logs them."""

    def __init__(self):
        self.reports = []

    def pytest_runtest_logreport(self, report):
        self.reports.append(report)

    def take(self):
        reports, self.reports = self.reports, []
        return reports


class Vassal:
    """Runs the collected tests on the workers the engine forks."""

    def __init__(self, hooks):
        self._hooks = hooks
        self._sink = None
        self.items = {}
        self.pytest_session = None

    def set_items(self, session, items):
        self.pytest_session = session
        self.items = {item.nodeid: item for item in items}

    # ---- The engine's worker callbacks.

    def init_worker(self, worker_num):
        self._hooks.worker_num = worker_num
        install_subprocess_env(self._hooks.session)

    def close_worker(self):
        pass

    def finish_worker_batch(self):
        pass

    def start_worker_task(self, pitem):
        return pitem.name

    def run_worker_task(self, pitem, next_name, span):
        item = self.items.get(pitem.name)
        if item is None:
            span.set_error("test not collected on this node: %s" % pitem.name)
            span.result = o3.SpanResult.INTERNAL_ERROR
            return b""
        nextitem = self.items.get(next_name) if next_name is not None else None
        if self._sink is None:
            self._sink = ReportSink()
            item.config.pluginmanager.register(self._sink, "quon-worker-reports")
        self._sink.take()
        # As pytest's own test loop calls it.
        item.config.hook.pytest_runtest_protocol(item=item, nextitem=nextitem)
        reports = self._sink.take()
        # After the test's set-up, so that every fixture it uses has run (a
        # fixture span that never ran cannot be recorded as called).
        session = self._hooks.session
        for name in item_fixture_names(item):
            session.add_called_span(o3.SpanType.FIXTURE, fixture_span_name(name))
        span.result = span_result(reports)
        return encode_payload(item.config, item, reports)


class SessionHooks:
    """What the engine calls on this process's package side."""

    def __init__(self, config):
        self.config = config
        self.session = None  # the TestSessionO3, set once it is made
        self.role = None  # "master" or "vassal", decided by the engine
        self.master = None
        self.vassal = None
        self.worker_num = None

    def start_master(self):
        self.role = "master"
        self.master = Master(self.config)
        return self.master

    def start_vassal(self):
        self.role = "vassal"
        self.vassal = Vassal(self)
        return self.vassal


def install_subprocess_env(session):
    """Makes every ``subprocess.Popen`` of this process carry the run's
    environment (and keep its console descriptor), so that a Python child
    joins the run as an app process of the current test.

    The call is otherwise the caller's own: arguments are bound to
    ``Popen``'s signature (so ``env`` or ``pass_fds`` given by position are
    extended, not doubled), and a caller's ``close_fds=False`` is kept, the
    descriptor being made inheritable for the call instead of passed through
    ``pass_fds`` (which would override it, with a RuntimeWarning)."""
    popen = subprocess.Popen
    if getattr(popen, "_quon_patched", False):
        return
    original_init = popen.__init__
    signature = inspect.signature(original_init)

    @functools.wraps(original_init)
    def __init__(self, *args, **kwargs):
        try:
            fds, env = session.get_subproc_init()
        except Exception:
            fds, env = [], {}
        if not fds and not env:
            return original_init(self, *args, **kwargs)
        try:
            bound = signature.bind(self, *args, **kwargs)
        except TypeError:
            # Popen itself reports the caller's mistake.
            return original_init(self, *args, **kwargs)
        given = bound.arguments
        if env:
            base = given.get("env")
            merged = dict(os.environ if base is None else base)
            merged.update(env)
            given["env"] = merged
        if fds and given.get("close_fds", True):
            given["pass_fds"] = tuple(given.get("pass_fds", ())) + tuple(fds)
            fds = []
        inherit = []
        for fd in fds:
            try:
                if not os.get_inheritable(fd):
                    os.set_inheritable(fd, True)
                    inherit.append(fd)
            except OSError:
                pass
        try:
            original_init(*bound.args, **bound.kwargs)
        finally:
            for fd in inherit:
                os.set_inheritable(fd, False)

    popen.__init__ = __init__
    popen._quon_patched = True
