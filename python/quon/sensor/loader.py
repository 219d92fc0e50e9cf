"""Module loading under the sensor.

``install(session)`` puts a finder at the front of ``sys.meta_path`` and the
session's import hook in place of ``builtins.__import__``. The finder hands
every module that the session wants instrumented (a source file of a project,
``session.should_instrument(spec)``) to ``SensorLoader``, which runs the
module the way the sensor must see it:

1. ``session.start_module_load(module)`` opens the module's span and frame
   and gives the module's hash;
2. the source is parsed and, when the session offers ``inject_ast_hooks``,
   the hooks are injected into the tree before it is compiled;
3. the code gets its line probes (``session.instrument_module_code``), except
   on CPython 3.13 and later, where probes are not supported and the module
   runs as compiled;
4. the module executes;
5. ``session.finish_module_load`` closes the load, with the module when it
   ran through and with ``None`` when it raised (the exception goes on).

``session`` is any object with the sensor methods (``TestSessionO3``,
``AppSessionO3``).
"""
import ast
import importlib.abc
import importlib.machinery
import sys

PROBES_SUPPORTED = sys.version_info < (3, 13)


def compile_module(session, path, source, module_hash):
    """The module's code as the sensor runs it: syntax-tree hooks injected
    (when the session offers them), then line probes where supported."""
    inject = getattr(session, "inject_ast_hooks", None)
    if inject is not None:
        tree = ast.parse(source, path)
        inject(tree, module_hash)
        code = compile(tree, path, "exec", dont_inherit=True)
    else:
        code = compile(source, path, "exec", dont_inherit=True)
    if PROBES_SUPPORTED:
        code = session.instrument_module_code(code)
    return code


def exec_under_sensor(session, module, path, spec=None):
    """Runs the source file at ``path`` as ``module``'s code, inside a module
    load of the session (started from ``spec`` when given, for a module that
    has none of its own, such as a script's ``__main__``); the load is
    finished whatever happens."""
    # Read before the load starts, with the plain built-in open (the
    # standard loader's reader imports `io` through __import__, which
    # would count as an import of the module).
    with open(path, "rb") as f:
        source = f.read()
    try:
        _span, module_hash = session.start_module_load(module if spec is None else spec)
    except ImportError:
        # A source the sensor refuses (one it cannot decode): when Python
        # refuses it too, the error is Python's own, as without the sensor.
        compile(source, path, "exec", dont_inherit=True)
        raise
    try:
        code = compile_module(session, path, source, module_hash)
        exec(code, module.__dict__)
    except BaseException:
        session.finish_module_load(None)
        raise
    session.finish_module_load(module)


class SensorLoader(importlib.abc.Loader):
    """Executes one project source module under the sensor."""

    def __init__(self, session, inner):
        self._session = session
        self._inner = inner

    def create_module(self, spec):
        return None

    def get_filename(self, fullname):
        return self._inner.get_filename(fullname)

    def get_source(self, fullname):
        return self._inner.get_source(fullname)

    def is_package(self, fullname):
        return self._inner.is_package(fullname)

    def get_resource_reader(self, fullname):
        return self._inner.get_resource_reader(fullname)

    def exec_module(self, module):
        exec_under_sensor(self._session, module, self._inner.get_filename(module.__name__))


class SensorFinder(importlib.abc.MetaPathFinder):
    """Finds project source modules and gives them a ``SensorLoader``."""

    def __init__(self, session):
        self._session = session

    def find_spec(self, fullname, path=None, target=None):
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is None or not isinstance(spec.loader, importlib.machinery.SourceFileLoader):
            return None
        if not self._session.should_instrument(spec):
            return None
        spec.loader = SensorLoader(self._session, spec.loader)
        return spec

    def invalidate_caches(self):
        importlib.machinery.PathFinder.invalidate_caches()


def install(session):
    """Routes project imports through the sensor; returns the finder."""
    finder = SensorFinder(session)
    sys.meta_path.insert(0, finder)
    session.install_hooks(session.import_hook)
    return finder


def uninstall(session, finder):
    """Undoes ``install``: the finder leaves, the original import comes back."""
    if finder in sys.meta_path:
        sys.meta_path.remove(finder)
    session.uninstall_hooks()
