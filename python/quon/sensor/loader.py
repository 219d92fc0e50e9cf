"""Module loading under the sensor.

``install(session)`` puts ``SensorFinder`` at the front of ``sys.meta_path``
and the session's import hook in place of ``builtins.__import__``. The finder
takes no module away from the other finders: it asks the finders after it,
in their order (pytest's assertion rewriting hook, the path finder, an
editable install's hook, any hook the project set up), and takes the spec the
first of them gives, as the import system would. When that spec's loader is
one whose code the sensor can reproduce (the standard source loader, pytest's
rewriting hook) and the session wants the module instrumented
(``session.should_instrument(spec)``), the loader is wrapped in
``SensorLoader``, which runs the module as its own loader would, with the
sensor's hooks and probes added:

1. ``session.start_module_load(spec)`` opens the module's span and frame and
   gives the module's hash;
2. the source is parsed; for pytest's hook its assertion rewrite is applied
   to the tree first, as pytest would;
3. the session's syntax-tree hooks are injected (``inject_ast_hooks``);
   when the session has none for the module (``needs_ast_hooks``), steps 2
   and 3 give the code its own loader makes, so that code is taken from that
   loader's bytecode cache as the loader itself would take it (pytest's
   rewritten code of a test module, the compiled source of any other), and
   written there when missing as the loader would write it: a run does not
   parse, rewrite and compile every module again; the code of a module the
   session does hook is kept in the project's own cache of rewritten code
   (``code_cache``), with what the hooks record besides the code, for the
   same reason;
4. the code gets its line probes (``session.instrument_module_code``);
5. the body runs through ``session.exec_module``, from C: no Python frame of
   the sensor stands between the import machinery and the module's body (the
   standard loader's own ``exec_module`` runs the code; for pytest's hook, a
   frame made like its own), so ``warnings.warn(..., stacklevel=2)`` and
   ``sys._getframe(n)`` at import time see what they see without the sensor;
6. ``session.finish_module_load`` closes the load, with the module when it
   ran through and with ``None`` when it raised (the exception goes on).

A module the project loads from its file by itself
(``importlib.util.spec_from_file_location``, then the spec's loader's
``exec_module``, as plugin systems and conftests do) asks no finder: while
the sensor is installed, ``importlib.util.spec_from_file_location`` gives
such a spec with its loader wrapped as the finder wraps it, so the module
runs under the sensor too.

When the sensor cannot do its part for a module (the session cannot resolve
it, the hooks or the probes are refused, the rewritten tree does not
compile, or its loader is one the sensor cannot reproduce) the module runs
exactly as its own loader runs it, and the session flags it
(``mark_untraced``) so that every test reaching it is selected. The user's
import never fails because of the sensor. Instrumented code is never written
to a cache: pytest and the standard loader keep their own caches of their
own code, which the sensor reads and fills as they do.

Probes exist on CPython 3.10 to 3.12 only; on 3.13 the package installs
nothing of this (``SENSOR_SUPPORTED``).

``session`` is any object with the sensor methods (``TestSessionO3``,
``AppSessionO3``).
"""
from __future__ import annotations

import functools
import importlib._abc
import importlib.machinery
import importlib.util
import os
import sys
import threading
import time
import types

from quon.sensor import code_cache

# Names for the type checker only (which takes any TYPE_CHECKING as true):
# typing is not imported into a program that the sensor follows.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import ast
    from collections.abc import Callable, Sequence
    from typing import Any, TypeAlias

    from quon.sensor.o3 import AppSessionO3, TestSessionO3

Session: TypeAlias = "TestSessionO3 | AppSessionO3"
# A module's body run: a callable and its arguments.
ExecCall: TypeAlias = "tuple[Callable[..., Any], tuple[Any, ...]]"

PROBES_SUPPORTED = sys.version_info < (3, 13)
# Without probes nothing is selected, so nothing is installed.
SENSOR_SUPPORTED = PROBES_SUPPORTED

_SOURCE_LOADER = importlib.machinery.SourceFileLoader
# The standard source loader's exec_module: gets the code from its loader's
# get_code and runs it through the import machinery's own frames.
_source_exec_module = _SOURCE_LOADER.exec_module


# pytest's assertion rewriting module: until the program imports it, no
# loader is its hook.
_REWRITE_MODULE = "_pytest.assertion.rewrite"


def _is_rewrite_hook(loader: object) -> bool:
    """Whether ``loader`` is pytest's assertion rewriting hook. quon's
    pytest_compat (and inspect with it) is imported only where pytest is:
    a program that the sensor follows gets neither."""
    if _REWRITE_MODULE not in sys.modules:
        return False
    from quon import pytest_compat

    return pytest_compat.is_rewrite_hook(loader)


@functools.lru_cache(maxsize=None)
def _rewrite_runner(hook_type: type) -> Callable[[types.CodeType, types.ModuleType], None] | None:
    """A function ``run(code, module)`` that runs a module body from a frame
    like the one pytest's rewriting hook runs it from (``exec`` in its
    ``exec_module``): the same function name, file, line and module globals,
    so import-time code that looks at its caller sees pytest's frame, as
    without the sensor. None when pytest's source cannot be read (the body
    then runs from ``exec`` itself, with no frame between)."""
    from quon import pytest_compat

    site = pytest_compat.rewrite_exec_site(hook_type)
    if site is None:
        return None
    filename, line, namespace = site
    source = "\n" * (line - 2) + "def exec_module(co, module):\n    exec(co, module.__dict__)\n"
    defined: dict[str, Any] = {}
    exec(compile(source, filename, "exec", dont_inherit=True), namespace, defined)
    runner: Callable[[types.CodeType, types.ModuleType], None] = defined["exec_module"]
    return runner


def sensor_code(session: Session, path: str, source: bytes, module_hash: int,
                rewrite: Callable[[ast.Module], None] | None = None,
                own: Callable[[], types.CodeType | None] | None = None,
                rewrite_key: str | None = None) -> types.CodeType:
    """The module's code as the sensor runs it: the tree parsed from
    ``source``, rewritten by ``rewrite(tree)`` when given (pytest's assertion
    rewrite, named by ``rewrite_key``), syntax-tree hooks injected when the
    session offers them, then compiled and given line probes where
    supported. ``own()``, when given, gives the code the module's own loader
    makes (``own_code``): when the session injects no hook into the module,
    that is the same code, and it is used unless it is None. Raises whatever
    refuses the code."""
    code = None
    if own is not None:
        needs = getattr(session, "needs_ast_hooks", None)
        if needs is not None and not needs(module_hash):
            code = own()
    if code is None:
        code = hooked_code(session, path, source, module_hash, rewrite, rewrite_key)
    if PROBES_SUPPORTED:
        code = session.instrument_module_code(code)
    return code


def hooked_code(session: Session, path: str, source: bytes, module_hash: int,
                rewrite: Callable[[ast.Module], None] | None, rewrite_key: str | None) -> types.CodeType:
    """The compiled code of ``source`` with pytest's rewrite (``rewrite``)
    and the session's syntax-tree hooks, from the project's code cache when
    it holds this rewrite (its records replayed), else made and kept there
    (``code_cache``). A pytest rewrite without a ``rewrite_key`` is not
    cached."""
    inject = getattr(session, "inject_ast_hooks", None)
    cache_dir = None
    if inject is not None and (rewrite is None or rewrite_key is not None):
        cache_dir = getattr(session, "code_cache_dir", lambda: None)()
    key = entry = None
    if cache_dir is not None:
        try:
            key = code_cache.entry_key(session, path, source, module_hash, rewrite_key)
        except Exception:
            key = None  # made as without the cache, which reports what refused it
        if key is not None:
            entry = code_cache.entry_path(cache_dir, path, key)
            hit = code_cache.load(entry, key)
            if hit is not None:
                session.ignore_registry_elements(module_hash, hit[1])
                return hit[0]
    # Imported here, at the first module whose code the sensor makes itself:
    # one whose loader's own code serves (no syntax-tree hooks) needs none.
    import ast

    tree = ast.parse(source, path)
    if rewrite is not None:
        rewrite(tree)
    ignored = inject(tree, module_hash) if inject is not None else None
    code = compile(tree, path, "exec", dont_inherit=True)
    if key is not None and entry is not None and cache_dir is not None:
        code_cache.store(cache_dir, entry, key, code, list(ignored or ()))
    return code


def own_code(loader: Any, module: types.ModuleType, path: object, rewrite: bool) -> types.CodeType | None:
    """The code ``loader`` itself would run ``module`` with, through its
    bytecode cache: pytest's rewritten code when ``rewrite`` (pytest's hook),
    else the standard loader's ``get_code``. None when the loader's cache
    cannot be used (pytest's internals are not the ones known here, the
    source does not compile): the caller makes the code itself."""
    if not isinstance(path, str) or not path.endswith(".py"):
        return None
    try:
        if rewrite:
            from quon import pytest_compat

            code = pytest_compat.rewritten_code(loader, path)
        else:
            code = loader.get_code(module.__name__)
    except Exception:
        return None
    return code if isinstance(code, types.CodeType) else None


def _mark_untraced(session: Session, reason: str, module_or_spec: object = None) -> None:
    try:
        session.mark_untraced(reason, module_or_spec)
    except Exception:
        pass  # a module the session cannot resolve: nothing to flag


def _refusal(e: BaseException) -> str:
    return "%s: %s" % (type(e).__name__, e)


# The last constant of every code object the sensor gave probes
# (``instrument_module_code``).
_INSTRUMENTED_MARKER = "__quon_instrumented__"


def _code_tree(code: types.CodeType) -> set[int]:
    """The ids of ``code`` and of every code object nested in it (its
    functions, classes, lambdas and comprehensions): the code objects the
    module's functions are made from as its body runs."""
    seen: set[int] = set()
    pending = [code]
    while pending:
        c = pending.pop()
        if id(c) in seen:
            continue
        seen.add(id(c))
        pending.extend(k for k in c.co_consts if type(k) is types.CodeType)
    return seen


def _recompiled_function(module: types.ModuleType, path: str, code: types.CodeType) -> str | None:
    """The name of a function that ``module``'s body (``code``) left in its
    namespace (or in a class it defined, and the classes nested in those)
    whose code comes from ``path`` yet is neither code of ``code`` nor code
    the sensor gave probes: code that the program compiled again from the
    module's source as it ran (a decorator that rewrites a function from its
    source text, as run-time type checkers do) and that runs unseen. None
    when there is none. Reads the namespaces' own dicts only: no attribute
    of the program's objects is looked up through their own code."""
    # Made at the first function without the marker: most functions have
    # probes, and most modules no function without.
    known: set[int] | None = None

    def unseen(value: object) -> str | None:
        kind = type(value)
        if kind is staticmethod or kind is classmethod:
            value = value.__func__  # type: ignore[attr-defined]
            kind = type(value)
        elif kind is property:
            for f in (value.fget, value.fset, value.fdel):  # type: ignore[attr-defined]
                name = unseen(f)
                if name is not None:
                    return name
            return None
        # A wrapper's own code and the code it wraps (``functools.wraps``).
        for _ in range(8):
            if kind is not types.FunctionType:
                return None
            c = value.__code__  # type: ignore[attr-defined]
            consts = c.co_consts
            if c.co_filename == path and not (
                    consts and type(consts[-1]) is str and consts[-1] == _INSTRUMENTED_MARKER):
                nonlocal known
                if known is None:
                    known = _code_tree(code)
                if id(c) not in known:
                    return "%s (line %d)" % (getattr(c, "co_qualname", c.co_name), c.co_firstlineno)
            value = vars(value).get("__wrapped__")
            kind = type(value)
        return None

    own_name = module.__name__
    class_dict = type.__dict__["__dict__"].__get__
    seen: set[int] = set()
    pending: list[Any] = [module.__dict__]
    while pending:
        namespace = pending.pop()
        for value in list(namespace.values()):
            if issubclass(type(value), type):
                if id(value) in seen:
                    continue
                seen.add(id(value))
                members = class_dict(value)
                owner = members.get("__module__")
                if type(owner) is str and owner == own_name:
                    pending.append(members)
                continue
            name = unseen(value)
            if name is not None:
                return name
    return None


def _mark_recompiled(session: Session, module: types.ModuleType, path: str, code: object) -> None:
    """Flags ``module`` when its body left code of its own file that runs
    without probes (``_recompiled_function``): which test calls it is never
    seen, so every test that reaches the module is selected."""
    if type(code) is not types.CodeType:
        return
    try:
        name = _recompiled_function(module, path, code)
    except Exception:
        return  # a namespace the program changed under the walk: nothing found
    if name is not None:
        _mark_untraced(session, "its function %s was compiled again from the source as it ran, without the "
                       "sensor's probes" % name, module)


def exec_under_sensor(session: Session, module: types.ModuleType, path: str,
                      spec: importlib.machinery.ModuleSpec | None = None) -> None:
    """Runs the source file at ``path`` as ``module``'s code, inside a module
    load of the session (started from ``spec`` when given, for a module that
    has none of its own, such as a script's ``__main__``); the load is
    finished whatever happens. Code the sensor cannot make runs plainly."""
    with open(path, "rb") as f:
        source = f.read()
    try:
        _span, module_hash = session.start_module_load(module if spec is None else spec)
    except Exception as e:
        _mark_untraced(session, "its load cannot start: %s" % _refusal(e))
        exec(compile(source, path, "exec", dont_inherit=True), module.__dict__)
        return
    try:
        try:
            code = sensor_code(session, path, source, module_hash)
        except Exception as e:
            session.mark_untraced("its code was refused: %s" % _refusal(e))
            code = compile(source, path, "exec", dont_inherit=True)
        exec(code, module.__dict__)
    except BaseException:
        session.finish_module_load(None)
        raise
    _mark_recompiled(session, module, path, code)
    session.finish_module_load(module)


class SensorLoader:
    """Runs one project source module under the sensor, as its own loader
    (``inner``) would run it. Everything but the execution is the inner
    loader's; once the module starts, its ``__loader__`` and its spec's
    loader are the inner loader again, as without the sensor."""

    def __init__(self, session: Session, inner: Any, rewrite: bool, by_file: bool = False) -> None:
        self._session = session
        self._inner = inner
        self._rewrite = rewrite  # the inner loader is pytest's rewriting hook
        # Made for a spec the project made from a file by itself: the module
        # is run by the code holding it, not found through an import.
        self._by_file = by_file
        self._started = False
        self._untraced = False
        self._path: object = None  # the source file the module runs from
        self._code: object = None  # the code the sensor runs it with
        # Called by the import machinery; runs from C (see the module's doc).
        self.exec_module = functools.partial(session.exec_module, self)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._inner, name)

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> types.ModuleType | None:
        module: types.ModuleType | None = self._inner.create_module(spec)
        return module

    def start_exec(self, module: types.ModuleType) -> ExecCall:
        """(callable, args) that run ``module``'s body: its code under the
        sensor when it can be made, else its own loader's ``exec_module``."""
        inner, session = self._inner, self._session
        spec = module.__spec__
        if getattr(module, "__loader__", None) is self:
            module.__loader__ = inner
        if spec is not None and getattr(spec, "loader", None) is self:
            spec.loader = inner
        plain: ExecCall = (inner.exec_module, (module,))
        path = spec.origin if spec is not None else None
        if path is None:
            return plain  # nothing to read: the own loader runs it
        try:
            with open(path, "rb") as f:
                source = f.read()
        except (OSError, TypeError):
            return plain  # the own loader reports it, as without the sensor
        try:
            _span, module_hash = session.start_module_load(spec)
        except Exception as e:
            # The importing module is flagged: the tests that reach it reach
            # this module too.
            _mark_untraced(session, "it imports %s, whose load cannot start: %s" % (module.__name__, _refusal(e)))
            return plain
        self._started = True
        self._path = path
        rewrite = None
        rewrite_key = None
        if self._rewrite:
            from quon import pytest_compat

            pytest_compat.mark_rewritten(inner, module.__name__, path)
            rewrite_key = pytest_compat.rewrite_key(inner)

            def rewrite(tree: ast.Module) -> None:
                pytest_compat.rewrite_asserts(inner, tree, source, path)
        try:
            code = sensor_code(session, path, source, module_hash, rewrite,
                               own=functools.partial(own_code, inner, module, path, self._rewrite),
                               rewrite_key=rewrite_key)
        except Exception as e:
            session.mark_untraced("its code was refused: %s" % _refusal(e))
            self._untraced = True
            return plain
        self._code = code
        if self._rewrite:
            hook_type: type = type(inner)
            runner = _rewrite_runner(hook_type)
            return (exec, (code, module.__dict__)) if runner is None else (runner, (code, module))
        # The standard loader's own frames run the body, with this code.
        return _source_exec_module, (types.SimpleNamespace(get_code={module.__name__: code}.get), module)

    def finish_exec(self, module: types.ModuleType, error: BaseException | None) -> None:
        if self._started:
            self._started = False
            code, self._code = self._code, None
            if error is None and isinstance(self._path, str):
                _mark_recompiled(self._session, module, self._path, code)
            self._session.finish_module_load(module if error is None else None)
            if self._untraced:
                # What imported it imports it: the tests that reach the
                # importer reach this module.
                self._session.record_import(module)
            if self._by_file:
                # No name in the code that runs it leads to its members (it
                # reads them off the module it made), and each run makes the
                # module anew: what runs it uses all of it.
                self._session.record_module_run(module)


# A loader, as the import system's checks (and the program's, of a spec it
# made from a file) see it. importlib.abc's Loader is importlib._abc's
# (CPython 3.10-3.13), which comes without importlib.abc's import of
# importlib.resources (and with it inspect, typing, tempfile and pathlib).
importlib._abc.Loader.register(SensorLoader)


class SensorFinder:
    """Wraps the loaders of project source modules that the finders after it
    find (see the module's doc)."""

    def __init__(self, session: Session) -> None:
        self._session = session
        self._local = threading.local()

    def _busy(self) -> set[str]:
        busy = getattr(self._local, "names", None)
        if busy is None:
            busy = self._local.names = set()
        return busy

    def find_spec(self, fullname: str, path: Sequence[str] | None = None,
                  target: types.ModuleType | None = None) -> importlib.machinery.ModuleSpec | None:
        meta = sys.meta_path
        index = next((i for i, f in enumerate(meta) if f is self), None)
        busy = self._busy()
        if index is None or fullname in busy:
            # A finder after this one that asks the import system again
            # meets the chain without the sensor.
            return None
        busy.add(fullname)
        try:
            spec = None
            for finder in meta[index + 1:]:
                find = getattr(finder, "find_spec", None)
                if find is None:
                    return None  # a finder of the old protocol: the import system asks it in order
                spec = find(fullname, path, target)
                if spec is not None:
                    break
        finally:
            busy.discard(fullname)
        if spec is None:
            return None
        return self._wrap(spec)

    def _wrap(self, spec: importlib.machinery.ModuleSpec, by_file: bool = False) -> importlib.machinery.ModuleSpec:
        loader = spec.loader
        if loader is None or isinstance(loader, (importlib.machinery.ExtensionFileLoader, SensorLoader)):
            return spec
        # Only a module of the project's is asked about its loader: that
        # question may import quon's pytest_compat, whose import comes back
        # here, as does that of a module that pytest's rewriting module
        # imports while it is half imported (a followed child that imports
        # pytest).
        if spec.origin in (None, "built-in", "frozen") or not self._session.should_instrument(spec):
            return spec
        rewrite = _is_rewrite_hook(loader)
        if not rewrite and type(loader) is not _SOURCE_LOADER:
            _mark_untraced(self._session, "its loader %s is not the sensor's to run" % type(loader).__name__, spec)
            return spec
        # A loader by registration (below), not by derivation: what it does
        # not define is the inner loader's.
        spec.loader = SensorLoader(self._session, loader, rewrite, by_file)  # type: ignore[assignment]
        return spec

    def invalidate_caches(self) -> None:
        pass  # the finders after this one have their own


def _file_spec_hook(finder: SensorFinder, spec_from_file_location: Callable[..., Any]) -> Any:
    """``importlib.util.spec_from_file_location`` whose specs of project
    source files carry the sensor's loader, as the finder gives them. The
    original runs from C, so what it raises shows no frame of ours."""
    from quon.sensor import o3

    def wrap(spec: importlib.machinery.ModuleSpec | None) -> importlib.machinery.ModuleSpec | None:
        if spec is None or finder._busy():
            # A finder that the sensor's finder asked makes its spec this
            # way (pytest's rewriting hook): the sensor's finder wraps it.
            return spec
        try:
            return finder._wrap(spec, by_file=True)
        except Exception:
            return spec  # the sensor's part failed: the spec as it was

    return o3.ObservedCall.filtering(spec_from_file_location, wrap)


def install(session: Session) -> SensorFinder:
    """Routes project imports through the sensor; returns the finder."""
    finder = SensorFinder(session)
    sys.meta_path.insert(0, finder)
    session.install_hooks(session.import_hook)
    importlib.util.spec_from_file_location = _file_spec_hook(finder, importlib.util.spec_from_file_location)
    flag_loaded_before(session)
    return finder


def flag_loaded_before(session: Session) -> None:
    """Flags the project's source modules that were imported before the
    sensor started (by pytest itself when the project is one of its
    dependencies, by a plugin named with ``-p`` or found by entry point, by a
    start-up hook): they ran without probes, so nothing of what the tests use
    of them is recorded. A test session counts each as used as a whole by
    every test (``mark_preimported``): a change of its file selects every
    test, and an unchanged one selects none by itself. Where the session
    cannot take it so (an application session, a module it cannot resolve,
    a file written since the process started, whose text may not be what
    ran), the module is flagged untraced and every test that reaches it is
    selected on every run."""
    preimported = getattr(session, "mark_preimported", None)
    started = _process_start()
    for module in list(sys.modules.values()):
        spec = getattr(module, "__spec__", None)
        if spec is None or not spec.has_location or not str(spec.origin).endswith(".py"):
            continue
        try:
            wanted = session.should_instrument(spec)
        except Exception:
            continue
        if not wanted:
            continue
        if preimported is not None and started is not None and _written_before(str(spec.origin), started):
            try:
                preimported(module)
                _preimported.append(module)
                continue
            except Exception:
                pass  # not resolved to its source: untraced
        _mark_untraced(session, "it was imported before the sensor started", module)


# The modules ``flag_loaded_before`` counted as used as a whole by every test.
_preimported: list[types.ModuleType] = []


def preimported_modules() -> list[types.ModuleType]:
    """The project's modules that ran before the sensor started and that
    every test counts as using as a whole (``flag_loaded_before``)."""
    return list(_preimported)


def _process_start() -> float | None:
    """When this process started, in seconds since the epoch (to the
    system's clock tick), or None when the system does not tell
    (``/proc``)."""
    try:
        with open("/proc/self/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        with open("/proc/uptime", "rb") as f:
            uptime = float(f.read().split()[0])
        return time.time() - (uptime - int(fields[19]) / os.sysconf("SC_CLK_TCK"))
    except (OSError, ValueError, IndexError):
        return None


def _written_before(path: str, started: float) -> bool:
    """Whether the file at ``path`` was last written before a module of it
    could be imported: before the process started, give or take the clock
    ticks (20 ms) that ``started`` may be off, which the interpreter and
    pytest take several times over to start. The text that ran is then the
    file's."""
    try:
        return os.stat(path).st_mtime < started + 0.02
    except OSError:
        return False


def keep_first(finder: SensorFinder) -> None:
    """Puts ``finder`` back in front of finders that the program put ahead of
    it (an import hook a conftest installs): the chain it follows keeps their
    order, so they find what they found, and the sensor sees it."""
    meta = sys.meta_path
    index = next((i for i, f in enumerate(meta) if f is finder), None)
    if index:
        del meta[index]
        meta.insert(0, finder)


def uninstall(session: Session, finder: SensorFinder) -> None:
    """Undoes ``install``: the finder leaves, the original import comes back."""
    if finder in sys.meta_path:
        sys.meta_path.remove(finder)
    from quon.sensor import o3

    hooked = importlib.util.spec_from_file_location
    if isinstance(hooked, o3.ObservedCall):
        importlib.util.spec_from_file_location = hooked.__wrapped__
    session.uninstall_hooks()
