"""Bytecode probes: instrumented code behaves exactly like plain code, probes
fire once per collector, and the table codecs and the rewriter round-trip
every code object of the standard library."""
import dis
import pathlib
import sys
import sysconfig
import traceback
import types

import pytest

HERE = pathlib.Path(__file__).resolve().parent / "probes"
PROBES = sys.version_info[:2] <= (3, 12)
needs_probes = pytest.mark.skipif(not PROBES, reason="probes are armed on CPython 3.10 to 3.12 only")

CORPUS = ["corpus"] + (["corpus_311"] if sys.version_info >= (3, 11) else [])

# The injected sequence, as dis shows it (caches hidden): the callback is read
# from the builtins of a function made in the frame, and called only when it
# is there (on 3.10 FOR_ITER over a tuple of zero or one name does the test).
SEQUENCE = {
    10: ["NOP", "LOAD_CONST", "LOAD_CONST", "MAKE_FUNCTION", "LOAD_ATTR", "DUP_TOP", "LOAD_CONST", "ROT_TWO",
         "CONTAINS_OP", "LOAD_CONST", "BUILD_TUPLE", "BINARY_MULTIPLY", "GET_ITER", "FOR_ITER", "ROT_TWO", "POP_TOP",
         "BINARY_SUBSCR", "LOAD_CONST", "CALL_FUNCTION", "POP_TOP"],
    11: ["NOP", "LOAD_CONST", "MAKE_FUNCTION", "LOAD_ATTR", "LOAD_CONST", "COPY", "CONTAINS_OP",
         "POP_JUMP_FORWARD_IF_FALSE", "LOAD_CONST", "BINARY_SUBSCR", "PUSH_NULL", "SWAP", "LOAD_CONST", "PRECALL",
         "CALL", "POP_TOP"],
    # The probe's flag, then a function made and dropped: the function
    # watcher reports it.
    12: ["LOAD_CONST", "POP_JUMP_IF_FALSE", "LOAD_CONST", "MAKE_FUNCTION", "POP_TOP"],
}
FLAGS = sys.version_info[:2] == (3, 12)
# A disarmed entry probe's (code byte, live byte): on 3.11 `co_code` keeps the
# armed NOP, which copies of the code are made from.
ENTRY_DISARMED = (9, 110) if sys.version_info[:2] == (3, 11) else (110, 110)


def load(o3_hooks, name, instrument):
    path = HERE / f"{name}.py"
    code = compile(path.read_text(), str(path), "exec")
    if instrument:
        code = o3_hooks.probe_instrument(code, True)
    module = types.ModuleType(name)
    module.__file__ = str(path)
    exec(code, module.__dict__)
    return module


def outcome(fn):
    """Result or exception, traceback lines and line events of the corpus."""
    events = []

    def tracer(frame, event, arg):
        if frame.f_code.co_filename.startswith(str(HERE)):
            events.append((frame.f_code.co_name, event, frame.f_lineno))
        return tracer

    sys.settrace(tracer)
    try:
        result = ("ok", repr(fn()))
    except BaseException as e:  # noqa: B902 - every exception is an outcome
        tb = [(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__) if str(HERE) in f.filename]
        result = ("raise", type(e).__name__, str(e), len(tb), tb[:6], tb[-6:])
    finally:
        sys.settrace(None)
    return result, events


@needs_probes
@pytest.mark.parametrize("corpus", CORPUS)
def test_instrumented_corpus_runs_like_plain(o3_hooks, corpus):
    plain = load(o3_hooks, corpus, False)
    o3_hooks.probe_begin(f"corpus {corpus}")
    probed = load(o3_hooks, corpus, True)
    names = sorted(n for n in vars(plain) if n.startswith("case_"))
    assert names
    for name in names:
        # Twice: armed probes on the first run, disarmed on the second (and
        # caches that the first run filled, on both sides).
        for _ in range(2):
            assert outcome(getattr(probed, name)) == outcome(getattr(plain, name)), name
    assert o3_hooks.probe_hits(), "the module's probes recorded nothing"


SOURCE = """\
def f(x):
    y = x + 1
    return y * 2

def g():
    return f(1) + f(2)

value = g()
"""


def fresh(o3_hooks, module_level=False):
    code = o3_hooks.probe_instrument(compile(SOURCE, "<probe-src>", "exec"), module_level)
    ns = {}
    return code, ns


@needs_probes
def test_entry_probes_rearm_per_collector_and_line_probes_fire_once(o3_hooks):
    code, ns = fresh(o3_hooks)
    o3_hooks.probe_begin("load")
    exec(code, ns)
    o3_hooks.probe_begin("test a")
    assert ns["f"](1) == 4 and ns["f"](2) == 6
    assert o3_hooks.probe_hits() == [2]  # f's second line fired while loading
    ns["g"]()
    assert o3_hooks.probe_hits() == [2, 6]
    assert o3_hooks.probe_callees() == ["f", "g"]
    o3_hooks.probe_begin("test b")
    ns["g"]()
    ns["g"]()
    # Entry probes fire again, once, in the new collector; line 3 never again.
    assert o3_hooks.probe_hits() == [6, 2]
    assert o3_hooks.probe_callees() == ["f", "g"]


@needs_probes
def test_module_level_probes_switch_to_the_module_unit(o3_hooks):
    code, ns = fresh(o3_hooks, module_level=True)
    o3_hooks.probe_begin("before")
    exec(code, ns)
    assert o3_hooks.probe_active() == "<module>"
    # The module's lines, then the functions it called, all in its unit's collector.
    assert o3_hooks.probe_hits() == [1, 5, 8, 6, 2, 3]
    assert ns["value"] == 10


@needs_probes
def test_hits_without_collector_are_counted_and_change_nothing(o3_hooks):
    code, ns = fresh(o3_hooks)
    o3_hooks.probe_clear()
    before = o3_hooks.probe_no_collector()
    exec(code, ns)
    assert ns["value"] == 10
    assert o3_hooks.probe_no_collector() > before
    assert o3_hooks.probe_active() is None


@needs_probes
def test_dis_layout_and_byte_flip(o3_hooks, stage_dir):
    import quon.sensor.o3 as o3

    def h(a):
        b = a * 2
        return b

    plain = h.__code__
    code = o3_hooks.probe_instrument(plain)
    assert code.co_consts[-1] == "__quon_instrumented__"
    assert code.co_consts[-2] is plain
    assert code.co_consts[-3] == "_quon_lab_probe"
    assert o3.get_original_code(code) is plain and o3.get_original_code(plain) is None
    assert code.co_stacksize == plain.co_stacksize + 3
    probes = o3_hooks.probe_keys(code)
    assert len(probes) == 2
    # The callback is a builtin found by its name among the frame's builtins,
    # not by a global lookup (on 3.12 the probes read no name at all); the
    # constants added are all of marshal's core types.
    if sys.version_info[:2] == (3, 12):
        assert code.co_names == plain.co_names
    else:
        assert code.co_names[-1] == "__builtins__" and "__builtins__" not in plain.co_names
    assert "_quon_lab_probe" not in code.co_names
    assert not [i for i in dis.get_instructions(code) if i.opname == "LOAD_GLOBAL"]
    assert all(type(c) in (int, str, types.CodeType) for c in code.co_consts[len(plain.co_consts):])

    want = SEQUENCE[sys.version_info.minor]
    ops = [i for i in dis.get_instructions(code) if i.opname not in ("RESUME", "CACHE")]
    assert [i.opname for i in ops[: len(want)]] == want
    # The NOP's (the jump's) argument skips the rest of its sequence (two
    # equal sequences).
    skip = ops[1] if FLAGS else ops[0]
    units = (len(code.co_code) - len(plain.co_code)) // 4
    assert code.co_code[skip.offset + 1] == units - 1 - (skip.offset - ops[0].offset) // 2
    assert ops[0].starts_line == plain.co_firstlineno + 1
    hashed = hash(code)

    assert [o3_hooks.probe_bytes(p) for p in probes] == [(9, 9), (9, 9)]
    o3_hooks.probe_begin("flip")
    h.__code__ = code
    assert h(4) == 8
    assert [o3_hooks.probe_bytes(p) for p in probes] == [ENTRY_DISARMED, (110, 110)]
    if FLAGS:
        assert [i.argval for i in dis.get_instructions(code) if i.opname == "LOAD_CONST"][:1] == [False]
    else:
        live = {"adaptive": True} if sys.version_info >= (3, 11) else {}
        assert [i.opname for i in dis.get_instructions(code, **live)][:3].count("JUMP_FORWARD") == 1
    # The entry probe is re-armed by the next collector; the line probe is not.
    o3_hooks.probe_begin("flip again")
    assert [o3_hooks.probe_bytes(p) for p in probes] == [(9, 9), (110, 110)]
    assert h(5) == 10
    # Whatever the probes' states, the code hashes the same: sets of code
    # objects (frameworks hide their own frames so) still find it.
    assert hash(code) == hashed and code in {plain, code}


@needs_probes
def test_constructor_probe_records_the_class_and_no_line(o3_hooks):
    class Point:
        def __init__(self, x):
            def nested():
                return x

            self.x = nested()

    plain = Point.__init__.__code__
    code = o3_hooks.probe_instrument_ctor(plain, "Point")
    probes = o3_hooks.probe_keys(code)
    assert len(probes) == 1 and o3_hooks.probe_info(probes[0])["flags"] == 5
    assert code.co_consts[-2] is plain
    Point.__init__.__code__ = code
    o3_hooks.probe_begin("ctor")
    assert Point(3).x == 3 and Point(4).x == 4
    assert o3_hooks.probe_hits() == []
    callees = o3_hooks.probe_callees()
    assert len(callees) == 2 and callees[0] == "Point" and callees[1].endswith("__init__")


@needs_probes
def test_probe_locations_skip_resume_and_repeat_lines(o3_hooks):
    def k(items):
        for it in items:
            pass
        return [
            x for x in items]

    locs = o3_hooks.probe_locations(k.__code__)
    lines = [line for _, line in locs]
    assert len(lines) == len(set(lines))
    first = k.__code__.co_firstlineno
    assert first + 1 in lines and first + 3 in lines
    if sys.version_info >= (3, 11):
        resume = [i.offset for i in dis.get_instructions(k.__code__) if i.opname == "RESUME"]
        assert not {o for o, _ in locs} & set(resume)


def test_inject_imports_and_refusal_on_unsupported_interpreters(o3_hooks):
    facts = o3_hooks.probe_opcodes()
    assert facts["minor"] == sys.version_info.minor
    assert facts["load_const"] == dis.opmap["LOAD_CONST"] and facts["nop"] == dis.opmap["NOP"]
    if sys.version_info >= (3, 11):
        assert facts["call_caches"] == dis._inline_cache_entries[dis.opmap["CALL"]] if isinstance(
            dis._inline_cache_entries, list
        ) else dis._inline_cache_entries["CALL"]
    if not PROBES:
        plain = compile("x = 1\n", "<refused>", "exec")
        with pytest.raises(NotImplementedError, match="Unsupported Python version for trampolines"):
            o3_hooks.probe_instrument(plain)


def code_objects(code):
    yield code
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            yield from code_objects(c)


def stdlib_files():
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(lib.rglob("*.py")):
        rel = path.relative_to(lib).parts
        if rel[0] in ("site-packages", "test", "idlelib", "lib2to3", "tkinter", "turtledemo") or "tests" in rel:
            continue
        yield path


@needs_probes
def test_tables_and_rewrite_round_trip_the_standard_library(o3_hooks):
    problems, count = [], 0
    for path in stdlib_files():
        try:
            top = compile(path.read_bytes(), str(path), "exec", dont_inherit=True)
        except (SyntaxError, ValueError):
            continue
        for code in code_objects(top):
            count += 1
            for p in o3_hooks.probe_roundtrip(code):
                problems.append(f"{path}:{code.co_firstlineno} {code.co_name}: {p}")
    assert count > 10000
    assert problems == []


def runs(positions):
    """The positions of a code object's units, one for each run of units of
    one position."""
    positions = list(positions)
    return [p for i, p in enumerate(positions) if i == 0 or positions[i - 1] != p]


@needs_probes
def test_instrumenting_the_standard_library_keeps_every_line(o3_hooks):
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    count = 0
    for name in ("argparse", "json/decoder", "dataclasses", "asyncio/tasks", "email/_header_value_parser", "typing"):
        path = lib / f"{name}.py"
        top = compile(path.read_bytes(), str(path), "exec", dont_inherit=True)
        probed = o3_hooks.probe_instrument(top)
        for code in code_objects(probed):
            original = code.co_consts[-2] if code.co_consts[-1:] == ("__quon_instrumented__",) else None
            if original is None:
                continue
            count += 1
            want = {line for _, _, line in original.co_lines() if line}
            assert {line for _, _, line in code.co_lines() if line} == want, (path, code.co_name)
            if sys.version_info >= (3, 11):
                # Each instruction keeps its position, columns included (a
                # traceback's carets), and a probe takes the position of the
                # instruction it precedes.
                assert runs(code.co_positions()) == runs(original.co_positions()), (path, code.co_name)
    assert count > 500


MODULE_SOURCE = """\
import os

def add(a, b):
    total = a + b
    return total

class Box:
    size = 3

    def grow(self, n):
        self.size += n
        return self.size

RESULT = add(1, 2) + Box().grow(4)
"""


@needs_probes
def test_module_instrumented_over_its_analysed_tree(o3_hooks, project, saved_sys_path, stage_dir):
    (project / ".quon").mkdir()
    (project / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/probes\n")
    path = project / "probed_mod_o3.py"
    path.write_text(MODULE_SOURCE)
    sys.path.insert(0, str(project))
    plain = compile(MODULE_SOURCE, str(path), "exec")
    code, count = o3_hooks.probe_instrument_module(str(project), "probed_mod_o3", plain)
    flags = [str(o3_hooks.probe_info(k)["flags"]) for k in o3_hooks.probe_keys(code)]
    # Module lines 1, 3, 7 and 14: the first is entry and module-level, the rest module-level.
    assert flags == ["3", "2", "2", "2"]
    # Plus add's two lines, grow's two and the class body's (its first line
    # only on 3.10 and 3.11).
    assert count == (10 if sys.version_info >= (3, 12) else 11)
    add_code = next(c for c in code.co_consts if isinstance(c, types.CodeType) and c.co_name == "add")
    assert add_code.co_consts[-1] == "__quon_instrumented__"
    # The class body's first probe is an entry only on the class line, in the
    # class's own unit: on 3.12 its first probe is on a member's line, and a
    # member is not called by its class.
    box_code = next(c for c in code.co_consts if isinstance(c, types.CodeType) and c.co_name == "Box")
    box_flags = [str(o3_hooks.probe_info(k)["flags"]) for k in o3_hooks.probe_keys(box_code)]
    assert box_flags == (["0", "0"] if sys.version_info >= (3, 12) else ["1", "0", "0"])
    o3_hooks.probe_begin("module test")
    ns = {}
    exec(code, ns)
    assert ns["RESULT"] == 10
    assert o3_hooks.probe_active().startswith("probed_mod_o3[")
    dump = o3_hooks.probe_dump(code)
    assert dump.startswith("0 CodeObject: File ") and "\n0.0 CodeObject: " in dump
