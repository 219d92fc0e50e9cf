"""The pytest plugin of quon, registered through the ``pytest11`` entry point.

It changes a run only when asked: ``--quon`` on the command line or
``quon = true`` in the ini file. Otherwise it adds its options and ini values
and does nothing else.

An accelerated run, in the order pytest calls us:

1. ``pytest_load_initial_conftests`` (outermost, before any conftest is
   imported): ``TestSessionO3`` is built from the early configuration (a
   ``QuonUserError`` becomes a usage error), project modules are routed
   through the sensor's loader and the program's ``logging`` records to the
   session (on CPython 3.13, which has no probes, neither is installed and
   every test runs); then ``load`` (the master selects the tests a change
   can affect) and ``finish_load``, which forks this node's vassal. From here the parent
   is the master and the child the vassal.
2. Vassal: collects (leaving out, when the engine's load plan filters, the
   test modules it knows as unaffected), hands the collected items to
   ``finish_collect`` and, in
   ``pytest_runtestloop``, calls ``run``: the engine forks workers that run
   the tests through ``quon.pytest_session.Vassal``. The vassal process ends
   in ``get_exit_status``.
3. Master: collects nothing and runs no test itself; it waits for the
   vassal's collection, runs the engine's event loop (every finished test is
   reported through pytest's hooks as in a plain run), and takes the exit
   status.
"""
import os
import sys

import pytest

# Nothing of the package's engine side (the extension module above all) is
# imported here: a run without --quon pays only for this module.

class _State:
    def __init__(self, hooks, session, finder, forwarder):
        self.hooks = hooks
        self.session = session
        self.finder = finder
        self.forwarder = forwarder
        self.deselected = []
        self.collect_failures = []
        self.collect_filter = None
        self.collect_errors = 0
        # Whether collection errors ended the run before any test, as in
        # plain pytest without --continue-on-collection-errors.
        self.collection_ended_run = False


_state = None  # one accelerated session per process


def pytest_addoption(parser):
    group = parser.getgroup("quon", "quon test acceleration")
    add = group.addoption
    add("--quon", action="store_true", dest="quon", default=False,
        help="Run the tests in parallel under quon, which records what each test uses and reports the "
             "tests no change since the baseline can affect; every test still runs unless "
             "--quon-skip-redundant is given (also: ini value quon = true).")
    add("--quon-trace", action="store_true", dest="quon_trace", default=False,
        help="quon: log at trace level on the console and to telemetry.")
    add("--quon-debug", action="store_true", dest="quon_debug", default=False,
        help="quon: log at debug level.")
    add("--quon-offline", action="store_true", dest="quon_offline", default=False,
        help="quon: use no services (no local daemon, no result store, no baselines).")
    add("--quon-web-tunnel", action="store_true", dest="quon_web_tunnel", default=False,
        help="quon: carry hub traffic through the WebSocket relay.")
    add("--quon-canary", action="store_true", dest="quon_canary", default=False,
        help="quon: use the canary section of the admin configuration.")
    add("--quon-capture", action="store_true", dest="quon_capture", default=None,
        help="quon: capture the terminal output through a pseudo-terminal.")
    add("--quon-no-capture", action="store_false", dest="quon_capture",
        help="quon: do not capture the terminal output.")
    add("--quon-discover-deps", action="store_true", dest="quon_discover_deps", default=False,
        help="quon: a dependency-discovery run (every test alone, no baseline).")
    add("--quon-keep-modules", action="store_true", dest="quon_keep_modules", default=False,
        help="quon: keep loaded modules between tests.")
    add("--quon-disable-sensors", action="store_true", dest="quon_disable_sensors", default=False,
        help="quon: run without recording coverage (no baseline is saved).")
    add("--quon-tiny-tests", action="store_true", dest="quon_tiny_tests", default=False,
        help="quon: batch very short tests.")
    add("--quon-threaded-workers", action="store_true", dest="quon_threaded_workers", default=False,
        help="quon: run the worker as an interpreter thread (one worker per node).")
    add("--quon-workers", type=int, dest="quon_workers", default=None, metavar="N",
        help="quon: workers per node (default: from the machine's cores).")
    add("--quon-no-baseline", action="store_true", dest="quon_no_baseline", default=False,
        help="quon: ignore stored baselines and run every test.")
    add("--quon-stealing", action="store_true", dest="quon_stealing", default=True,
        help="quon: let idle workers steal queued tests (the default).")
    add("--quon-no-stealing", action="store_false", dest="quon_stealing",
        help="quon: no work stealing between workers.")
    add("--quon-baseline", action="append", dest="quon_baseline", default=None, metavar="JOB_ID",
        help="quon: select against this job's baseline (repeatable).")
    add("--quon-rerun-failed", action="append", dest="quon_rerun_failed", default=[], metavar="JOB_ID",
        help="quon: run only the tests that failed in this job (repeatable).")
    add("--quon-max-worker-mem-mb", type=int, dest="quon_max_worker_mem_mb", default=0, metavar="MB",
        help="quon: restart a worker whose memory passes this many megabytes (0: no limit).")
    add("--quon-skip-redundant", action="store_true", dest="quon_skip_redundant", default=None,
        help="quon: skip the tests no change can affect.")
    add("--quon-no-skip-redundant", action="store_false", dest="quon_skip_redundant",
        help="quon: run every test, also those no change can affect.")
    add("--quon-always-coverage", action="store_true", dest="quon_always_coverage", default=None,
        help="quon: record full coverage for every test.")
    add("--quon-no-always-coverage", action="store_false", dest="quon_always_coverage",
        help="quon: record coverage only where it is needed.")
    add("--quon-tolerate-threads", action="store_true", dest="quon_tolerate_threads", default=False,
        help="quon: go on when other threads (of a plugin, a .pth file, sitecustomize) are running as the run "
             "forks its processes; they are not copied into the forked ones (also: ini value "
             "quon_tolerate_threads = true).")
    parser.addini("quon", type="bool", default=False, help="Run pytest with quon (as --quon).")
    parser.addini("quon_tolerate_threads", type="bool", default=False,
                  help="quon: as --quon-tolerate-threads.")
    parser.addini("DJANGO_SETTINGS_MODULE", default=None,
                  help="Django settings module, set up before the tests are selected.")


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    # Last: the terminal reporter registers itself in its own pytest_configure.
    config.addinivalue_line("markers", "quon_node_mutex: run alone on its node's main worker")
    config.addinivalue_line("markers", "quon_main_worker: run on its node's main worker")
    if _state is not None and _state.hooks.role == "vassal":
        _quiet_terminal(config)


def _enabled(early_config):
    if getattr(early_config.known_args_namespace, "quon", False):
        return True
    try:
        return bool(early_config.getini("quon"))
    except ValueError:
        return False


def _quiet_terminal(config):
    """The vassal's own terminal output would repeat the master's."""
    tr = config.pluginmanager.get_plugin("terminalreporter")
    if tr is not None:
        from _pytest.config import create_terminal_writer

        tr._tw = create_terminal_writer(config, open(os.devnull, "w"))


def _start(early_config):
    from quon import pytest_session
    from quon.sensor import loader, logs, o3

    if early_config.known_args_namespace.quon_threaded_workers:
        # The vassal would then be a thread of the master's process, and
        # pytest collects only on its main thread.
        raise pytest.UsageError("--quon-threaded-workers is not supported with pytest: workers are forked")

    hooks = pytest_session.SessionHooks(early_config)
    try:
        session = o3.TestSessionO3(early_config=early_config, session_hooks=hooks)
    except o3.QuonUserError as e:
        raise pytest.UsageError(str(e)) from None
    hooks.session = session
    if not loader.SENSOR_SUPPORTED:
        # Without probes nothing can be selected: nothing that touches the
        # program is installed, and every test runs.
        _say(session, "quon: CPython %d.%d has no line probes: no test is selected or skipped, and the sensor "
             "is not installed (the tests run in parallel only)" % sys.version_info[:2])
        return _State(hooks, session, None, None)
    finder = loader.install(session)
    # A project module reached through importlib.import_module comes back as
    # a proxy that records the members read of it.
    session.install_dynamic_import_hooks()
    forwarder = logs.install(session)
    return _State(hooks, session, finder, forwarder)


def _say(session, text):
    """One message of the plugin on quon's console, through the session
    (not through the program's logging)."""
    import logging

    session.log(logging.LogRecord("quon", logging.WARNING, __file__, 0, text, None, None))


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_load_initial_conftests(early_config, parser, args):
    global _state
    if _state is None and _enabled(early_config):
        _state = _start(early_config)
        _state.session.load(preload_all=False)
        _finish_load(_state.session)
        if _state.hooks.role == "master" and _state.finder is not None:
            # The master runs no project code of its own.
            from quon.sensor import loader

            loader.uninstall(_state.session, _state.finder)
            _state.session.uninstall_dynamic_import_hooks()
    yield
    if _state is not None and _state.hooks.role == "vassal":
        if _state.finder is not None:
            from quon.sensor import loader

            loader.keep_first(_state.finder)
        # The span the vassal was forked with covers its conftests.
        try:
            _state.session.finish_span(None)
        except RuntimeError:
            pass


# The start of finish_load's error when other threads run as the master
# would fork its vassal (nothing is forked then).
_THREADS_AT_FORK = "Other threads are running in the master when it forks its vassal"


def _finish_load(session):
    """``finish_load``, with other threads alive at the fork a usage error
    that names them and the way through."""
    try:
        session.finish_load()
    except RuntimeError as e:
        if _THREADS_AT_FORK not in str(e):
            raise
        import threading

        named = ["%r (%s)" % (t.name, t.native_id) for t in threading.enumerate()
                 if t is not threading.main_thread()]
        raise pytest.UsageError(
            "quon: %s%s. They would not be copied into the forked processes (and a lock one of them holds "
            "would stay held there): stop them before pytest --quon runs, or run on with "
            "--quon-tolerate-threads (ini value quon_tolerate_threads = true)."
            % (e, "; Python threads: " + ", ".join(named) if named else "")) from None


def _role():
    return _state.hooks.role if _state is not None else None


# ---- Vassal: filtered collection, then the engine runs the tests.


class _CollectFilter:
    """The load plan as the vassal's collection reads it: the paths of the
    planned modules with their directories, and the test modules the
    selection knows as unaffected, the only files it leaves out."""

    def __init__(self, dirs, unaffected):
        self.planned = frozenset(map(os.path.normpath, dirs))
        self.unaffected = frozenset(map(os.path.normpath, unaffected))

    def skips_dir(self, directory, doctest_modules):
        """Whether everything pytest could collect under ``directory`` is an
        unaffected test module: any other file (a new or unloadable test
        module, a doctest file, a module of doctests, a file a conftest's
        hook collects) may hold tests the selection does not know, so its
        directory is walked."""
        inert = () if doctest_modules else ("__init__.py", "conftest.py")
        try:
            for top, dirs, files in os.walk(directory):
                dirs[:] = [d for d in dirs if d != "__pycache__" and not d.startswith(".")]
                for name in files:
                    if name not in inert and os.path.join(top, name) not in self.unaffected:
                        return False
        except OSError:
            return False
        return True


def _collect_filter():
    """The vassal's filter, or None when the plan does not filter."""
    if _state.collect_filter is None:
        filtered, dirs = _state.session.get_collect_filter()
        _state.collect_filter = (_CollectFilter(dirs, _state.session.get_unaffected_test_modules())
                                 if filtered else False)
    return _state.collect_filter or None


def pytest_ignore_collect(collection_path, config):
    """The load plan's filter: only test modules the selection knows as
    unaffected are left out (the engine counts their tests as redundant),
    and directories holding nothing else. Any other file goes to pytest: a
    new test module or one the analysis could not load may hold tests no
    baseline knows, and pytest reports its collection errors."""
    if _role() != "vassal":
        return None
    f = _collect_filter()
    if f is None:
        return None
    path = os.path.normpath(str(collection_path))
    if not path.startswith(str(config.rootpath) + os.sep) or path in f.planned:
        return None
    if path in f.unaffected:
        return True
    if os.path.isdir(path) and f.skips_dir(path, config.getoption("doctestmodules", False)):
        return True
    return None


def pytest_deselected(items):
    if _role() == "vassal":
        _state.deselected.extend(item.nodeid for item in items)


def pytest_collectreport(report):
    if _role() == "vassal" and report.failed:
        _state.collect_failures.append(report)


def _runs_after_collection_errors(session):
    """Whether pytest goes on to run the collected tests after collection
    errors: with --continue-on-collection-errors, unless -x or --maxfail
    already stopped the collection."""
    return bool(session.config.getoption("continue_on_collection_errors", False)
                and not session.shouldfail and not session.shouldstop)


def pytest_collection_finish(session):
    if _role() != "vassal":
        return
    errors = {}
    if _state.collect_failures:
        import json

        config = session.config
        data = [config.hook.pytest_report_to_serializable(config=config, report=r) for r in _state.collect_failures]
        errors = {"errors": [str(r.longrepr) for r in _state.collect_failures],
                  "collect_reports": json.dumps(data, default=repr).encode("utf-8")}
        if not _runs_after_collection_errors(session):
            _state.session.finish_collect(deselected=[], **errors)
            return
    from quon import pytest_session

    _state.hooks.vassal.set_items(session, session.items)
    infos = [(item, {pytest_session.fixture_span_name(n): None for n in pytest_session.item_fixture_names(item)})
             for item in session.items]
    # After errors the collected tests run and the errors go with them.
    _state.session.finish_collect(test_infos=infos, deselected=_state.deselected, **errors)


# ---- Both roles: the engine runs the test loop.


@pytest.hookimpl(tryfirst=True)
def pytest_collection(session):
    if _role() != "master":
        return None
    count, report = _state.session.wait_for_vassal_collect()
    session.testscollected = count
    if report:
        import json

        from quon import pytest_session

        for data in json.loads(report.decode("utf-8")):
            rep = pytest_session.report_from_json(session.config, data)
            session.config.hook.pytest_collectreport(report=rep)
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_runtestloop(session):
    role = _role()
    if role is None:
        return None
    s = _state.session
    if role == "vassal":
        s.run()
        s.get_exit_status()  # ends the vassal's process
        return True
    _state.collect_errors = session.testsfailed  # the vassal's collection reports, counted by pytest
    _state.collection_ended_run = bool(_state.collect_errors) and not _runs_after_collection_errors(session)
    # Each finished test is reported to this session, whose -x or --maxfail
    # then tells the engine to stop handing out tests.
    _state.hooks.master.session = session
    s.run()
    status = s.get_exit_status()
    s.close()
    if status != 0 and not session.testsfailed:
        session.testsfailed = 1
    # The engine's count: tests a failed run did not finish are not skipped
    # as redundant, and after collection errors nothing ran at all.
    skipped = s.redundant_skipped()
    tr = session.config.pluginmanager.get_plugin("terminalreporter")
    if tr is not None and skipped > 0 and not _state.collection_ended_run:
        tr.write_line("quon: %d tests skipped as redundant (no change reaches them)" % skipped)
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_report_teststatus(report, config):
    # A failed attempt that the engine runs again (pytest_session.Master):
    # in no category of the summary's counts, shown as R.
    if report.outcome == "rerun" and _role() == "master":
        return "", "R", ("RERUN", {"yellow": True})
    return None


def pytest_terminal_summary(terminalreporter):
    if _role() != "master":
        return
    lines = _state.hooks.master.retried_lines()
    if lines:
        terminalreporter.write_line("quon: %d failed test%s run again, counted by the last attempt:"
                                    % (len(lines), "" if len(lines) == 1 else "s"))
        for line in lines:
            terminalreporter.write_line(line)


def pytest_sessionfinish(session):
    # The exit status pytest's own test loop gives by raising: Interrupted
    # (2) for collection errors without --continue-on-collection-errors or a
    # stop a plugin asked for; Failed after -x or --maxfail is the count of
    # failures pytest already turns into 1. Set here, not raised from the
    # test loop: pytest's handling of those restores descriptors it saved
    # while the session captured the terminal, and the summary would be lost.
    if _role() != "master" or session.shouldfail:
        return
    if _state.collection_ended_run or session.shouldstop:
        session.exitstatus = pytest.ExitCode.INTERRUPTED


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_setup(fixturedef, request):
    if _role() != "vassal" or _state.hooks.worker_num is None:
        yield
        return
    from quon import pytest_session
    from quon.sensor import o3

    s = _state.session
    s.start_span(o3.SpanType.FIXTURE, pytest_session.fixture_span_name(fixturedef.argname),
                 fixture_scope=pytest_session.FIXTURE_SCOPES.get(fixturedef.scope, 16), coverage=1)
    outcome = yield
    # A Python child the fixture started that ran without the sensor (a
    # server it waited for): every test using the fixture runs on every run.
    from quon.run import record_unfollowed

    record_unfollowed(s)
    s.finish_span(o3.SpanResult.FAILED if outcome.excinfo is not None else o3.SpanResult.OK)
