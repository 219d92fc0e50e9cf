"""The module entry of quon.sensor.o3: registered names, signatures, QuonUserError, re-import."""
import importlib
import inspect
import subprocess
import sys

import pytest

o3 = pytest.importorskip("quon.sensor.o3")

REGISTERED = [
    "AppSessionO3", "TestSessionO3", "SpanResult", "SpanType", "PyObjectProxy", "trace_callback", "select_tests",
    "_quon_r_expr", "_quon_r_dict", "QuonProxyBase", "_quon_hook_class", "_quon_hook_class_at",
    "get_original_code", "ObservedCall",
    "QuonUserError", "send_test_progress", "claim_next_test", "set_frame_locals", "module_uses",
    "same_table", "same_namespace", "same_bindings", "settled_keys", "holds_tables", "holds_data", "classes_hold_state",
    "holds_state",
    "holds_classes", "follow_plans", "group_reads",
]

SIGNATURES = {
    "trace_callback": "(probe)",
    "select_tests": "(workers=None, trace=False)",
    "_quon_r_expr": "(elem, module_hash, local_index)",
    "_quon_r_dict": "(registry)",
    "_quon_hook_class": "(cls, mod_path, lineno)",
    "_quon_hook_class_at": "(mod_path, lineno)",
    "get_original_code": "(code)",
    "send_test_progress": "(payload)",
    "claim_next_test": "()",
    "set_frame_locals": "(frame, values, /)",
    "module_uses": "(source)",
    "same_table": "(copy, value, /)",
    "same_namespace": "(namespace, noted, /)",
    "same_bindings": "(namespace, noted, /)",
    "settled_keys": "(cls, judged_members, class_members, /)",
    "holds_tables": "(value, /)",
    "holds_data": "(code, value, /)",
    "holds_classes": "(table, /)",
    "classes_hold_state": "(exact, bases, typing_forms, cached_property, value, /)",
    "holds_state": "(exact, bases, typing_forms, value, /)",
    "group_reads": "(reads, /)",
    "follow_plans": "(units_of, plans, modules, judged, found, missing, on_pair, on_cached, on_class, /)",
    "TestSessionO3": "(*, early_config, session_hooks)",
    "AppSessionO3": "(*, entrypoint, is_module)",
}


def test_registered_names_in_order_and_nothing_else():
    names = [n for n in vars(o3) if not (n.startswith("__") and n.endswith("__"))]
    assert names == REGISTERED
    for hidden in ("PytestItem", "ThreadFunc", "SpanO3", "ProbeO3"):
        assert not hasattr(o3, hidden)
    assert o3.__doc__ == "Python module entry point."
    assert o3.__name__ == "quon.sensor.o3"


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    obj = getattr(o3, name)
    assert obj.__text_signature__ == signature
    assert str(inspect.signature(obj)) == signature
    if callable(obj) and not isinstance(obj, type):
        assert obj.__module__ == "quon.sensor.o3"


def test_progress_goes_nowhere_outside_a_workers_test():
    assert o3.send_test_progress(b"reports") is False
    assert o3.claim_next_test() is None
    with pytest.raises(TypeError, match="takes bytes"):
        o3.send_test_progress("reports")


def test_function_descriptions():
    assert inspect.getdoc(o3.get_original_code).startswith(
        "Look up the original (pre-instrumentation) code object stashed by\n`BytecodeInstrumentor`.")
    assert inspect.getdoc(o3._quon_hook_class).endswith("`quon.sensor.classes._quon_hook_class`.")
    assert not inspect.getdoc(o3.trace_callback)


def test_quon_user_error():
    err = o3.QuonUserError
    assert issubclass(err, Exception) and err.__bases__ == (Exception,)
    assert err.__module__ == "quon.sensor.o3"
    assert err.__name__ == "QuonUserError"
    assert err.__doc__ is None
    assert err("daemon failed").args == ("daemon failed",)


def test_reimport_returns_the_same_module():
    saved = sys.modules.pop("quon.sensor.o3")
    try:
        again = importlib.import_module("quon.sensor.o3")
        assert again is saved
        assert again.QuonUserError is saved.QuonUserError
    finally:
        sys.modules["quon.sensor.o3"] = saved


def test_another_interpreter_cannot_initialise_it(stage_dir):
    # In a child process: sub-interpreters are the interpreter's private API.
    script = """
import sys
import quon.sensor.o3
try:
    import _xxsubinterpreters as si
except ImportError:
    import _interpreters as si
interp = si.create()
try:
    result = si.run_string(interp, "import quon.sensor.o3")
except Exception as e:
    result = e
print("ImportError" in str(result))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**__import__("os").environ, "PYTHONPATH": str(stage_dir)})
    assert out.stdout.strip() == "True", out.stdout + out.stderr


def test_span_type_names():
    expected = {
        "PYTEST_SESSION": "py.test_session", "PY_IMPORT": "py.import", "FIXTURE": "fixture", "TEST": "test",
        "TEST_CALL": "test.call", "TEST_SETUP": "test.setup", "TEARDOWN": "test.teardown", "TEST_GEN": "test.gen",
        "PROGRAM_LOAD": "program.load", "CACHE": "cache",
    }
    members = {n: v for n, v in vars(o3.SpanType).items() if not n.startswith("_")}
    assert list(members) == list(expected)
    assert members == expected
    assert all(type(v) is str for v in members.values())
    with pytest.raises(TypeError):
        o3.SpanType()


def test_proxy_classes():
    class DictProxy(dict, o3.QuonProxyBase):
        pass

    d = DictProxy({"a": 1})
    assert isinstance(d, o3.QuonProxyBase) and d["a"] == 1
    assert not isinstance({}, o3.QuonProxyBase)
    with pytest.raises(TypeError):
        o3.PyObjectProxy()


def _instrumented(code, consts_tail):
    return code.replace(co_consts=code.co_consts + consts_tail)


def test_get_original_code():
    def f():
        return 1

    orig = f.__code__
    assert o3.get_original_code(orig) is None
    inst = _instrumented(orig, (orig, "__quon_instrumented__"))
    assert o3.get_original_code(inst) is orig
    # Only the marker: fewer than two constants.
    assert o3.get_original_code(orig.replace(co_consts=("__quon_instrumented__",))) is None
    assert o3.get_original_code(_instrumented(orig, (orig, "something else"))) is None
    with pytest.raises(TypeError, match="'code'"):
        o3.get_original_code(f)


# Arguments are checked before anything else; then the call reports what is missing.
@pytest.mark.parametrize("call,error,match", [
    (lambda: o3.select_tests(-1), TypeError, "'workers'"),
    (lambda: o3.select_tests("4"), TypeError, "'workers'"),
    (lambda: o3.select_tests(trace=1), TypeError, "'trace'"),
    (lambda: o3._quon_r_expr(1, -1, 0), TypeError, "'module_hash'"),
    (lambda: o3._quon_r_expr(1, 1 << 128, 0), TypeError, "'module_hash'"),
    (lambda: o3._quon_r_expr(1, (1 << 128) - 1, -2), TypeError, "'local_index'"),
    (lambda: o3._quon_r_expr(1, 5, 0), RuntimeError, "SessionO3 not installed"),
    (lambda: o3._quon_r_dict({}), RuntimeError, "SessionO3 not installed"),
    (lambda: o3._quon_hook_class(int, 3, 1), TypeError, "'mod_path'"),
    (lambda: o3._quon_hook_class(int, "m.py", -1), TypeError, "'lineno'"),
    (lambda: o3._quon_hook_class(int, "m.py", 1), RuntimeError, "SessionO3 not installed"),
    (lambda: o3.trace_callback(None), TypeError, "argument 'probe' must be int"),
    (lambda: o3.TestSessionO3(early_config=None), TypeError, "session_hooks"),
    (lambda: o3.TestSessionO3(None, None), TypeError, "positional"),
    (lambda: o3.TestSessionO3(early_config=1, session_hooks=2), AttributeError, "known_args_namespace"),
    (lambda: o3.AppSessionO3(entrypoint=1, is_module=True), TypeError, "'entrypoint'"),
    (lambda: o3.AppSessionO3(entrypoint="m", is_module=1), TypeError, "'is_module'"),
])
def test_argument_checks_and_missing_machinery(call, error, match):
    with pytest.raises(error, match=match):
        call()


# Without an environment configuration the role cannot be loaded: the
# operating-system error, before anything else is made. The selection dry run
# first makes the local daemon ready, as a test session does: with no `qorl`
# to start it, the user's error.
@pytest.mark.parametrize("call,error,match", [
    (lambda: o3.select_tests(4, True), o3.QuonUserError, "no 'qorl' binary found"),
    (lambda: o3.select_tests(workers=4), o3.QuonUserError, "no 'qorl' binary found"),
    (lambda: o3.AppSessionO3(entrypoint="m", is_module=True), OSError, "Incomplete config"),
])
def test_no_environment_configuration(call, error, match, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    for name in ("QUON_HOME", "QUON_URL", "QUON_ENV"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(error, match=match):
        call()


def test_only_export_is_the_init_function(stage_dir):
    so = stage_dir / "quon" / "sensor" / "o3.abi3.so"
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_o3"]


def test_immutable_types():
    import datetime
    import decimal
    import enum
    import fractions
    import importlib

    from quon.sensor import immutable_types

    types = immutable_types.get_immutable_types()
    assert type(types) is tuple and all(isinstance(t, type) for t in types)
    library = [getattr(importlib.import_module(module), name) for module, name in immutable_types.get_library_types()]
    assert all(isinstance(t, type) for t in library)
    for t in (frozenset, bytes, str, int, float, complex, bool, range, type(None), tuple):
        assert t in types
    for t in (decimal.Decimal, fractions.Fraction, datetime.datetime, datetime.date, datetime.timedelta):
        assert t in library
    assert enum.Enum not in types + tuple(library) and list not in types and dict not in types


@pytest.mark.parametrize("call", [
    lambda: o3.trace_callback(7),              # a key of no probe: the probes' return
    lambda: o3.get_original_code(test_span_type_names.__code__),   # not instrumented
], ids=["trace_callback", "get_original_code"])
def test_returned_none_is_a_reference_of_its_own(call):
    """Each None the module returns was taken: before 3.12 None is counted
    like any object, and a return that gave away a reference it never took
    (as some 3.12 headers spell Py_RETURN_NONE) would make the interpreter
    deallocate None. scripts/test runs this on 3.11 with the module that
    `pip install .` built against 3.12's headers."""
    assert call() is None
    for _ in range(1000):  # the interpreter's own first-calls work settles
        call()
    before = sys.getrefcount(None)
    for _ in range(1000):
        call()
    assert sys.getrefcount(None) >= before - 10


def test_observed_call_binds_like_a_method_and_adds_no_frame():
    seen = []

    def handle(self, record, *, extra=None):
        """Handles a record."""
        if record == "bad":
            raise KeyError(record)
        return (self.name, record, extra)

    def observe(*args, **kwargs):
        seen.append((args, kwargs))
        if args[1] == "observer fails":
            raise ValueError("dropped")

    class Logger:
        name = "log"
        handle_ = o3.ObservedCall(handle, observe)

    log = Logger()
    assert Logger.handle_ is Logger.__dict__["handle_"]
    assert log.handle_("r", extra=1) == ("log", "r", 1)
    assert seen == [((log, "r"), {"extra": 1})]
    assert log.handle_.__self__ is log and repr(log.handle_).startswith("<bound method")
    assert Logger.handle_.__wrapped__ is handle and Logger.handle_.__name__ == "handle"
    assert Logger.handle_.__qualname__ == handle.__qualname__ and Logger.handle_.__doc__ == "Handles a record."
    # The function's exception comes through as it was raised, with no
    # traceback entry between the caller and the function.
    with pytest.raises(KeyError) as info:
        log.handle_("bad")
    assert [e.name for e in info.traceback] == [
        "test_observed_call_binds_like_a_method_and_adds_no_frame", "handle"]
    assert seen[-1] == ((log, "bad"), {})
    # The observer's failure is its own.
    assert log.handle_("observer fails") == ("log", "observer fails", None)
    assert Logger.handle_(log, "unbound") == ("log", "unbound", None)
    with pytest.raises(TypeError, match="'observer'"):
        o3.ObservedCall(handle, 1)
    with pytest.raises(TypeError, match="keyword"):
        o3.ObservedCall(func=handle, observer=observe)


def test_filtering_call_hands_on_the_result_and_adds_no_frame():
    def find(name, *, where=None):
        """Finds a name."""
        if name == "bad":
            raise KeyError(name)
        return (name, where)

    def refine(found):
        if found[0] == "filter fails":
            raise ValueError("dropped")
        return found + ("refined",)

    call = o3.ObservedCall.filtering(find, refine)
    assert call("a", where=1) == ("a", 1, "refined")
    # The filter's failure is its own: the function's result as it was.
    assert call("filter fails") == ("filter fails", None)
    assert call.__wrapped__ is find and call.__name__ == "find" and call.__doc__ == "Finds a name."
    with pytest.raises(KeyError) as info:
        call("bad")
    assert [e.name for e in info.traceback] == ["test_filtering_call_hands_on_the_result_and_adds_no_frame", "find"]
    with pytest.raises(TypeError, match="'filter'"):
        o3.ObservedCall.filtering(find, 1)


def test_set_frame_locals_rebinds_a_callers_locals():
    def rebind():
        o3.set_frame_locals(sys._getframe(1), {"item": "new", "i": 3})

    def caller():
        item, i, kept = "old", 0, "kept"
        rebind()
        return item, i, kept

    assert caller() == ("new", 3, "kept")
    with pytest.raises(TypeError):
        o3.set_frame_locals(object(), {})
    with pytest.raises(TypeError):
        o3.set_frame_locals(sys._getframe(), ["item"])
