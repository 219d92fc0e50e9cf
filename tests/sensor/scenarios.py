"""Scenarios of the sensor session, each run in a fresh interpreter by
tests/test_sensor_session.py: ``python scenarios.py NAME``, with the current
directory a copy of the fixture project. A scenario prints one JSON document
on the last line of its standard output.

The sensor comes from the test hooks' ``sensor_session`` (a sensor over a
Python session of its own, no engine session); modules are loaded by the
package's own loader (``quon.sensor.loader``).
"""
import importlib.util
import json
import logging
import os
import sys
import threading
import types

import _o3_testhooks as hooks
from _o3_testhooks import SpanResult
from quon.sensor import loader, logs

PROBES = sys.version_info < (3, 13)
ROOT = os.getcwd()
SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def line_of(path, text):
    with open(path) as f:
        for i, line in enumerate(f, 1):
            if text in line:
                return i
    raise AssertionError(f"{text!r} not in {path}")


def util_line(text):
    return line_of(os.path.join(ROOT, "pkg", "util.py"), text)


def new_lab(**kw):
    lab = hooks.sensor_session(ROOT, **kw)
    finder = loader.install(lab)
    return lab, finder


@scenario
def imports_and_spans():
    lab, _ = new_lab(always_coverage=True)
    seen = {}
    probe = types.ModuleType("_scenario_probe")
    probe.spans = lambda: [list(s[:2]) for s in lab.current_spans()]
    sys.modules["_scenario_probe"] = probe

    lab.start_span("test", "t1", coverage=1)
    import pkg.consumer  # noqa: F401  (through the sensor's loader)

    seen["consumer_loader"] = type(pkg.consumer.__loader__).__name__
    pkg.consumer.use_triple()
    lab.finish_span(SpanResult.OK)
    seen["depth_after"] = list(lab.depth())

    # A script run as __main__ opens a "main" span.
    spec = importlib.util.spec_from_file_location("__main__", os.path.join(ROOT, "main_script.py"))
    main = importlib.util.module_from_spec(spec)
    spec.loader = loader.SensorLoader(lab, spec.loader, False)
    spec.loader.exec_module(main)
    seen["main_spans"] = main.SPANS

    # A module whose code raises: the load is closed and the error goes on.
    try:
        import pkg.broken  # noqa: F401
    except ValueError as e:
        seen["broken"] = str(e)
    seen["depth_after_broken"] = list(lab.depth())

    facts = {name: lab.module_facts(name) for name in ("pkg", "pkg.util", "pkg.consumer", "__main__", "pkg.broken")}
    seen["facts"] = facts
    seen["test_span"] = lab.span_facts("test", "t1")
    seen["unit_result"] = lab.unit_facts("pkg.consumer", 3)
    seen["lines"] = {
        "def_double": util_line("def double"),
        "return_double": util_line("return x * 2"),
        "def_triple": util_line("def triple"),
        "triple_body": util_line("y = x * SCALE"),
    }
    return seen


@scenario
def span_switching():
    lab, _ = new_lab(always_coverage=True)
    import pkg.util

    out = {}
    test = lab.start_span("test", "t2", coverage=1)
    pkg.util.double(1)
    fixture = lab.start_span("fixture", "db", fixture_scope=17, coverage=1)
    pkg.util.triple(1)
    lab.finish_span(None)
    pkg.util.double(2)
    try:
        lab.start_span("fixture", "bad", fixture_scope=3, coverage=1)
    except Exception as e:  # the error type is the sensor's choice
        out["bad_fixture"] = [type(e).__name__, str(e)]
    out["depth_after_bad"] = list(lab.depth())
    empty = lab.start_span("test.call", "nothing", coverage=2)
    lab.finish_span(None)
    used = lab.start_span("cache", "c1", coverage=2)
    pkg.util.triple(5)
    lab.finish_span(None)
    test.result = SpanResult.FAILED
    lab.finish_span(None)
    try:
        lab.finish_span(None)
    except RuntimeError as e:
        out["finish_without_span"] = str(e)
    out["test"] = lab.span_facts("test", "t2")
    out["fixture"] = lab.span_facts("fixture", "db")
    out["fixture_name"] = fixture.name
    out["empty"] = [empty.is_coverage_empty(), lab.span_facts("test.call", "nothing")]
    out["used"] = [used.is_coverage_empty(), used.name]
    out["test_result"] = str(test.result)
    plain = lab.start_span("test.setup", "s", coverage=0)
    lab.finish_span(SpanResult.OK)
    out["plain"] = [plain.name, plain.is_coverage_empty(), str(plain.result)]
    out["lines"] = {"def_double": util_line("def double"), "def_triple": util_line("def triple")}
    return out


@scenario
def fixture_end_keeps_probes():
    lab, _ = new_lab()
    if not PROBES:
        return {}
    import pkg.util

    # Every probe that fires (through the callback's call, or on 3.12 the
    # function its sequence makes), counted by the process.
    out = {}
    runs = []
    for name, kind, flags in (("t3", "fixture", {"fixture_scope": 17, "coverage": 1}), ("t4", "cache", {"coverage": 2})):
        lab.start_span("test", name, coverage=1)
        lab.start_span(kind, "f-" + name, **flags)
        pkg.util.triple(1)
        lab.finish_span(None)
        before = hooks.probe_fires()
        pkg.util.triple(2)
        pkg.util.double(2)
        runs.append(hooks.probe_fires() - before)
        lab.finish_span(SpanResult.OK)
        out[name] = lab.span_facts("test", name)
    # After a fixture's set-up the test's own calls of triple fire nothing
    # (the fixture's records are the test's); after another kind of span
    # they fire again.
    out["fired_after"] = runs
    out["lines"] = {"def_double": util_line("def double"), "def_triple": util_line("def triple")}
    return out


@scenario
def logging_forwarded():
    lab, _ = new_lab()
    original = logging.Logger.callHandlers
    forwarder = logs.install(lab)
    log = logging.getLogger("app.db")
    log.setLevel(logging.DEBUG)
    # A handler of the program's own: the records are forwarded after it had
    # them, and logging's last resort (which would print them) stays unused.
    kept = []
    own = logging.Handler()
    own.emit = kept.append
    log.addHandler(own)
    log.warning("connect to https://bob:hunter2@db.example/x with password=hunter2 ok")
    log.info("an info line stays below the threshold")
    log.error("bad format %d", "not a number")
    try:
        raise KeyError("token=abc123")
    except KeyError:
        log.exception("Authorization: Bearer abc123")
    sys.stderr.flush()
    root = logging.getLogger()
    out = {"done": True, "own_handler": [r.msg for r in kept], "root_handlers": len(root.handlers),
           "root_level": root.level}
    logs.uninstall(forwarder)
    out["restored"] = logging.Logger.callHandlers is original
    return out


@scenario
def two_threads():
    lab, _ = new_lab()
    errors = []

    def run(name):
        try:
            importlib.import_module(name)
        except BaseException as e:  # noqa: B902 - reported to the test
            errors.append(f"{name}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=run, args=(n,)) for n in ("pkg.slow_a", "pkg.slow_b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return {
        "errors": errors,
        "a": lab.module_facts("pkg.slow_a"),
        "b": lab.module_facts("pkg.slow_b"),
        "values": [sys.modules["pkg.slow_a"].VALUE, sys.modules["pkg.slow_b"].VALUE],
    }


@scenario
def address_reuse():
    lab, _ = new_lab()
    import pkg.util

    out = {}
    old = types.ModuleType("not_a_module_anywhere")
    old_id = id(old)
    for attempt in range(2):
        try:
            lab.resolve(old)
        except Exception as e:  # its __spec__ is None: the first error is the attribute read's
            out[f"old_{attempt}"] = [type(e).__name__, str(e)]
    del old
    spec = pkg.util.__spec__
    keep = []
    for _ in range(1000):
        new = types.ModuleType("pkg.util")
        new.__spec__ = spec
        if id(new) == old_id:
            out["reused"] = True
            out["new"] = lab.resolve(new)
            break
        keep.append(new)
    else:
        out["reused"] = False
    return out


@scenario
def hooks_install():
    import builtins

    lab = hooks.sensor_session(ROOT)
    out = {"fingerprint": lab.get_config_fingerprint(), "active": hooks.active_sensor_is(lab)}
    original = builtins.__import__
    try:
        lab.uninstall_hooks()
    except RuntimeError as e:
        out["uninstall_first"] = str(e)
    lab.install_hooks(lab.import_hook)
    out["installed"] = builtins.__import__ == lab.import_hook
    try:
        lab.install_hooks(print)
    except RuntimeError as e:
        out["second_install"] = str(e)
    out["still_installed"] = builtins.__import__ == lab.import_hook
    lab.uninstall_hooks()
    out["restored"] = builtins.__import__ is original
    try:
        lab.install_hooks(lab.import_hook)
    except RuntimeError as e:
        out["reinstall"] = str(e)
    second = hooks.sensor_session(ROOT)
    out["second_active"] = [hooks.active_sensor_is(lab), hooks.active_sensor_is(second)]
    second.drop_sensor()
    out["after_drop"] = hooks.active_sensor_is(lab)
    try:
        second.depth()
    except RuntimeError as e:
        out["dropped"] = str(e)
    try:
        lab.finish_module_load(None)
    except RuntimeError as e:
        out["finish_without_load"] = str(e)
    return out


@scenario
def queries():
    """should_instrument, is_immutable and the fingerprint of a project
    configured with class hooks on and registry tracking off."""
    import dataclasses
    import importlib.machinery as machinery

    lab = hooks.sensor_session(ROOT)
    # The library's immutable types are looked up once the program imports
    # their modules: fractions comes after the session.
    fractions_before = "fractions" in sys.modules
    util = os.path.join(ROOT, "pkg", "util.py")

    def spec(origin, name="x", loader=None):
        return types.SimpleNamespace(origin=origin, name=name, loader=loader)

    ext_loader = machinery.ExtensionFileLoader("pkg.util", util)
    cases = {
        "project_file": spec(util),
        "list_origin": spec([util]),
        "empty_list": spec([]),
        "none_unknown": spec(None, "no_such_module_anywhere"),
        "extension_loader": spec(util, loader=ext_loader),
        "missing_file": spec(os.path.join(ROOT, "pkg", "missing.py")),
        "outside_project": spec(os.__file__),
        "no_origin": types.SimpleNamespace(name="x"),
    }
    out = {"should_instrument": {k: lab.should_instrument(v) for k, v in cases.items()}}

    @dataclasses.dataclass(frozen=True)
    class Frozen:
        a: int = 1

    @dataclasses.dataclass
    class Thawed:
        a: int = 1

    values = {
        "frozen": Frozen(),
        "thawed": Thawed(),
        "lambda": lambda: 1,
        "list": [1],
        "str": "s",
        "bool": True,
        "none": None,
        "tuple": (1,),
        "module": os,
        "decimal": __import__("decimal").Decimal(1),
        "dict": {},
    }
    out["is_immutable"] = {k: lab.is_immutable(v) for k, v in values.items()}
    out["fractions_before"] = fractions_before
    out["is_immutable"]["fraction"] = lab.is_immutable(__import__("fractions").Fraction(1, 3))
    out["fingerprint"] = lab.get_config_fingerprint()
    return out


@scenario
def fork_reset():
    lab, _ = new_lab(always_coverage=True)
    import pkg.util

    lab.start_span("test", "forked", coverage=1)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        lab.post_fork()
        os.write(write, json.dumps(list(lab.depth())).encode())
        os._exit(0)
    os.close(write)
    child = json.loads(os.read(read, 1000).decode())
    os.waitpid(pid, 0)
    out = {"child": child, "parent": list(lab.depth())}
    pkg.util.double(3)
    lab.finish_span(None)
    out["parent_recorded"] = lab.span_facts("test", "forked")["units"]
    return out


@scenario
def file_specs():
    import importlib.abc
    import tempfile

    original = importlib.util.spec_from_file_location
    lab, finder = new_lab(always_coverage=True)
    out = {}
    # A project file: its spec carries the sensor's loader.
    spec = importlib.util.spec_from_file_location("pkg.leaf_b", os.path.join(ROOT, "pkg", "leaf_b.py"))
    out["loader"] = [type(spec.loader).__name__, isinstance(spec.loader, importlib.abc.Loader)]
    lab.start_span("test", "by_file", coverage=1)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    lab.finish_span(SpanResult.OK)
    out["module"] = [module.B, type(module.__loader__).__name__, type(spec.loader).__name__]
    out["test_span"] = lab.span_facts("test", "by_file")
    # A file outside the project: its spec as it is.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "elsewhere.py")
        with open(path, "w") as f:
            f.write("E = 5\n")
        other = importlib.util.spec_from_file_location("elsewhere", path)
        out["outside_loader"] = type(other.loader).__name__
    loader.uninstall(lab, finder)
    out["restored"] = importlib.util.spec_from_file_location is original
    return out


@scenario
def failed_imports():
    """The frames of an import that fails, as a program reads them off the
    traceback (a loader telling a missing module from one that fails inside
    counts them), without the sensor's hooks and with them."""
    with open(os.path.join(ROOT, "pkg", "imports_missing.py"), "w") as f:
        f.write("import no_such_module_inside\n")
    cases = {
        "missing": lambda: __import__("no_such_module_here"),
        "missing below a package": lambda: __import__("pkg.no_such_submodule"),
        "statement": lambda: exec("import no_such_module_here", {}),
        "from a package": lambda: exec("from pkg import no_such_name", {}),
        "failing inside": lambda: __import__("pkg.imports_missing"),
    }

    def frames():
        out = {}
        for name, call in cases.items():
            try:
                call()
            except ImportError:
                tb, seen = sys.exc_info()[2], []
                while tb is not None:
                    seen.append(os.path.basename(tb.tb_frame.f_code.co_filename) + ":" + tb.tb_frame.f_code.co_name)
                    tb = tb.tb_next
                out[name] = seen
            sys.modules.pop("pkg.imports_missing", None)
        return out

    plain = frames()
    lab, finder = new_lab()
    hooked = frames()
    loader.uninstall(lab, finder)
    return {"plain": plain, "hooked": hooked}


if __name__ == "__main__":
    sys.path.insert(0, ROOT)
    result = SCENARIOS[sys.argv[1]]()
    sys.stdout.flush()
    print("\n" + json.dumps(result))
