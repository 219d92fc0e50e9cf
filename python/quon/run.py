"""Run a Python program as an app process of a quon run.

    python -m quon.run SCRIPT [ARGS...]
    python -m quon.run -m MODULE [ARGS...]

A process started by a test (with the run's environment, which the test's
``subprocess.Popen`` receives from the session) joins the run as an app
client of the master: its project modules load under the sensor, and when the
program ends its coverage goes to the master under the test that started it,
so a change in the program's code re-runs that test. The ``.pth`` hook
installed with the package (``quon.boot``) starts a Python child this way
without the test changing its command line.

The sensor never changes what the program does: when the app session cannot
start (no master, a script outside the project) the program runs plainly.
"""
import importlib.util
import os
import runpy
import sys
import types

BOOT_VAR = "QUON_APP_BOOT"


def _usage():
    print("usage: python -m quon.run SCRIPT [ARGS...] | -m MODULE [ARGS...]", file=sys.stderr)
    return 2


def _main_module(path, spec=None):
    module = types.ModuleType("__main__")
    module.__file__ = path
    module.__builtins__ = __builtins__
    module.__spec__ = spec
    module.__loader__ = spec.loader if spec is not None else None
    if spec is not None:
        module.__package__ = spec.parent
    sys.modules["__main__"] = module
    return module


def _module_spec(name):
    spec = importlib.util.find_spec(name)
    if spec is None:
        raise ImportError("No module named %s" % name)
    if spec.submodule_search_locations is not None:
        return _module_spec(name + ".__main__")
    return spec


def _run_plain(target, is_module):
    if is_module:
        runpy.run_module(target, run_name="__main__", alter_sys=True)
    else:
        runpy.run_path(target, run_name="__main__")


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    is_module = bool(argv) and argv[0] == "-m"
    if is_module:
        argv = argv[1:]
    if not argv:
        return _usage()
    target, rest = argv[0], argv[1:]
    os.environ.pop(BOOT_VAR, None)  # this program's own children boot again
    sys.argv = [target] + rest
    if not is_module:
        sys.path.insert(0, os.path.dirname(os.path.abspath(target)))

    from quon.sensor import loader, o3

    if not loader.SENSOR_SUPPORTED:
        _run_plain(target, is_module)  # no probes: nothing to record
        return 0
    try:
        app = o3.AppSessionO3(entrypoint=target, is_module=is_module)
    except Exception as e:  # the program runs as if quon were not there
        # Its stderr is the program's: the reason shows only when asked for.
        if not isinstance(e, NotImplementedError) and (os.environ.get("QUON_DEBUG") or os.environ.get("QUON_TRACE")):
            print("QUON: app process runs without the sensor: %s" % e, file=sys.stderr)
        _run_plain(target, is_module)
        return 0
    from quon.pytest_session import install_subprocess_env
    from quon.sensor import logs

    loader.install(app)
    app.install_dynamic_import_hooks()
    logs.install(app)
    install_subprocess_env(app)
    result = o3.SpanResult.OK
    try:
        if is_module:
            spec = _module_spec(target)
            sys.argv[0] = spec.origin
            module = _main_module(spec.origin, spec)
            path = spec.origin
        else:
            # A script's __main__ has no spec; the load starts from one.
            path = os.path.abspath(target)
            spec = importlib.util.spec_from_file_location("__main__", path)
            module = _main_module(path)
        loader.exec_under_sensor(app, module, path, spec)
    except SystemExit as e:
        if e.code not in (None, 0):
            result = o3.SpanResult.FAILED
        raise
    except BaseException:
        result = o3.SpanResult.FAILED
        raise
    finally:
        app.close(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
