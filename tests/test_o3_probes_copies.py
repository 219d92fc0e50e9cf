"""Copies of instrumented code: ``marshal``, pickling by value (cloudpickle)
and ``code.replace`` give code objects that run as the plain ones, and in this
process their probes fire for the same units and are disarmed in the copy
itself after one call each."""
import dis
import gc
import marshal
import os
import pathlib
import subprocess
import sys
import types

import pytest

import quon.sensor.o3 as o3

PROBES = sys.version_info[:2] <= (3, 12)
MADE_FUNCTION_PROBES = sys.version_info[:2] == (3, 12)
pytestmark = pytest.mark.skipif(not PROBES, reason="probes are armed on CPython 3.10 to 3.12 only")

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The offline test wheels (scripts/setup), or another directory of them.
WHEELS = pathlib.Path(os.environ.get("QUON_TEST_WHEELS") or ROOT / ".deps" / "wheels")
CALLBACK = "_quon_lab_probe"

SOURCE = """\
def add(a, b):
    total = a + b
    return total

def make_class():
    class Local:
        def __init__(self, n):
            self.n = n

        def twice(self):
            return add(self.n, self.n)
    return Local

def work(n):
    total = 0
    for i in range(n):
        if i % 3 == 0:
            continue
        try:
            total += 10 // (i % 4)
        except ZeroDivisionError:
            total -= 1
    squares = [i * i for i in range(n)]
    odd = (s for s in squares if s % 2)
    return total, sum(odd), {k: v for k, v in zip("abc", squares)}
"""


def load(o3_hooks, name="copies_mod", instrument=True):
    """The source (instrumented) as a module that is not importable by name,
    so that pickling takes its functions and classes by value."""
    code = compile(SOURCE, f"<{name}>", "exec")
    if instrument:
        code = o3_hooks.probe_instrument(code)
    module = types.ModuleType(name)
    exec(code, module.__dict__)
    return module


def probe_states(code):
    """(armed, disarmed) probe sequences of the code: the NOP or JUMP_FORWARD
    that starts each (the live one: on 3.11 ``co_code`` keeps the NOP), or on
    3.12 the flag (true or False) that the jump in front of it tests. A
    sequence reads ``__builtins__`` of a function it makes; its guard is the
    nearest of those instructions before."""
    armed = disarmed = 0
    ins = list(dis.get_instructions(code))
    live = {i.offset: i.opname for i in dis.get_instructions(code, adaptive=True)} \
        if sys.version_info[:2] == (3, 11) else {}
    for i, b in enumerate(ins):
        # On 3.12 the sequence makes a function and drops it, unread.
        made = b.opname == "MAKE_FUNCTION" and ins[i - 2].opname == "POP_JUMP_IF_FALSE" \
            and ins[i + 1].opname == "POP_TOP"
        if not made and (b.opname != "LOAD_ATTR" or b.argval != "__builtins__"):
            continue
        guard = next(j for j in range(i - 1, -1, -1)
                     if ins[j].opname in ("NOP", "JUMP_FORWARD", "POP_JUMP_IF_FALSE"))
        if ins[guard].opname == "POP_JUMP_IF_FALSE":
            state = bool(ins[guard - 1].argval)
        else:
            state = live.get(ins[guard].offset, ins[guard].opname) == "NOP"
        armed += state
        disarmed += not state
    return armed, disarmed


class CallbackCalls:
    """Counts the probes that fired while active (the labs' callback's calls,
    or on 3.12 the functions the sequences made)."""

    def __init__(self):
        self.count = 0

    def __enter__(self):
        import _o3_testhooks

        self.hooks = _o3_testhooks
        self.start = self.hooks.probe_fires()
        return self

    def __exit__(self, *exc):
        self.count = self.hooks.probe_fires() - self.start


def test_marshal_round_trip_runs_the_same_and_fires_for_the_same_units(o3_hooks):
    mod = load(o3_hooks)
    code = mod.add.__code__
    assert o3_hooks.probe_keys(code) and o3.get_original_code(code) is not None
    copy = marshal.loads(marshal.dumps(code))
    assert copy.co_consts == code.co_consts and probe_states(copy) == (2, 0)
    again = types.FunctionType(copy, mod.__dict__)
    o3_hooks.probe_begin("marshal copy")
    with CallbackCalls() as calls:
        assert [again(1, 2) for _ in range(3)] == [3, 3, 3]
    # The copy's lines count for add's unit: the entry (the function's first
    # line) and the second line.
    assert set(o3_hooks.probe_hits()) == {2, 3}
    assert o3_hooks.probe_callees() == ["add"]
    # One call for each probe, which disarms it in the copy that runs and in
    # the original alike (they stay equal), then none.
    assert calls.count == 2
    assert probe_states(copy) == probe_states(code) == (0, 2)
    # The original was not run: only its bytes were disarmed for the hits.
    assert mod.add(2, 2) == 4


def test_a_copy_stays_equal_to_its_original_whichever_runs(o3_hooks):
    # As plain copies are: a set of code objects that a decorator filled
    # with the original finds a copy's running frame's code.
    mod = load(o3_hooks)
    original = mod.add.__code__
    o3_hooks.probe_begin("the original runs")
    assert mod.add(1, 2) == 3
    # A new collector re-arms the entry probe; the copy is made armed so.
    o3_hooks.probe_begin("a copy runs")
    copy = marshal.loads(marshal.dumps(original))
    seen = {original}
    assert copy in seen
    assert types.FunctionType(copy, mod.__dict__)(2, 2) == 4
    assert copy in seen and probe_states(copy) == probe_states(original) == (0, 2)
    # Re-armed together, and disarmed together by the copy's next run.
    o3_hooks.probe_begin("the copy again")
    assert probe_states(copy) == probe_states(original) == (1, 1)
    assert types.FunctionType(copy, mod.__dict__)(3, 3) == 6
    assert copy in seen and probe_states(copy) == probe_states(original) == (0, 2)
    # And by the original's run: a set that holds the copy (it was added
    # first, and the original equal to it then) finds the original's code.
    o3_hooks.probe_begin("the original again")
    held = {copy}
    assert original in held
    assert mod.add(4, 4) == 8
    assert original in held and probe_states(copy) == probe_states(original) == (0, 2)


def test_replaced_code_fires_once_and_outlives_the_original(o3_hooks):
    mod = load(o3_hooks)
    original = mod.add.__code__
    keys = o3_hooks.probe_keys(original)
    mod.add.__code__ = original.replace(co_name="renamed")
    del original
    # The re-arm list holds the module's code (and so add's) until the next
    # collector change.
    o3_hooks.probe_begin("replacing")
    gc.collect()
    # The original code is gone: nothing writes into it any more.
    assert [o3_hooks.probe_bytes(k) for k in keys] == [None, None]
    o3_hooks.probe_begin("replaced")
    with CallbackCalls() as calls:
        assert [mod.add(i, 1) for i in range(4)] == [1, 2, 3, 4]
    assert calls.count == 2
    assert o3_hooks.probe_hits() == [2, 3]
    # The entry probe of the copy is armed again for the next collector.
    o3_hooks.probe_begin("replaced again")
    with CallbackCalls() as calls:
        assert mod.add(5, 5) == 10 and mod.add(1, 1) == 2
    assert calls.count == 1 and o3_hooks.probe_hits() == [2]
    assert o3_hooks.probe_callees() == ["add"]


def test_keys_of_no_probe_are_ignored_and_other_arguments_refused(o3_hooks):
    mod = load(o3_hooks)
    key = o3_hooks.probe_keys(mod.add.__code__)[0]
    o3_hooks.probe_begin("foreign keys")
    # The same index with another process's tag, a small int, a huge one.
    for foreign in (key ^ (1 << 40), 7, 1 << 80, -1):
        assert o3.trace_callback(foreign) is None
    assert o3_hooks.probe_hits() == []
    with pytest.raises(TypeError, match="argument 'probe' must be int"):
        o3.trace_callback("x")


@pytest.fixture(scope="module")
def cloudpickle_dir(tmp_path_factory):
    if not any(WHEELS.glob("cloudpickle-*.whl")):
        pytest.skip("test wheels missing: run scripts/setup")
    target = tmp_path_factory.mktemp("cloudpickle")
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
                    "--find-links", str(WHEELS), "--target", str(target), "cloudpickle"], check=True)
    return target


@pytest.fixture
def cloudpickle(cloudpickle_dir, saved_sys_path):
    sys.path.insert(0, str(cloudpickle_dir))
    import cloudpickle

    return cloudpickle


def test_cloudpickle_by_value_of_a_function_and_a_class_made_in_a_function(o3_hooks, cloudpickle):
    import pickle

    mod = load(o3_hooks)
    local = mod.make_class()
    add = pickle.loads(cloudpickle.dumps(mod.add))
    cls = pickle.loads(cloudpickle.dumps(local))
    # (cloudpickle gives back the class itself in the process that made it.)
    assert add is not mod.add
    o3_hooks.probe_begin("unpickled")
    assert add(2, 3) == 5 and cls(4).twice() == 8
    # The copies' probes count for the same units.
    assert {n.rsplit(".", 1)[-1] for n in o3_hooks.probe_callees()} >= {"add", "twice"}


def test_pickled_after_its_probes_fired_runs_without_the_sensor(o3_hooks, cloudpickle, cloudpickle_dir):
    mod = load(o3_hooks)
    local = mod.make_class()
    o3_hooks.probe_begin("before pickling")
    assert local(1).twice() == 2
    data = cloudpickle.dumps(local)
    script = "import pickle, sys; cls = pickle.loads(sys.stdin.buffer.read()); print(cls(21).twice())"
    env = dict(os.environ, PYTHONPATH=str(cloudpickle_dir))
    out = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().strip() == "42"


# Runs the functions of a pickled list (or, with "marshal", the code objects of
# a marshalled list in fresh namespaces) under a line tracer and prints each
# one's result (or exception) and line events.
PLAIN_CHILD = """
import marshal, pickle, sys, types

def run(fn, arg):
    events = []

    def tracer(frame, event, _):
        if frame.f_code.co_filename.startswith("<copies"):
            events.append((frame.f_code.co_name, event, frame.f_lineno - frame.f_code.co_firstlineno))
        return tracer

    sys.settrace(tracer)
    try:
        out = ("ok", repr(fn(arg)))
    except BaseException as e:
        out = ("raise", repr(e))
    finally:
        sys.settrace(None)
    return out, events

data = sys.stdin.buffer.read()
if sys.argv[1] == "marshal":
    fns = [types.FunctionType(code, {}) for code in marshal.loads(data)]
else:
    fns = pickle.loads(data)
print(repr([run(fn, int(sys.argv[2])) for fn in fns]))
"""


def run_plain_child(data, how, arg, pythonpath=None):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath:
        env["PYTHONPATH"] = str(pythonpath)
    out = subprocess.run([sys.executable, "-c", PLAIN_CHILD, how, str(arg)], input=data, capture_output=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    return eval(out.stdout.decode())


def test_copies_made_before_their_probes_fired_run_as_plain_code_without_the_sensor(o3_hooks, cloudpickle,
                                                                                   cloudpickle_dir):
    mod = load(o3_hooks)
    plain = load(o3_hooks, "copies_plain", instrument=False)
    assert probe_states(mod.work.__code__)[1] == 0 and probe_states(mod.add.__code__)[1] == 0
    # By value (cloudpickle) and marshalled, in a Python without the sensor:
    # each copy gives the plain function's result and line events.
    data = cloudpickle.dumps([mod.work, plain.work, mod.add, plain.add])
    for arg in (0, 9):
        probed_work, plain_work, probed_add, plain_add = run_plain_child(data, "pickle", arg, cloudpickle_dir)
        assert probed_work == plain_work and probed_work[0] == ("ok", repr(plain.work(arg)))
        assert probed_add[0][0] == "raise" and probed_add == plain_add  # add() takes two arguments
    probed, unprobed = run_plain_child(marshal.dumps([mod.work.__code__, plain.work.__code__]), "marshal", 7)
    assert probed == unprobed and probed[0] == ("ok", repr(plain.work(7)))
    # Nothing ran here: the probes are still armed.
    assert probe_states(mod.work.__code__)[1] == 0


def test_a_fresh_namespace_runs_the_code_with_or_without_the_callback(o3_hooks):
    import builtins

    mod = load(o3_hooks)
    plain = load(o3_hooks, "copies_plain", instrument=False)
    want = plain.work(8)
    o3_hooks.probe_begin("fresh namespaces")
    # Builtins without the callback: the probes are skipped, not a NameError
    # (on 3.12 they read no builtin, and fire for work's unit).
    bare = {k: v for k, v in vars(builtins).items() if k != CALLBACK}
    with CallbackCalls() as calls:
        assert types.FunctionType(mod.work.__code__, {"__builtins__": bare})(8) == want
    if MADE_FUNCTION_PROBES:
        assert calls.count > 0 and "work" in o3_hooks.probe_callees()
        o3_hooks.probe_begin("fresh namespaces again")
    else:
        assert calls.count == 0 and probe_states(mod.work.__code__)[1] == 0
    # The process's builtins (a namespace of its own, as `exec` makes): they
    # fire for work's unit.
    with CallbackCalls() as calls:
        assert types.FunctionType(mod.work.__code__, {})(8) == want
    assert calls.count > 0 and "work" in o3_hooks.probe_callees()


def looped(items):
    """``items`` followed by a list that holds itself twice, 40 deep: each
    container is walked once, or never ends."""
    inner = []
    for _ in range(40):
        inner = [inner, inner]
    inner.append(inner)
    return items + [inner]


COPIES = {
    "replace": lambda code: code.replace(co_name="add"),
    "marshal": lambda code: marshal.loads(marshal.dumps(code)),
    # In a container, as marshal writes a module's code with its functions',
    # beside containers that hold themselves.
    "marshal in a list": lambda code: marshal.loads(marshal.dumps(looped([code])))[0],
    # New bytes and constants of the same value: pickling by value.
    "by value": lambda code: code.replace(co_code=bytes(bytearray(code.co_code)),
                                          co_consts=tuple(list(code.co_consts))),
}


@pytest.mark.parametrize("how", list(COPIES))
def test_a_copy_made_after_its_original_ran_reports_its_runs_to_later_collectors(o3_hooks, how):
    # The original's entry probe fired, and is disarmed until the next
    # collector, when the copy is made: a test that calls the copy later
    # must still record the unit.
    mod = load(o3_hooks)
    o3_hooks.probe_begin("the original runs")
    assert mod.add(1, 2) == 3
    code = mod.add.__code__
    copy = COPIES[how](code)
    o3_hooks.probe_begin("the copy runs")
    assert types.FunctionType(copy, mod.__dict__)(2, 2) == 4
    assert o3_hooks.probe_callees() == ["add"]
    # Equal to its original again once both are disarmed.
    assert copy == code
