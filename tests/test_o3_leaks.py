"""Every call of the extension's Python-facing paths releases what it takes.

`sys.gettotalrefcount` exists only in debug builds, so each call runs 10,000
times and the traced memory and the number of live objects must stay flat.
"""
import functools
import gc
import sys
import tracemalloc

import pytest

o3 = pytest.importorskip("quon.sensor.o3")

ROUNDS = 10_000


def _expect(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{fn} did not raise {exc_type}")


def _raise_value_error():
    raise ValueError("x")


def _call_c_raising():
    int("x")


def _function():
    return 1


def _observed(self, value):
    return int(value)


def _observer(self, value):
    raise ValueError(value)


def _observed_filter(value):
    return [value]


class _Observed:
    m = o3.ObservedCall(_observed, _observer)
    cycle = None

    def __init__(self):
        self.cycle = self  # collected by the garbage collector


CODE = _function.__code__
INSTRUMENTED = CODE.replace(co_consts=CODE.co_consts + (CODE, "__quon_instrumented__"))


def _calls(o3_hooks):
    return {
        "get_original_code": lambda: (o3.get_original_code(INSTRUMENTED), o3.get_original_code(CODE)),
        "get_original_code bad arg": lambda: _expect(TypeError, o3.get_original_code, 1),
        "select_tests": lambda: _expect(TypeError, o3.select_tests, 3, trace=1),
        "select_tests bad arg": lambda: _expect(TypeError, o3.select_tests, -3),
        "_quon_r_expr": lambda: _expect(RuntimeError, o3._quon_r_expr, 1, 1 << 100, 2),
        "_quon_hook_class": lambda: _expect(RuntimeError, o3._quon_hook_class, int, "m.py", 3),
        "_quon_hook_class_at": lambda: (_expect(RuntimeError, o3._quon_hook_class_at("m.py", 3), int),
                                        _expect(TypeError, o3._quon_hook_class_at, "m.py", -1)),
        "TestSessionO3": lambda: _expect(AttributeError, o3.TestSessionO3, early_config=1, session_hooks=2),
        "AppSessionO3": lambda: _expect(TypeError, o3.AppSessionO3, entrypoint=1, is_module=True),
        "SpanResult": lambda: (o3.SpanResult.OK == o3.SpanResult.FAILED, repr(o3.SpanResult.KILLED)),
        "to_py_err Other": lambda: _expect(RuntimeError, o3_hooks.to_py_err, "Other", "a", "b"),
        "to_py_err Io": lambda: _expect(OSError, o3_hooks.to_py_err, "Io", "gone", "reading"),
        "from_py_err": lambda: o3_hooks.from_py_err(_raise_value_error),
        "from_py_err without traceback": lambda: o3_hooks.from_py_err(functools.partial(int, "x")),
        "through_engine": lambda: _expect(RuntimeError, o3_hooks.through_engine, _raise_value_error),
        "carried": lambda: _expect(ValueError, o3_hooks.carried, _raise_value_error, "w"),
        "session_imports": o3_hooks.session_imports,
        "module_uses": lambda: (o3.module_uses(b"def f():\n    T.add(len(U))\n"), o3.module_uses("def f(:\n"),
                                o3.module_uses("x = '\ud800'\n"), _expect(TypeError, o3.module_uses, 1)),
        "ObservedCall": lambda: (_Observed().m(1), _expect(ValueError, _Observed().m, "x"), _Observed.m(_Observed(), 2)),
        "ObservedCall.filtering": lambda: (o3.ObservedCall.filtering(abs, _observed_filter)(-3),
                                           o3.ObservedCall.filtering(abs, _observer)(-3),
                                           _expect(TypeError, o3.ObservedCall.filtering(abs, abs), "x")),
    }


CALLS = [
    "get_original_code", "get_original_code bad arg", "select_tests", "select_tests bad arg", "_quon_r_expr",
    "_quon_hook_class", "_quon_hook_class_at", "TestSessionO3", "AppSessionO3", "SpanResult", "to_py_err Other", "to_py_err Io",
    "from_py_err", "from_py_err without traceback", "through_engine", "carried", "session_imports", "module_uses",
]


def _watched(o3_hooks):
    # Objects every call passes in or gets back: a reference the extension
    # keeps to one of them shows in its count, not in memory or object counts.
    return [CODE, INSTRUMENTED, o3.SpanResult, o3.QuonUserError, o3_hooks, _raise_value_error, ValueError,
            RuntimeError, OSError, TypeError, AttributeError]


def _measure(fn, rounds, watched):
    gc.collect()
    objects = len(gc.get_objects())
    memory = tracemalloc.get_traced_memory()[0]
    refs = [sys.getrefcount(o) for o in watched]
    for _ in range(rounds):
        fn()
    gc.collect()
    grown = [sys.getrefcount(o) - r for o, r in zip(watched, refs)]
    return len(gc.get_objects()) - objects, tracemalloc.get_traced_memory()[0] - memory, grown


@pytest.fixture(scope="module")
def calls(o3_hooks):
    return _calls(o3_hooks)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    return str(tmp_path_factory.mktemp("leak_project"))


@pytest.mark.parametrize("name", CALLS)
def test_no_growth(calls, o3_hooks, name):
    fn = calls[name]
    watched = _watched(o3_hooks)
    tracemalloc.start()
    try:
        _measure(fn, 200, watched)  # warm caches (interned strings, type caches, the traceback module)
        objects, memory, refs = _measure(fn, ROUNDS, watched)
    finally:
        tracemalloc.stop()
    # A leak of one object or a few bytes per call shows as >= 10,000 objects or bytes.
    assert objects < 100, f"{name}: {objects} objects more after {ROUNDS} calls"
    assert memory < 64 * 1024, f"{name}: {memory} bytes more after {ROUNDS} calls"
    assert max(refs) < 100, f"{name}: references kept: {refs}"


def _loops(o3_hooks, project):
    # The engine-side loops run inside one hook call: each makes one session.
    return {
        "load_module extension": lambda n: o3_hooks.repeat_load(project, "_json", n),
        "load_module pure": lambda n: o3_hooks.repeat_load(project, "json", n),
        "load_module error": lambda n: [_expect(RuntimeError, o3_hooks.repeat_load, project, "o3_no_such", 1)
                                        for _ in range(n)],
        "find_module_origin": lambda n: o3_hooks.repeat_find_origin(project, "json", "", n),
    }


@pytest.mark.parametrize("name", ["load_module extension", "load_module pure", "load_module error",
                                  "find_module_origin"])
def test_loader_no_growth(o3_hooks, project, name):
    run = _loops(o3_hooks, project)[name]
    rounds = ROUNDS if name != "load_module error" else 200  # a new session per call there
    watched = _watched(o3_hooks) + [sys.modules, sys.meta_path, sys.modules["json"]]
    tracemalloc.start()
    try:
        run(rounds)  # past the interpreter's own warm-up (specialisation, finder and type caches)
        # One session (with its workspace) is made per hook call: measure the
        # difference between a short and a long run of the same loop. A leak
        # grows in every attempt; memory that something else in the process
        # takes once while a loop runs (a cache filling, another test's
        # thread) does not, so the loop is measured up to three times.
        for _attempt in range(3):
            base_objects, base_memory, _ = _measure(lambda: run(1), 1, watched)
            objects, memory, refs = _measure(lambda: run(rounds), 1, watched)
            if objects - base_objects < 100 and memory - base_memory < 64 * 1024 and max(refs) < 100:
                break
    finally:
        tracemalloc.stop()
    assert objects - base_objects < 100, f"{name}: {objects} objects more after {rounds} calls"
    assert memory - base_memory < 64 * 1024, f"{name}: {memory} bytes more after {rounds} calls"
    assert max(refs) < 100, f"{name}: references kept: {refs}"


def test_session_ctx_no_growth(o3_hooks, project):
    # Each context opens a workspace (git look-ups), so fewer rounds: a kept
    # reference or object per call still shows.
    rounds = 50
    watched = _watched(o3_hooks) + [sys.path, sys.prefix] + [p for p in sys.path if p]
    run = lambda: o3_hooks.session_ctx(False, None, project, [])  # noqa: E731
    tracemalloc.start()
    try:
        _measure(run, 5, watched)
        # Two windows, each judged by the smaller growth: a table of the
        # interpreter's that grows once (the interned strings' dict, which
        # pathlib fills while the context reads the packages' metadata,
        # resizes by about 2 MB in a long test session) lands in one of
        # them; what each call keeps grows in both.
        first = _measure(run, rounds, watched)
        second = _measure(run, rounds, watched)
    finally:
        tracemalloc.stop()
    objects, memory = min(first[0], second[0]), min(first[1], second[1])
    refs = [min(a, b) for a, b in zip(first[2], second[2])]
    assert objects < rounds, f"{objects} objects more after {rounds} calls"
    assert memory < 64 * 1024, f"{memory} bytes more after {rounds} calls"
    assert max(refs) < rounds, f"references kept: {refs}"


IMMORTAL_CHILD = """
import types
from quon.sensor import o3

IMMORTAL = [None, True, False, 0, "__all__", TypeError, ValueError, RuntimeError, OSError, AttributeError]
before = [sys.getrefcount(o) for o in IMMORTAL]


def expect(exc_type, fn, *args):
    try:
        fn(*args)
    except exc_type:
        return
    raise AssertionError(f"{fn} did not raise {exc_type}")


def raise_value_error():
    raise ValueError("x")


for _ in range(20):
    mod = types.ModuleType("o3_immortal_bad_all")
    mod.__all__ = 5
    sys.modules["o3_immortal_bad_all"] = mod
    expect(RuntimeError, _o3_testhooks.load_modules, sys.argv[1], ["o3_immortal_bad_all"])
    del sys.modules["o3_immortal_bad_all"]
    expect(TypeError, o3.get_original_code, 1)
    expect(TypeError, o3.select_tests, -3)
    expect(RuntimeError, _o3_testhooks.to_py_err, "Other", "a", "b")
    expect(OSError, _o3_testhooks.to_py_err, "Io", "gone", "reading")
    _o3_testhooks.from_py_err(raise_value_error)
    o3.SpanResult.OK == o3.SpanResult.FAILED
    _o3_testhooks.session_imports()
# The program goes on making instances of the built-in types.
for _ in range(100):
    for exc_type in (TypeError, ValueError, RuntimeError, OSError, AttributeError):
        try:
            raise exc_type("x")
        except exc_type:
            pass
print(repr([sys.getrefcount(o) - b for o, b in zip(IMMORTAL, before)]))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="no immortal objects before 3.12")
def test_immortal_objects_stay_immortal(hooks_child, tmp_path):
    # A reference the extension takes to an immortal object and hands to the
    # interpreter must leave its count as it was: once its count leaves the
    # immortal value, 3.13 counts every TypeError the program makes into
    # TypeError's count. In a process of its own, so that no earlier test's
    # calls decide the starting counts.
    res = hooks_child(IMMORTAL_CHILD, tmp_path, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    assert eval(res.stdout.splitlines()[-1]) == [0] * 10
