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
engine to hand out no more tests. A failed attempt that the engine runs again
is not a failure of the run: only its failed reports are logged, with the
outcome "rerun" (not failed, so neither counted nor summarised as a failure,
shown as "R"), and the test's final attempt reports its outcome; the retried
tests are named at the end of the run. A failure that reaches -x or
--maxfail is reported as such and ends the run, as in a plain run.
"""
import contextlib
import datetime
import enum
import functools
import inspect
import json
import os
import pathlib
import re
import subprocess
import types

from quon.run import CHILD_NOTES, record_unfollowed
from quon.sensor import o3

# The span type of what a test leaves for the later tests of its worker.
TEST_STATE_SPAN_TYPE = "test.state"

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


def _test_data(config, item, reports):
    hook = config.hook
    return {
        "nodeid": item.nodeid,
        "location": list(item.location),
        "reports": [hook.pytest_report_to_serializable(config=config, report=r) for r in reports],
    }


def encode_payload(config, item, reports, earlier=()):
    """The payload of one test; ``earlier``: (item, reports) of tests that
    ran before it, reported ahead of it (a late teardown's error)."""
    data = _test_data(config, item, reports)
    if earlier:
        data["earlier"] = [_test_data(config, i, r) for i, r in earlier]
    return json.dumps(data, default=repr).encode("utf-8")


def report_from_json(config, data):
    """A report of ``pytest_report_to_serializable`` after a JSON round
    trip: a skip's (path, line, reason) comes back as a list, and pytest's
    reporters want the tuple."""
    if isinstance(data.get("longrepr"), list):
        data["longrepr"] = tuple(data["longrepr"])
    return config.hook.pytest_report_from_serializable(config=config, data=data)


def _decode_test(config, data):
    reports = [report_from_json(config, r) for r in data["reports"]]
    return data["nodeid"], tuple(data["location"]), reports


def decode_payload(config, payload):
    """(nodeid, location, reports) of a payload's test, and the same of the
    earlier tests reported ahead of it."""
    data = json.loads(bytes(payload).decode("utf-8"))
    earlier = [_decode_test(config, d) for d in data.get("earlier", ())]
    return _decode_test(config, data), earlier


RERUN = "rerun"


def final_outcome(reports):
    """A test's outcome as pytest's summary names it, from its reports."""
    outcome = "passed"
    for rep in reports:
        if rep.failed:
            return "failed" if rep.when == "call" else "error"
        if rep.skipped:
            outcome = "xfailed" if hasattr(rep, "wasxfail") else "skipped"
        elif rep.when == "call" and hasattr(rep, "wasxfail"):
            outcome = "xpassed"
    return outcome


class Master:
    """Reports on the master what the workers ran."""

    def __init__(self, config):
        self.config = config
        self.finished = 0
        self.session = None  # pytest's session, once the test loop runs
        # Node id -> [failed attempts run again, final outcome or None].
        self.retried = {}
        self._ended = set()  # tests whose failure stopped the run (-x, --maxfail)

    def master_item_finished(self, payload, retrying=False):
        """Reports one finished test; true when the session asks to stop
        (-x or --maxfail reached, or a plugin's stop), so that the engine
        hands out no more tests. ``retrying``: the engine runs the test
        again, so this attempt's failure is not the test's outcome."""
        (nodeid, location, reports), earlier = decode_payload(self.config, payload)
        if nodeid in self._ended:
            return self._should_stop()  # a retry the engine ran after the failure that stopped the run
        if retrying and self._failure_stops_run(reports):
            # -x or --maxfail: as in a plain run, this failure ends the run
            # (the engine hands out nothing more, its retry included).
            retrying = False
            self._ended.add(nodeid)
        hook = self.config.hook
        for e_nodeid, e_location, e_reports in earlier:
            hook.pytest_runtest_logstart(nodeid=e_nodeid, location=e_location)
            for rep in e_reports:
                hook.pytest_runtest_logreport(report=rep)
            hook.pytest_runtest_logfinish(nodeid=e_nodeid, location=e_location)
        if retrying:
            entry = self.retried.setdefault(nodeid, [0, None])
            entry[0] += 1
            reports = [rep for rep in reports if rep.failed]
            for rep in reports:
                rep.outcome = RERUN
        elif nodeid in self.retried:
            self.retried[nodeid][1] = final_outcome(reports)
        hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
        for rep in reports:
            hook.pytest_runtest_logreport(report=rep)
        hook.pytest_runtest_logfinish(nodeid=nodeid, location=location)
        if not retrying:
            self.finished += 1
        return self._should_stop()

    def _should_stop(self):
        session = self.session
        return bool(session is not None and (session.shouldfail or session.shouldstop))

    def _failure_stops_run(self, reports):
        """Whether these reports, logged as failures, reach --maxfail (-x)."""
        maxfail = self.config.getoption("maxfail", 0) or 0
        if maxfail <= 0 or self.session is None:
            return False
        failed = sum(1 for rep in reports if rep.failed and not hasattr(rep, "wasxfail"))
        return failed > 0 and self.session.testsfailed + failed >= maxfail

    def retried_lines(self):
        """One line per test run again after a failure, with its outcome."""
        return ["RETRIED %s - %s on attempt %d" % (nodeid, outcome or "no result", again + 1)
                for nodeid, (again, outcome) in self.retried.items()]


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
    """Runs the collected tests on the workers the engine forks.

    A test runs as in pytest's own loop, told the test that runs next on this
    worker so that its teardown keeps the class, module and session fixtures
    that one shares. That next test is the one at the front of the worker's
    queue when the test starts, and it may not come: the master can steal it
    while the test runs, so the worker's next test comes later, from another
    assignment (another module, a retried test). What the next test does not
    share is then torn down before it sets up (``_tear_down_to``), and
    whatever is left when the worker closes. A failure of such a late
    teardown is the earlier test's teardown error, reported with the next
    test's payload.
    """

    def __init__(self, hooks):
        self._hooks = hooks
        self._sink = None
        self.items = {}
        self.pytest_session = None
        self._last = None  # the item run last on this worker
        self._late_errors = []  # (item, [report]) of late teardowns not yet sent
        self._sharers = SharedStateChain()

    def set_items(self, session, items):
        self.pytest_session = session
        self.items = {item.nodeid: item for item in items}

    # ---- The engine's worker callbacks.

    def init_worker(self, worker_num):
        self._hooks.worker_num = worker_num
        install_subprocess_env(self._hooks.session)
        CHILD_NOTES.env()  # made now: a process the test forks notes there
        _watch_test_forks()

    def close_worker(self):
        self._tear_down_to(None)
        CHILD_NOTES.close()
        if self._late_errors:
            # No test follows to report them with.
            import sys

            for item, reports in self._late_errors:
                for rep in reports:
                    sys.stderr.write("quon: ERROR at teardown of %s (after its run, on the worker's close):\n%s\n"
                                     % (item.nodeid, rep.longreprtext))
            self._late_errors = []

    def finish_worker_batch(self):
        # The batch ended early (its queued tests were stolen). What the last
        # test kept set up for them is torn down when the worker's next test
        # comes, as far as that one does not share it, or when it closes.
        pass

    def _tear_down_to(self, nextitem):
        """Tears down what is set up and ``nextitem`` (None: nothing) does not
        share; a failure becomes a teardown error report of the last test."""
        state = getattr(self.pytest_session, "_setupstate", None)
        if state is None or self._last is None:
            return
        needed = nextitem.listchain() if nextitem is not None else []
        stack = list(state.stack)
        if stack == needed[:len(stack)]:
            return
        from _pytest.outcomes import Exit
        from _pytest.runner import CallInfo

        last = self._last
        capture = last.config.pluginmanager.get_plugin("capturemanager")
        item_capture = getattr(capture, "item_capture", None)

        def teardown():
            with item_capture("teardown", last) if item_capture is not None else contextlib.nullcontext():
                state.teardown_exact(nextitem)

        # As pytest's runner: an interrupt or an exit ends the run.
        call = CallInfo.from_call(teardown, when="teardown", reraise=(Exit, KeyboardInterrupt))
        if call.excinfo is not None:
            report = last.ihook.pytest_runtest_makereport(item=last, call=call)
            self._late_errors.append((last, [report]))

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
        self._tear_down_to(item)
        self._sink.take()
        # As pytest's own test loop calls it.
        self._last = item
        _TEST_RUNNING[0] = True
        try:
            item.config.hook.pytest_runtest_protocol(item=item, nextitem=nextitem)
        finally:
            _TEST_RUNNING[0] = False
        reports = self._sink.take()
        # After the test's set-up, so that every fixture it uses has run (a
        # fixture span that never ran cannot be recorded as called).
        session = self._hooks.session
        # A Python child that ran without the sensor (it had to start before
        # anything it did could reach the test's outcome) makes the test run
        # on every run.
        record_unfollowed(session)
        for name in item_fixture_names(item):
            session.add_called_span(o3.SpanType.FIXTURE, fixture_span_name(name))
        # What the earlier tests of this worker that share state with this
        # one left behind, then what this one leaves for the later ones.
        earlier, shares = self._sharers.follow(item)
        for name in earlier:
            session.add_called_span(TEST_STATE_SPAN_TYPE, name)
        if shares:
            session.keep_test_state(item.nodeid)
        span.result = span_result(reports)
        earlier, self._late_errors = self._late_errors, []
        return encode_payload(item.config, item, reports, earlier)


class SharedStateChain:
    """Which earlier tests of this worker a test may read the state of.

    A test can read what an earlier test of its process left in an object
    that outlives both: an object a module holds (built at import), what
    ``setup_class`` or ``setup_module`` made, a class, module, package or
    session fixture's value, a parameter made at collection. When that
    earlier test filled a cache there (a ``functools.cached_property``, a
    memo attribute), the later test reads the cached value and runs none of
    the code that made it, so nothing it records leads to that code. Each
    test therefore calls the state span (what it ran, kept by
    ``keep_test_state``) of the last earlier test of its worker that shares
    such state with it; a state span calls the ones its test called, so a
    change that selects a test selects every later test of its worker that
    shares state with it, directly or through others.

    What two tests share, each a key of its own:
    - a class or module fixture (``setup_class`` and ``setup_module`` are
      such fixtures of pytest's), and a package or session fixture that the
      project defines (pytest's and plugins' own, such as a temporary
      directory factory, hold nothing a test fills);
    - an object that holds state (anything but a function, class, module,
      immutable value or container of such values) that the test reads, and
      the module whose global it is: read by the test function or a fixture
      of the project it uses, directly, through the functions of their
      module that they name, or as an attribute of a module they name
      (``options.DEFAULT``);
    - a parametrized test's parameters that are such objects, and its
      module;
    - the class of a test whose class holds such an object.
    A test that reaches an object only through the project's code (a
    function returning a module-level object of the project) shares no key
    with the others for it. When the keys cannot be told (an error while
    looking), the test follows, and stands for, the last test of every key.
    Only a test with a key keeps a state span: no later test can follow
    one without.
    """

    def __init__(self):
        self._last = {}  # sharing key -> node id of the last test that had it
        self._project_fixture = {}  # id of a FixtureDef (they live as long as the session) -> the project's?
        self._reads = {}  # code object -> keys of what it reads
        self._project_files = {}  # file path -> whether it is the project's
        self._root = None

    def follow(self, item):
        """The node ids of the earlier tests ``item`` shares state with (the
        last one per key), recording ``item`` as the last of its keys, and
        whether it has any: only then may a later test follow it."""
        try:
            keys = self._keys(item)
        except Exception:
            # What it shares is unknown: it follows, and stands for, the last
            # test of every key.
            keys = list(self._last)
        earlier = []
        for key in keys:
            last = self._last.get(key)
            if last is not None and last != item.nodeid and last not in earlier:
                earlier.append(last)
            self._last[key] = item.nodeid
        return earlier, bool(keys)

    def _keys(self, item):
        keys = set()
        info = getattr(item, "_fixtureinfo", None)
        defs = getattr(info, "name2fixturedefs", None) or {}
        for name in item_fixture_names(item):
            for fixturedef in defs.get(name, ()):
                own = self._defined_by_project(item, fixturedef)
                if fixturedef.scope in ("class", "module") or (own and fixturedef.scope in ("package", "session")):
                    keys.add(("fixture", id(fixturedef)))
                if own:
                    keys.update(self._reads_of(fixturedef.func, item))
        fn = getattr(item, "obj", None)
        keys.update(self._reads_of(getattr(fn, "__func__", fn), item))
        module = getattr(item, "module", None)
        callspec = getattr(item, "callspec", None)
        if module is not None and callspec is not None:
            for value in callspec.params.values():
                if _holds_state(value):
                    keys.update((("module", id(vars(module))), ("object", id(value))))
        cls = getattr(item, "cls", None)
        if cls is not None and any(_holds_state(v) for k, v in vars(cls).items() if not k.startswith("__")):
            keys.add(("class", id(cls)))
        return sorted(keys)

    def _reads_of(self, func, item):
        """Keys of the objects ``func`` reads that hold state, and of the
        modules whose globals they are, itself or through the functions of
        its module that it names. An object read as an attribute of one of
        the project's modules (``options.DEFAULT``) is one whose name the
        code names too (the standard library's and other packages' own
        objects, ``os.environ``, are no state the project caches in)."""
        if not isinstance(func, types.FunctionType):
            return ()
        code = func.__code__
        known = self._reads.get(code)
        if known is not None:
            return known
        namespace = func.__globals__
        found = set()
        todo, seen = [code], set()
        while todo:
            c = todo.pop()
            if c in seen:
                continue
            seen.add(c)
            todo.extend(const for const in c.co_consts if isinstance(const, types.CodeType))
            # What the sensor injected (the probe's callback, found through
            # __builtins__) and the interpreter's own names of a module: the
            # same in every module, no test's state.
            names = [n for n in c.co_names
                     if not n.startswith("_quon_") and not (n.startswith("__") and n.endswith("__"))]
            for name in names:
                value = namespace.get(name, _MISSING)
                if isinstance(value, types.FunctionType) and value.__globals__ is namespace:
                    todo.append(value.__code__)
                elif isinstance(value, types.ModuleType) and self._in_project(vars(value).get("__file__"), item):
                    members = vars(value)
                    for attr in names:
                        member = members.get(attr, _MISSING)
                        if member is not _MISSING and _holds_state(member):
                            found.add(("object", id(member)))
                elif value is not _MISSING and _holds_state(value):
                    found.update((("module", id(namespace)), ("object", id(value))))
        known = self._reads[code] = tuple(found)
        return known

    def _defined_by_project(self, item, fixturedef):
        known = self._project_fixture.get(id(fixturedef))
        if known is None:
            try:
                path = inspect.getsourcefile(fixturedef.func)
            except (TypeError, OSError):
                path = None
            known = self._project_fixture[id(fixturedef)] = self._in_project(path, item)
        return known

    def _in_project(self, path, item):
        """Whether the file ``path`` is the project's (under the root
        directory, not in an installed package's directory)."""
        if not isinstance(path, str):
            return False
        known = self._project_files.get(path)
        if known is None:
            if self._root is None:
                self._root = os.path.realpath(str(item.config.rootpath))
            real = os.path.realpath(path)
            known = self._project_files[path] = (real.startswith(self._root + os.sep)
                                                 and "site-packages" not in real.split(os.sep))
        return known


_MISSING = object()
_STATELESS = (type(None), bool, int, float, complex, str, bytes, range, type, types.ModuleType, types.FunctionType,
              types.BuiltinFunctionType, types.MethodType, staticmethod, classmethod, property, re.Pattern, enum.Enum,
              pathlib.PurePath, datetime.date, datetime.time, datetime.timedelta)


def _holds_state(value, depth=0):
    """Whether ``value`` may hold what a test fills: anything but a function,
    a class, a module, an immutable value, or a container of at most a
    thousand of them (a table of cases; what a test appends to one is that
    test's own doing, not a cache of the project's code). Only the value's
    own type is asked (a proxy's ``__class__`` may run code)."""
    if issubclass(type(value), _STATELESS):
        return False
    if type(value) in (tuple, frozenset, list, set, dict) and depth < 4 and len(value) <= 1000:
        items = value.items() if type(value) is dict else value
        return any(_holds_state(v, depth + 1) for v in items)
    return True


# Whether this worker is inside a test's protocol; a process forked then is
# the test's (the engine's own forks happen between tests).
_TEST_RUNNING = [False]
_FORKS_WATCHED = [False]


def _note_test_fork():
    if _TEST_RUNNING[0]:
        _TEST_RUNNING[0] = False
        # What the forked process runs is recorded nowhere the master sees.
        CHILD_NOTES.note_in_fork("a process forked by the test")


def _watch_test_forks():
    if not _FORKS_WATCHED[0]:
        _FORKS_WATCHED[0] = True
        os.register_at_fork(after_in_child=_note_test_fork)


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
    joins the run as an app process of the current test, or, when it cannot,
    notes so in this process's notes file (``record_unfollowed``).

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
        # A Python child the sensor cannot follow says so there.
        env = dict(env, **CHILD_NOTES.env())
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
