"""The pytest plugin of quon, registered through the ``pytest11`` entry point.

It changes a run only when asked: ``--quon`` on the command line or
``quon = true`` in the ini file. Otherwise it adds its options and ini values
(``quon.options``) and its markers, and does nothing else: the hooks of an
accelerated run live on role objects that only such a run registers, each in
the process that needs them, and only with the configuration of the run that
made them (a pytest run that a test starts in its own process, as pytester
does, sees none of them).

An accelerated run, in the order pytest calls us:

1. ``pytest_load_initial_conftests`` (outermost, before any conftest is
   imported): ``TestSessionO3`` is built from the early configuration (a
   ``QuonUserError`` becomes a usage error), project modules are routed
   through the sensor's loader and the program's ``logging`` records to the
   session (on CPython 3.13, which has no probes, neither is installed and
   every test runs); then ``load`` (the master selects the tests a change
   can affect) and ``finish_load``, which forks this node's vassal. From
   here the parent is the master and the child the vassal, and each
   registers its role object: ``MasterPlugin`` or ``VassalPlugin``.
2. Vassal: collects (leaving out, when the engine's load plan filters, the
   test modules it knows as unaffected), hands the collected items to
   ``finish_collect`` and, in ``pytest_runtestloop``, has pytest's own loop
   run the engine in place of its first test (or calls ``run`` itself): the
   engine forks workers that run the tests through
   ``quon.pytest_session.Vassal``, each with the ``WorkerPlugin`` (the spans
   of the fixtures it sets up). The vassal process ends in
   ``get_exit_status``.
3. Master: collects nothing and runs no test itself; it waits for the
   vassal's collection, runs the engine's event loop (every finished test is
   reported through pytest's hooks as in a plain run), and takes the exit
   status.

PYTEST_DONT_REWRITE: the package's modules go without pytest's assertion
rewriting (``quon.unmark_for_rewrite``); a later run in the process that
names this module with ``-p`` must not warn that it was imported unrewritten.
"""
from __future__ import annotations

import fnmatch
import gc
import os
import sys
from collections.abc import Callable, Generator, Sequence
from typing import TYPE_CHECKING, Any

import pytest

import quon

# The package may have been imported before pytest's import hook marked it
# (a followed child that is itself a pytest run imports it at start-up).
quon.unmark_for_rewrite()

from quon import options, pytest_compat  # noqa: E402

# Nothing of the package's engine side (the extension module above all) is
# imported here: a run without --quon pays only for this module and the two
# above.
if TYPE_CHECKING:
    import pathlib

    from quon import collect_skips, pytest_session
    from quon.sensor.loader import SensorFinder
    from quon.sensor.o3 import TestSessionO3

# Whether this process made its accelerated session, which lives as long as
# the process (and is inherited by the processes it forks). A later pytest run
# in the same process (pytest.main, pytester's in-process runs, in a test of
# the run or after it) runs as plain pytest.
_started = False


def pytest_addoption(parser: pytest.Parser) -> None:
    # A run in a process that imported the package before (pytest.main,
    # pytester) has marked it for rewriting again.
    quon.unmark_for_rewrite()
    options.add_options(parser)


@pytest.hookimpl(trylast=True)
def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "quon_node_mutex: run alone on its node's main worker")
    config.addinivalue_line("markers", "quon_main_worker: run on its node's main worker")


# pytest's options that run no test: the run only lists what it collected
# (or the fixtures it would set up), which pytest prints itself; with quon
# started, the master collects nothing of its own and the workers would run
# the tests.
_RUNS_NO_TEST = ("collectonly", "setuponly", "setupplan")


def _enabled(early_config: pytest.Config) -> bool:
    ns = early_config.known_args_namespace
    if any(getattr(ns, name, False) for name in _RUNS_NO_TEST):
        return False
    if getattr(ns, "quon", False):
        return True
    try:
        return bool(early_config.getini("quon"))
    except ValueError:
        return False


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_load_initial_conftests(early_config: pytest.Config, parser: pytest.Parser,
                                  args: list[str]) -> Generator[None, Any, None]:
    if _started or not _enabled(early_config):
        yield
        return
    role = _start(early_config)
    yield
    if role is not None:
        role.initial_conftests_loaded()


def _start(early_config: pytest.Config) -> MasterPlugin | VassalPlugin | None:
    """Starts this process's session, loads it and forks the vassal; the role
    object this process registered (None when the engine gave it none)."""
    global _started
    from quon import pytest_session
    from quon.run import CHILD_NOTES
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
    _started = True
    hooks.session = session
    finder = None
    if loader.SENSOR_SUPPORTED:
        # The workers' notes files go into one directory, which this process
        # removes at its exit whatever way they end.
        CHILD_NOTES.own_directory()
        finder = loader.install(session)
        # A project module reached through importlib.import_module comes back
        # as a proxy that records the members read of it.
        session.install_dynamic_import_hooks()
        logs.install(session)
    else:
        # Without probes nothing can be selected: nothing that touches the
        # program is installed, and every test runs.
        _say(session, "quon: CPython %d.%d has no line probes: no test is selected or skipped, and the sensor "
             "is not installed (the tests run in parallel only)" % sys.version_info[:2])
    session.load(preload_all=False)
    # The master collects nothing and runs no test: what it holds once it has
    # forked its vassal lives until it exits, and its collector would only
    # walk all of it again (pytest's collections at unconfigure, the
    # interpreter's at exit), writing to every page it shares with the
    # vassal. So the master moves it out of its collector's generations
    # after the fork. The garbage of the start is collected before the fork,
    # once, as a run in one process collects it once; the vassal, its workers
    # and the tests keep the collector as it was.
    gc.collect()
    _finish_load(session)
    if hooks.role == "master":
        gc.freeze()
    role: MasterPlugin | VassalPlugin
    if hooks.role != "master" or hooks.master is None:
        # A node's vassal that was not forked ends without the interpreter's
        # exit handlers (a forked one leaves the directory to the master).
        CHILD_NOTES.drop_directory()
    if hooks.role == "master" and hooks.master is not None:
        if finder is not None:
            # The master runs no project code of its own.
            loader.uninstall(session, finder)
            session.uninstall_dynamic_import_hooks()
        role = MasterPlugin(session, hooks.master)
    elif hooks.role == "vassal" and hooks.vassal is not None:
        role = VassalPlugin(session, hooks.vassal, finder)
    else:
        return None
    early_config.pluginmanager.register(role, "quon-" + hooks.role)
    if isinstance(role, VassalPlugin):
        early_config.pluginmanager.register(FileCollectionSpans(role), "quon-file-collection")
    return role


class FileCollectionSpans:
    """The vassal's collection of a file that is no Python source, which a
    conftest's collector takes (``pytest_collect_file``): its tests' items
    commonly read the file, and files beside it, as they are made. What the
    collector runs and reads for the file, from the hook that makes its node
    to the items its collection makes, is recorded in the file's collection
    span, which each of its tests calls (``item_collection_spans``); the file
    itself is read there too. A test whose baseline shows that call is
    selected as any other; one without it (a doctest text file, whose
    collection is left out here, or a baseline recorded before) is selected
    whatever changed. Separate from ``VassalPlugin``, whose own
    ``pytest_make_collect_report`` answers for skipped modules."""

    def __init__(self, vassal: VassalPlugin) -> None:
        self._vassal = vassal
        # (the hook's implementations looked at, whether one is the
        # project's): pytest's own collectors make no such node but the
        # doctest text files' (a conftest found later adds its own).
        self._collectors: tuple[int, bool] = (-1, False)

    def _project_collects(self, config: pytest.Config) -> bool:
        impls = config.pluginmanager.hook.pytest_collect_file.get_hookimpls()
        if len(impls) != self._collectors[0]:
            theirs = any(not impl.plugin_name.startswith(("_pytest.", "quon-"))
                         and not getattr(impl.plugin, "__name__", "").startswith("_pytest.") for impl in impls)
            self._collectors = (len(impls), theirs)
        return self._collectors[1]

    @pytest.hookimpl(hookwrapper=True)
    def pytest_collect_file(self, file_path: Any, parent: pytest.Collector) -> Generator[None, Any, None]:
        # Not yet known to be the file of a test: what this hook runs and
        # reads is recorded, and counts once the file's node is collected.
        started = (self._project_collects(parent.config)
                   and self._vassal._start_file_collection_span(file_path, parent.config, called=False))
        outcome = yield
        if started:
            self._vassal._finish_collection_span(outcome)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_make_collect_report(self, collector: pytest.Collector) -> Generator[None, Any, None]:
        # A file's node and the collectors below it (their path is the
        # file's): what each collects is recorded in the file's span.
        started = (not isinstance(collector, (pytest.Module, pytest.Class, pytest.Session))
                   and type(collector).__name__ != "DoctestTextfile"
                   and self._project_collects(collector.config)
                   and os.path.isfile(getattr(collector, "path", ""))
                   and self._vassal._start_file_collection_span(collector.path, collector.config, called=True))
        outcome = yield
        if started:
            self._vassal._finish_collection_span(outcome)


def _say(session: TestSessionO3, text: str) -> None:
    """One message of the plugin on quon's console, through the session
    (not through the program's logging)."""
    import logging

    session.log(logging.LogRecord("quon", logging.WARNING, __file__, 0, text, None, None))


# The start of finish_load's error when other threads run as the master
# would fork its vassal (nothing is forked then).
_THREADS_AT_FORK = "Other threads are running in the master when it forks its vassal"


def _finish_load(session: TestSessionO3) -> None:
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


def _runs_after_collection_errors(session: pytest.Session) -> bool:
    """Whether pytest goes on to run the collected tests after collection
    errors: with --continue-on-collection-errors, unless -x or --maxfail
    already stopped the collection."""
    return bool(session.config.getoption("continue_on_collection_errors", False)
                and not session.shouldfail and not session.shouldstop)


# ---- Vassal: filtered collection, then the engine runs the tests.


class _CollectFilter:
    """The load plan as the vassal's collection reads it: the paths of the
    planned modules with their directories, and the test modules the
    selection knows as unaffected, the only files it leaves out."""

    def __init__(self, dirs: Sequence[str], unaffected: Sequence[str]) -> None:
        self.planned = frozenset(map(os.path.normpath, dirs))
        self.unaffected = frozenset(map(os.path.normpath, unaffected))

    def skips_dir(self, directory: str, doctest_modules: bool,
                  uncollected: Callable[[str], bool] | None = None) -> bool:
        """Whether everything pytest could collect under ``directory`` is an
        unaffected test module: any other file (a new or unloadable test
        module, a doctest file, a module of doctests, a file a conftest's
        hook collects) may hold tests the selection does not know, so its
        directory is walked. ``uncollected`` tells the names of files that
        the registered collectors do not take; it does not answer under a
        directory holding a conftest, whose collectors are not registered
        before pytest enters it."""
        inert = () if doctest_modules else ("__init__.py", "conftest.py")
        with_conftest: list[str] = []
        try:
            for top, dirs, files in os.walk(directory):
                dirs[:] = [d for d in dirs if d != "__pycache__" and not d.startswith(".")]
                if "conftest.py" in files:
                    with_conftest.append(top)
                known = uncollected is not None and not any(
                    top == c or top.startswith(c + os.sep) for c in with_conftest)
                for name in files:
                    if name in inert or os.path.join(top, name) in self.unaffected:
                        continue
                    if known and uncollected is not None and uncollected(name):
                        continue
                    return False
        except OSError:
            return False
        return True


def _pytest_passes_over(directory: pathlib.Path, config: pytest.Config) -> bool:
    """Whether pytest's own ignore hook leaves out ``directory`` by its name
    or as a virtual environment (``__pycache__``, ``norecursedirs``: hidden
    directories, ``node_modules``, ``build``...). The filter leaves such a
    directory to the hook's other answers, as pytest does, instead of walking
    it: a repository's objects or an environment's packages are thousands of
    files that nothing collects."""
    try:
        from _pytest.main import _in_venv
        from _pytest.pathlib import fnmatch_ex
    except ImportError:
        return False
    if directory.name == "__pycache__":
        return True
    if not config.getoption("collect_in_virtualenv", False) and _in_venv(directory):
        return True
    return any(fnmatch_ex(pattern, directory) for pattern in config.getini("norecursedirs"))


def _uncollected_names(config: pytest.Config, own: object) -> Callable[[str], bool] | None:
    """A test of file names that no collector takes, or None when it cannot
    be told: only pytest's own Python and doctest collectors (and directory
    collectors) may be registered, and no other implementation of the ignore
    hook than pytest's and ``own`` (none of them is then skipped). A name
    passes when it matches neither ``python_files`` nor, for the doctests,
    ``--doctest-modules`` or a doctest glob; ``__init__.py`` and
    ``conftest.py`` never do. Answering for such files spares pytest's own
    ignore hook, which rebuilds every conftest's ``collect_ignore`` list for
    each file it is asked about (a package of a thousand files walked for
    its test directories)."""
    pm = config.pluginmanager
    # quon's own wrapper of the collect-file hook records what the others
    # do and collects nothing.
    builtin = {pm.get_plugin(name) for name in ("python", "doctest", "main", "quon-file-collection")} - {None}
    # The plugin manager's own hook callers: before pytest 9.2,
    # ``config.hook`` hands out a calling function for the hooks that also
    # take a legacy path (collect_file, ignore_collect). pytest 7 has no
    # directory collection hook.
    for name in ("pytest_collect_file", "pytest_collect_directory"):
        hook = getattr(pm.hook, name, None)
        if hook is not None and any(impl.plugin not in builtin for impl in hook.get_hookimpls()):
            return None
    ignorers = {pm.get_plugin("main"), own}
    if any(impl.plugin not in ignorers for impl in pm.hook.pytest_ignore_collect.get_hookimpls()):
        return None
    doctest_modules = bool(config.getoption("doctestmodules", False))
    py_patterns = list(config.getini("python_files"))
    doc_globs = list(config.getoption("doctestglob", None) or ["test*.txt"])
    # A pattern naming directories is matched against the whole path by
    # pytest: such files are left to it.
    if any("/" in p or os.sep in p for p in py_patterns + doc_globs):
        return None

    def uncollected(name: str) -> bool:
        if name in ("__init__.py", "conftest.py"):
            return False
        suffix = os.path.splitext(name)[1]
        if suffix == ".py":
            return not doctest_modules and not any(fnmatch.fnmatch(name, p) for p in py_patterns)
        if suffix in (".txt", ".rst"):
            return False
        return not any(fnmatch.fnmatch(name, g) for g in doc_globs)

    return uncollected


def _imports(name: str, path: str) -> bool:
    """Whether importing the module ``name`` of the file ``path`` succeeds.
    Its top-level package is imported first, as any import of it does; one
    that is not found at the place ``path`` implies (the search path differs
    before the test modules are collected) is not imported and counts as
    failing: the engine then runs every test importing the module."""
    import importlib
    import importlib.util

    parts = name.split(".")
    top = os.path.dirname(path) if os.path.basename(path) == "__init__.py" else path
    for _ in parts[1:]:
        top = os.path.dirname(top)
    try:
        spec = importlib.util.find_spec(parts[0])
    except (ImportError, ValueError):
        return False
    if spec is None:
        return False
    places = [os.path.dirname(spec.origin)] if spec.origin and spec.submodule_search_locations is not None \
        else list(spec.submodule_search_locations or ()) or [spec.origin or ""]
    if not any(_same_path(p, top) for p in places):
        return False
    try:
        importlib.import_module(name)
    except KeyboardInterrupt:
        raise
    except BaseException:  # noqa: B036 -- a failed collection reports SystemExit and skips too
        return False
    return True


def _same_path(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class VassalPlugin:
    """The vassal's hooks: it collects, hands what it collected to the
    engine, and runs the engine, whose workers run the tests."""

    def __init__(self, session: TestSessionO3, vassal: pytest_session.Vassal, finder: SensorFinder | None) -> None:
        self.session = session
        self.vassal = vassal
        self.finder = finder
        self.deselected: list[str] = []
        self.collect_failures: list[pytest.CollectReport] = []
        # What the collection reported besides errors, which the master
        # reports as its own: the modules it skipped (a module-level skip, a
        # failed importorskip) and the warnings pytest recorded.
        self.collect_skips: list[pytest.CollectReport] = []
        self.collect_warnings: list[dict[str, Any]] = []
        self.collect_live_log: list[list[str]] = []  # what the live log wrote of the collection, in its phase
        self._filter: _CollectFilter | None = None
        self._filter_read = False
        self._skips: collect_skips.SkipRecord | None = None
        # The changed modules whose import raised, once checked.
        self.unimportable: list[str] | None = None
        # The modules the hooks use, imported now, before any code of the
        # project runs: an import statement in a hook goes through
        # builtins.__import__, which a program may replace with a function of
        # its own, that would see our imports, and that a change can break.
        import json
        import traceback

        from quon import collect_skips, pytest_session
        from quon.sensor import loader, o3

        self._json = json
        self._traceback = traceback
        self._collect_skips = collect_skips
        self._pytest_session = pytest_session
        self._loader = loader
        self._o3 = o3

    def initial_conftests_loaded(self) -> None:
        if self.finder is not None:
            self._loader.keep_first(self.finder)
        # The span the vassal was forked with covers its conftests.
        try:
            self.session.finish_span(None)
        except RuntimeError:
            pass

    @pytest.hookimpl(trylast=True)
    def pytest_configure(self, config: pytest.Config) -> None:
        # Last: the terminal reporter registers itself in its own
        # pytest_configure. The vassal's own terminal output would repeat the
        # master's.
        pytest_compat.quiet_terminal(config)

    def _collect_filter(self) -> _CollectFilter | None:
        """The vassal's filter, or None when the plan does not filter."""
        if not self._filter_read:
            filtered, dirs = self.session.get_collect_filter()
            if filtered:
                self._filter = _CollectFilter(dirs, self.session.get_unaffected_test_modules())
            self._filter_read = True
        return self._filter

    @pytest.hookimpl(tryfirst=True)
    def pytest_ignore_collect(self, collection_path: pathlib.Path, config: pytest.Config) -> bool | None:
        """The load plan's filter: only test modules the selection knows as
        unaffected are left out (the engine counts their tests as redundant),
        and directories holding nothing else. Any other file goes to pytest: a
        new test module or one the analysis could not load may hold tests no
        baseline knows, and pytest reports its collection errors.

        First among the implementations: the hook ends at the first answer
        that is not None, and a project's conftest that answers False for
        every path it does not itself ignore (a common idiom) would
        otherwise have every test module collected again."""
        f = self._collect_filter()
        if f is None:
            return None
        path = os.path.normpath(str(collection_path))
        if not path.startswith(str(config.rootpath) + os.sep) or path in f.planned:
            return None
        if path in f.unaffected:
            return True
        uncollected = _uncollected_names(config, self)
        if os.path.isdir(path):
            if _pytest_passes_over(collection_path, config):
                return None
            return True if f.skips_dir(path, config.getoption("doctestmodules", False), uncollected) else None
        if uncollected is not None and uncollected(os.path.basename(path)):
            return True
        return None

    def pytest_deselected(self, items: Sequence[pytest.Item]) -> None:
        self.deselected.extend(item.nodeid for item in items)

    # What the collection runs of the project's code after importing a test
    # module (a conftest's or the module's own pytest_generate_tests, the
    # parameter ids it computes, pytest_collection_modifyitems) decides
    # which tests there are and with what parameters and marks: it is
    # recorded in a span each test of the module, or every test, calls.
    @pytest.hookimpl(hookwrapper=True)
    def pytest_generate_tests(self, metafunc: pytest.Metafunc) -> Generator[None, Any, None]:
        started = self._start_collection_span(metafunc.definition.nodeid.split("::", 1)[0])
        outcome = yield
        if started:
            self._finish_collection_span(outcome)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_collection_modifyitems(self) -> Generator[None, Any, None]:
        started = self._start_collection_span(None)
        outcome = yield
        if started:
            self._finish_collection_span(outcome)

    def _start_collection_span(self, module: str | None, called: bool = True) -> bool:
        """Starts the collection span of ``module`` (a test file's node id)
        or of the whole collection; ``called``: the tests it is for call it
        (a span started again under the same name records into the same)."""
        # The modules imported ahead (no import statement here: the program
        # may have replaced builtins.__import__).
        pytest_session = self._pytest_session
        name = pytest_session.collection_span_name(module)
        try:
            self.session.start_span(self._o3.SpanType.FIXTURE, name,
                                    fixture_scope=pytest_session.FIXTURE_SCOPES["module"], coverage=1)
        except Exception:
            return False  # the collection runs as it would, unrecorded
        if called:
            pytest_session.COLLECTION_SPANS.add(name)
        return True

    def _finish_collection_span(self, outcome: Any) -> None:
        results = self._o3.SpanResult
        try:
            self.session.finish_span(results.FAILED if outcome.excinfo is not None else results.OK)
        except Exception:
            pass  # never the collection's own error

    def _start_file_collection_span(self, path: Any, config: pytest.Config, called: bool) -> bool:
        """Starts the collection span of a file below the root directory
        that is no Python source (``FileCollectionSpans``); ``called``: its
        tests call it, and the file itself is read in it. False for any
        other path and when the span could not start."""
        text = str(path)
        root = str(config.rootpath) + os.sep
        if not text.startswith(root) or text.endswith((".py", ".pyc")):
            return False
        if not self._start_collection_span(text[len(root):].replace(os.sep, "/"), called):
            return False
        if called:
            try:
                # The file is an input of its tests whether or not its
                # collector reads it here.
                with open(text, "rb"):
                    pass
            except OSError:
                pass
        return True

    def _skip_record(self, config: pytest.Config) -> collect_skips.SkipRecord:
        if self._skips is None:
            collect_skips = self._collect_skips
            cache_dir = getattr(self.session, "code_cache_dir", lambda: None)()
            self._skips = collect_skips.SkipRecord(collect_skips.record_file(cache_dir and str(cache_dir)), config)
        return self._skips

    def pytest_collectstart(self, collector: pytest.Collector) -> None:
        # The session's collection starts inside pytest's own wrappers (the
        # collection's warning filters apply), before any test module.
        if self.unimportable is None and isinstance(collector, pytest.Session) and self._collect_filter() is not None:
            self._check_imports()
        self._skip_record(collector.config).collect_start(collector)

    def _check_imports(self) -> None:
        """Imports the modules whose changes touch what runs when they are
        imported, as the collection would: the selection follows what such a
        change binds and names, and a statement that now raises fails every
        module importing it instead. One that raises (or that would not be
        found where the selection knows it) leaves the load plan's filter
        off, so that every test module is collected, those importing it
        failing as in a run without the plan; the engine selects their
        tests. A collection the plan does not filter has nothing to check."""
        self.unimportable = [name for name, path in self.session.get_import_checks()
                             if name not in sys.modules and not _imports(name, path)]
        if self.unimportable:
            self._filter, self._filter_read = None, True

    @pytest.hookimpl(tryfirst=True)
    def pytest_make_collect_report(self, collector: pytest.Collector) -> pytest.CollectReport | None:
        """A test module that skipped at import on the same program, whose
        missing package is still missing, skips again without being imported
        (``quon.collect_skips``): only in a run whose collection the load
        plan filters."""
        if self._collect_filter() is None:
            return None
        return self._skip_record(collector.config).replay(collector)

    def pytest_collectreport(self, report: pytest.CollectReport) -> None:
        if report.failed:
            self.collect_failures.append(report)
        elif report.skipped:
            self.collect_skips.append(report)
        if self._skips is not None:
            self._skips.collect_report(report)

    def pytest_warning_recorded(self, warning_message: Any, when: str, nodeid: str,
                                location: tuple[str, int, str] | None) -> None:
        # The configuration's warnings were raised in the master too, which
        # records them itself.
        if when == "collect":
            self.collect_warnings.append(self._pytest_session.warning_data(warning_message, when, nodeid, location))

    @pytest.hookimpl(hookwrapper=True, tryfirst=True)
    def pytest_collection(self, session: pytest.Session) -> Generator[None, Any, None]:
        # Around pytest's warnings plugin, which records the collection's
        # warnings as its own wrapper ends: the collection is handed over
        # once they are known, as pytest_collection_finish would (it runs
        # however the collection ended). What the live log writes meanwhile
        # goes with it: the master writes it.
        pytest_compat.keep_live_log(session.config, lambda phase, text: self.collect_live_log.append([phase, text]))
        outcome = yield
        stopped = outcome.excinfo is not None
        if stopped and not isinstance(outcome.excinfo[1], (session.Interrupted, session.Failed)):
            # Not one of pytest's stops (-x, --maxfail) but an error that
            # broke the collection off: reported as the collection's error,
            # the run ends as after one, never as a run with nothing to do.
            text = "".join(self._traceback.format_exception(*outcome.excinfo))
            self.collect_failures.append(pytest.CollectReport(session.nodeid, "failed", text, []))
            stopped = False
        self._finish_collection(session, stopped=stopped)

    def _finish_collection(self, session: pytest.Session, stopped: bool = False) -> None:
        """``stopped``: the collection ended early (-x or --maxfail reached
        by its errors), as pytest's own then stops the run."""
        if self._skips is not None and not self.collect_failures:
            self._skips.save()
        json = self._json
        config = session.config
        # What the master's terminal says of the collection: the tests
        # collected, those deselected among them.
        notes: dict[str, Any] = {"collected": len(session.items) + len(self.deselected),
                                 "deselected": len(self.deselected), "stopped": stopped}
        if self.collect_live_log:
            notes["live_log"] = self.collect_live_log
        if self.collect_skips or self.collect_warnings:
            notes.update(skipped=[config.hook.pytest_report_to_serializable(config=config, report=r)
                                  for r in self.collect_skips],
                         warnings=self.collect_warnings)
        errors: dict[str, Any] = {"collect_notes": json.dumps(notes, default=repr).encode("utf-8")}
        if self.collect_failures:
            data = [config.hook.pytest_report_to_serializable(config=config, report=r) for r in self.collect_failures]
            errors.update(errors=[str(r.longrepr) for r in self.collect_failures],
                          collect_reports=json.dumps(data, default=repr).encode("utf-8"))
            if not _runs_after_collection_errors(session):
                self.session.finish_collect(deselected=[], **errors)
                return
        pytest_session = self._pytest_session
        self.vassal.set_items(session, session.items)
        infos = [(item, {pytest_session.fixture_span_name(n): None for n in pytest_session.item_fixture_names(item)})
                 for item in session.items]
        # After errors the collected tests run and the errors go with them.
        self.session.finish_collect(test_infos=infos, deselected=self.deselected, unimportable=self.unimportable,
                                    **errors)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session: pytest.Session) -> bool | None:
        # The workers fork from this process while the engine runs: each has
        # the worker's hooks, and the vassal itself sets up no fixture.
        self.vassal.prepare_workers()
        session.config.pluginmanager.register(WorkerPlugin(self.session), "quon-worker")
        if pytest_compat.run_from_pytests_loop(session, self, self.session.test_loop_stand_in):
            # pytest's own loop, next, runs the engine as its first test's
            # protocol: a test's stack shows that loop's frame, as in a plain
            # run, and no frame of this plugin.
            return None
        self.session.run()
        self.session.get_exit_status()  # ends the vassal's process
        return True


class WorkerPlugin:
    """A worker's hooks: every fixture it sets up has a span, and so does
    the teardown of each class, module, package or session fixture. Such a
    teardown runs after the last test of the worker that shares the fixture,
    or before the next test that does not, or when the worker closes: what
    it runs is the fixture's, which every test using it calls, and not that
    of whichever test was running then."""

    def __init__(self, session: TestSessionO3) -> None:
        from quon import pytest_session
        from quon.run import record_unfollowed
        from quon.sensor import o3

        self.session = session
        # Looked up once: the hook runs for every fixture set up.
        self._span_name = pytest_session.fixture_span_name
        self._scopes = pytest_session.FIXTURE_SCOPES
        self._record_unfollowed = record_unfollowed
        self._fixture = o3.SpanType.FIXTURE
        self._ok, self._failed = o3.SpanResult.OK, o3.SpanResult.FAILED
        self._function_scope = self._scopes["function"]
        # Fixture definitions whose teardown span is open.
        self._tearing_down: set[pytest.FixtureDef[Any]] = set()
        # Whether a fixture's set-up error went through the wrapper since the
        # last report.
        self._raised_through = False

    def pytest_fixture_setup(self, fixturedef: pytest.FixtureDef[Any],
                             request: pytest.FixtureRequest) -> Generator[None, Any, Any]:
        s = self.session
        s.start_span(self._fixture, self._span_name(fixturedef.argname),
                     fixture_scope=self._scopes.get(fixturedef.scope, 16), coverage=1)
        try:
            value = yield
        except BaseException:
            # The error leaves through this frame and the hook caller's: the
            # test's report drops both (pytest_runtest_makereport), as they
            # are no frames of a plain run.
            self._raised_through = True
            self._record_unfollowed(s)
            s.finish_span(self._failed)
            raise
        # A Python child the fixture started that ran without the sensor (a
        # server it waited for): every test using the fixture runs on every
        # run.
        self._record_unfollowed(s)
        s.finish_span(self._ok)
        scope = self._scopes.get(fixturedef.scope, self._function_scope)
        if scope != self._function_scope:
            # Finalizers run last added first: this one runs before the
            # fixture's own teardown, after those of the fixtures that use it.
            request.addfinalizer(lambda: self._start_teardown(fixturedef, scope))
        return value

    pytest_fixture_setup = pytest_compat.fixture_setup_wrapper(pytest_fixture_setup)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_makereport(self, call: pytest.CallInfo[None]) -> None:
        # Before any report or debugger reads the error.
        if self._raised_through:
            self._raised_through = False
            if call.excinfo is not None:
                pytest_compat.drop_wrapper_frames(call.excinfo.value, WorkerPlugin.pytest_fixture_setup)

    def _start_teardown(self, fixturedef: pytest.FixtureDef[Any], scope: int) -> None:
        try:
            # Provisional: a span that recorded something is kept as the
            # fixture's, and called by the test running, if any.
            self.session.start_span(self._fixture, self._span_name(fixturedef.argname), fixture_scope=scope,
                                    coverage=2)
        except Exception:
            return  # the teardown runs as it would, unrecorded
        self._tearing_down.add(fixturedef)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_fixture_post_finalizer(self, fixturedef: pytest.FixtureDef[Any],
                                      request: pytest.FixtureRequest) -> Generator[None, Any, None]:
        # After every finalizer of the fixture.
        yield
        if fixturedef in self._tearing_down:
            self._tearing_down.discard(fixturedef)
            try:
                self._record_unfollowed(self.session)
                self.session.finish_span(self._ok)
            except Exception:
                pass  # never the fixture's teardown error


# ---- Master: the engine runs the test loop; pytest reports.


class MasterPlugin:
    """The master's hooks: it takes the vassal's collection, runs the
    engine's event loop and reports what the workers ran."""

    def __init__(self, session: TestSessionO3, master: pytest_session.Master) -> None:
        self.session = session
        self.master = master
        # Whether collection errors ended the run before any test, as in
        # plain pytest without --continue-on-collection-errors.
        self.collection_ended_run = False
        # Whether the collection itself ended early (-x or --maxfail reached
        # by its errors): pytest then stops with the failures' status and no
        # "Interrupted".
        self.collection_stopped = False
        self.collect_warnings: list[Any] = []  # the vassal's collection's, recorded here
        self.internal_error = False  # the engine could not run the tests

    def initial_conftests_loaded(self) -> None:
        pass

    @pytest.hookimpl(tryfirst=True)
    def pytest_collection(self, session: pytest.Session) -> bool:
        # In place of pytest's collection, whose start and end the terminal
        # reports as for a plain run ("collected N items / M deselected").
        pytest_compat.terminal_collection_start(session.config)
        count, report, notes = self.session.wait_for_vassal_collect()
        session.testscollected = count
        noted: dict[str, Any] = {}
        if notes:
            import json

            from quon import pytest_session

            noted = json.loads(notes.decode("utf-8"))
            # Written where the vassal's collection logged it.
            pytest_compat.write_live_log(session.config, noted.get("live_log", ()))
            for data in noted.get("skipped", ()):
                rep = pytest_session.report_from_json(session.config, data)
                session.config.hook.pytest_collectreport(report=rep)
            # Recorded once pytest's collection wrappers have ended, as
            # pytest's warnings plugin records them: after the warnings of
            # the configuration that the collection's end checks.
            self.collect_warnings = list(noted.get("warnings", ()))
        if report:
            import json

            from quon import pytest_session

            for data in json.loads(report.decode("utf-8")):
                rep = pytest_session.report_from_json(session.config, data)
                session.config.hook.pytest_collectreport(report=rep)
        self.collection_stopped = bool(noted.get("stopped"))
        if "collected" in noted:
            pytest_compat.terminal_collection_end(session.config, int(noted["collected"]),
                                                  int(noted.get("deselected", 0)))
        return True

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session: pytest.Session) -> bool:
        if self.collect_warnings:
            from quon import pytest_session

            for data in self.collect_warnings:
                pytest_session.record_warning(session.config, data)
        s = self.session
        collect_errors = session.testsfailed  # the vassal's collection reports, counted by pytest
        self.collection_ended_run = bool(collect_errors) and not _runs_after_collection_errors(session)
        # Each finished test is reported to this session, whose -x or
        # --maxfail then tells the engine to stop handing out tests.
        self.master.session = session
        s.run()
        status = s.get_exit_status()
        s.close()
        if self.collection_ended_run and not self.collection_stopped:
            # The line pytest's terminal writes for the Interrupted its own
            # test loop raises here, in the same place.
            session.shouldstop = "Interrupted: %d error%s during collection" % (
                collect_errors, "" if collect_errors == 1 else "s")
        # The session's capture of the terminal has ended: pytest's own puts
        # back the terminal, not the capture's pipe.
        pytest_compat.keep_terminal_after_capture(session.config)
        if status != 0 and not session.testsfailed:
            session.testsfailed = 1
        # The engine could not run the tests (the workers died at their
        # start): as pytest's own status for a crash of its run.
        self.internal_error = status == pytest.ExitCode.INTERNAL_ERROR
        # The engine's count: tests a failed run did not finish are not
        # skipped as redundant, and after collection errors nothing ran at
        # all.
        skipped = s.redundant_skipped()
        tr = pytest_compat.terminal_reporter(session.config)
        if tr is not None and skipped > 0 and not self.collection_ended_run:
            tr.write_line("quon: %d tests skipped as redundant (no change reaches them)" % skipped)
        return True

    def pytest_terminal_summary(self, terminalreporter: pytest.TerminalReporter) -> None:
        lines = self.master.retried_lines()
        if lines:
            terminalreporter.write_line("quon: %d failed test%s run again, counted by the first attempt:"
                                        % (len(lines), "" if len(lines) == 1 else "s"))
            for line in lines:
                terminalreporter.write_line(line)

    def pytest_sessionfinish(self, session: pytest.Session) -> None:
        # The exit status pytest's own test loop gives by raising:
        # Interrupted (2) for collection errors without
        # --continue-on-collection-errors or a stop a plugin asked for;
        # Failed after -x or --maxfail is the count of failures pytest
        # already turns into 1. Set here, not raised from the test loop:
        # pytest's handling of those restores descriptors it saved while the
        # session captured the terminal, and the summary would be lost.
        if self.internal_error:
            session.exitstatus = pytest.ExitCode.INTERNAL_ERROR
            return
        if self.collection_ended_run and not self.collection_stopped:
            # Collection errors stop the run before any test whatever -x or
            # --maxfail say, when the collection went to its end.
            session.exitstatus = pytest.ExitCode.INTERRUPTED
            return
        if session.shouldfail:
            return
        if self.collection_ended_run or session.shouldstop:
            session.exitstatus = pytest.ExitCode.INTERRUPTED
