"""Which earlier tests of a worker a test follows (quon.pytest_session's
SharedStateChain), on stand-ins of pytest's items: what a test reads decides
its keys, and a test follows the last earlier test of each of its keys."""
import abc
import builtins
import collections
import enum
import functools
import pathlib
import re
import sys
import threading
import types
import typing

import pytest

pytest_session = pytest.importorskip("quon.pytest_session")
o3 = pytest.importorskip("quon.sensor.o3")

ROOT = pathlib.Path(__file__).resolve().parent

# The globals of a test module: a shared object, a table of cases, a path,
# a helper reading the object, and the project's own module.
SOURCE = '''
class Graph:
    pass

G = Graph()
CASES = [(1, "a"), (2, "b")]
HERE = pathlib.Path(".")

def helper():
    return G

def reads_g():
    return G

def reads_cases():
    return CASES, HERE

def reads_helper():
    return helper()

def reads_default():
    return project.DEFAULT

def reads_names():
    return project.NAMES

def reads_builtins():
    return __builtins__, _quon_probe, project.__builtins__
'''


# A module of the project, imported by both test modules.
PROJECT = types.ModuleType("project")
PROJECT.__file__ = str(ROOT / "project.py")
PROJECT.DEFAULT = types.SimpleNamespace(cache=None)
PROJECT.NAMES = ("a", "b")
PROJECT.__builtins__ = builtins.__dict__


def module_namespace(name):
    # As in an imported module: the builtins' dict, one for every module, and
    # the name under which the sensor's probes find their callback.
    ns = {"pathlib": pathlib, "project": PROJECT, "__name__": name, "__builtins__": builtins.__dict__,
          "_quon_probe": types.SimpleNamespace()}
    exec(SOURCE, ns)
    return ns


class Config:
    rootpath = ROOT


def item(nodeid, func, fixtures=(), params=None, cls=None):
    defs = {f.argname: (f,) for f in fixtures}
    return types.SimpleNamespace(nodeid=nodeid, obj=func, fixturenames=list(defs),
                                 _fixtureinfo=types.SimpleNamespace(name2fixturedefs=defs),
                                 callspec=types.SimpleNamespace(params=params) if params is not None else None,
                                 module=types.ModuleType(nodeid.split("::")[0]), cls=cls, config=Config())


def fixture(argname, scope, func):
    return types.SimpleNamespace(argname=argname, scope=scope, func=func)


A = module_namespace("test_a")
B = module_namespace("test_b")


def own_fixture():
    return None


PYTEST_FIXTURE = fixture("tmp_path_factory", "session", pytest.Function)  # not the project's
SESSION = fixture("graph", "session", own_fixture)
MODULE = fixture("setup", "module", pytest.Function)


class Shared:
    graph = A["G"]


class Plain:
    size = 3


def made_fixture():
    return {}


class WithFixture:
    # What @pytest.fixture leaves in a class (a wrapper since pytest 8.4).
    made = pytest.fixture(made_fixture)


CASES = [
    # (what, the tests run in this order: (node id, function, fixtures, params, class),
    #  the tests each one follows, in order)
    ("a global object of the test module, directly and through a helper",
     [("a::t1", A["reads_g"]), ("a::t2", A["reads_cases"]), ("a::t3", A["reads_helper"])],
     [[], [], ["a::t1"]]),
    ("the same object of the project read as a module's attribute from two modules",
     [("a::t1", A["reads_default"]), ("b::t2", B["reads_names"]), ("b::t3", B["reads_default"])],
     [[], [], ["a::t1"]]),
    ("the interpreter's and the sensor's names in every module",
     [("a::t1", A["reads_builtins"]), ("b::t2", B["reads_builtins"])],
     [[], []]),
    ("a session fixture of the project, not pytest's",
     [("a::t1", A["reads_cases"], (SESSION, PYTEST_FIXTURE)), ("b::t2", B["reads_cases"], (PYTEST_FIXTURE,)),
      ("b::t3", B["reads_cases"], (SESSION,))],
     [[], [], ["a::t1"]]),
    ("a module fixture of pytest's (setup_module)",
     [("a::t1", A["reads_cases"], (MODULE,)), ("a::t2", A["reads_cases"], (MODULE,))],
     [[], ["a::t1"]]),
    ("object parameters, not plain ones",
     [("a::t[1]", A["reads_cases"], (), {"g": A["G"]}), ("a::t[2]", A["reads_cases"], (), {"n": 2}),
      ("a::t[3]", A["reads_cases"], (), {"g": A["G"]})],
     [[], [], ["a::t[1]"]]),
    # The two modules' functions are equal code objects (one source): what
    # one reads is not what the other does.
    ("the same code in two modules reads each module's own object",
     [("a::t1", A["reads_g"]), ("b::t2", B["reads_helper"]), ("b::t3", B["reads_g"])],
     [[], [], ["b::t2"]]),
    ("a class holding an object, not one holding numbers",
     [("a::S::t1", A["reads_cases"], (), None, Shared), ("a::P::t2", A["reads_cases"], (), None, Plain),
      ("a::S::t3", A["reads_cases"], (), None, Shared), ("a::P::t4", A["reads_cases"], (), None, Plain)],
     [[], [], ["a::S::t1"], []]),
    ("a class holding a fixture function",
     [("a::F::t1", A["reads_cases"], (), None, WithFixture), ("a::F::t2", A["reads_cases"], (), None, WithFixture)],
     [[], []]),
]


@pytest.mark.parametrize("what,runs,expected", CASES, ids=[c[0] for c in CASES])
def test_a_test_follows_the_last_earlier_test_of_each_key(what, runs, expected):
    chain = pytest_session.SharedStateChain()
    got = [chain.follow(item(*run))[0] for run in runs]
    assert got == expected


def test_a_test_without_keys_keeps_no_state_and_one_that_cannot_be_judged_follows_every_key():
    chain = pytest_session.SharedStateChain()
    assert chain.follow(item("a::t1", A["reads_g"])) == ([], True)
    assert chain.follow(item("a::t2", A["reads_cases"])) == ([], False)
    broken = item("a::t3", A["reads_cases"], (), {})
    broken.callspec.params = None  # looking at its parameters fails
    assert chain.follow(broken) == (["a::t1"], True)
    # It stands for every key now.
    assert chain.follow(item("a::t4", A["reads_g"])) == (["a::t3"], True)


@pytest.fixture
def state_module(monkeypatch):
    """A module of the project whose globals the code a test ran names, its
    source chain_project/project_state.py: X, LEVELS and TABLE only read,
    SEEN and KINDS changed in place, MEMO handed out."""
    m = types.ModuleType("project_state")
    m.__file__ = str(ROOT / "chain_project" / "project_state.py")
    monkeypatch.setitem(sys.modules, "project_state", m)
    return m


def reads(*names, unit="project_state[1]"):
    """What ``state_reads`` gives: (module, global, unit naming it)."""
    return lambda: [("project_state", n, unit) for n in names] + [("not_imported", "X", "not_imported[0]")]


class Settings:
    @functools.cached_property
    def colors(self):
        return ("red", "green")


class Sentinel:
    def __repr__(self):
        return "<missing>"


class BoolType:
    states = {"yes": True, "no": False}


class Made:
    made = {}


class Names:
    def __init__(self):
        self.names = {}

    def add(self, key):
        self.names[key] = key


# A table that a read-only view shows and a name of the program holds too.
VIEWED = {"a": 1}


class Level:
    def __init__(self):
        self.level = 1


_T = typing.TypeVar("_T")


class Accessor(typing.Generic[_T]):
    """A descriptor made through its subscripted class (``Accessor[str](...)``
    keeps that alias in the instance's ``__orig_class__``)."""

    def __init__(self, name):
        self.name = name


def holder(**members):
    """A class of the project holding ``members`` since import."""
    return type("Holder", (), dict(members, __module__="project_state"))


def outer():
    """A class of the project and a class defined in its body, holding a list."""
    inner = type("Inner", (), {"kept": [], "__qualname__": "Holder.Inner", "__module__": "project_state"})
    return holder(Inner=inner)


def abc_holder():
    import abc

    return abc.ABCMeta("Holder", (), {"__module__": "project_state"})


def enum_holder():
    return enum.Enum("Holder", {"A": 1, "B": 2}, module="project_state")


def fill(key, value):
    return lambda x: x.__setitem__(key, value)


STATE_GLOBALS = [
    # (what, the global, what the first test does to it, whether the second
    #  test reading it follows the first)
    ("a memo dict a test filled", dict, fill("ab", "Ab"), True),
    ("a memo dict a test filled in a nested one", lambda: {"ab": {}}, lambda d: d["ab"].update(x=1), True),
    ("a table of constants", lambda: {"m": 1, "km": 1000}, None, False),
    ("a registry of classes that the code naming it only reads", dict, fill("Foo", type("Foo", (), {})), False),
    ("a registry of lists of classes, which a read hands out", dict, fill("Foo", [type("Foo", (), {})]), True),
    ("a registry of lists of classes a test added a name to", lambda: {"Foo": [type("Foo", (), {})]},
     lambda d: d["Foo"].append("Foo"), True),
    ("a registry of more than a thousand classes", lambda: {str(i): type("C", (), {}) for i in range(1001)}, None,
     True),
    ("a table of constants keyed by objects", lambda: {Made(): "x"}, None, False),
    ("a table keyed by objects a test added to", lambda: {Made(): "x"}, lambda d: d.__setitem__(Made(), "y"), True),
    ("a table holding objects", lambda: [types.SimpleNamespace()], None, True),
    ("an object whose cached property a test computed", Settings, lambda x: x.colors, True),
    ("an object whose cached property no test computed", Settings, None, False),
    ("a sentinel", Sentinel, None, False),
    ("an object whose class holds a table, which it reaches as its own", BoolType, None, True),
    ("an object whose class's memo a test filled", Made, lambda x: type(x).made.update(x="y"), True),
    ("a thread-local whose stack is empty again", threading.local, lambda x: setattr(x, "stack", []), True),
    ("a thread-local left holding a value", threading.local, lambda x: setattr(x, "stack", ["ctx"]), True),
    ("a type variable", lambda: typing.TypeVar("T"), None, False),
    ("a fixture function of the project's conftest", lambda: pytest.fixture(made_fixture), None, False),
    ("a sentinel made by object()", object, None, False),
    # Kept as a global, a bound method stands for its object.
    ("a method bound to an object a test filled", lambda: Names().add, lambda add: add("x"), True),
    ("a method bound to an object holding a table no test filled", lambda: Names().add, None, True),
    ("a method of the interpreter's types bound to a set a test filled", lambda: set().add, lambda add: add("x"),
     True),
    ("a method of the interpreter's types bound to a dict a test filled", lambda: {}.setdefault,
     lambda put: put("x", "y"), True),
    ("a method of the interpreter's types bound to a set no test filled", lambda: set().add, None, False),
    ("a function of the interpreter's modules", lambda: len, None, False),
    ("an unbound slot of the interpreter's types", lambda: object.__setattr__, None, False),
    ("an unbound method of the interpreter's types", lambda: dict.get, None, False),
    ("a slot wrapper bound to an object", lambda: types.SimpleNamespace().__setattr__, None, True),
    ("a read-only view of a dict nothing else holds", lambda: types.MappingProxyType({"a": 1}), None, False),
    ("a read-only view of a dict of objects", lambda: types.MappingProxyType({"a": Made()}), None, True),
    ("a read-only view of a dict the program holds too", lambda: types.MappingProxyType(VIEWED),
     lambda x: VIEWED.update(b=2), True),
    ("an object of a library's type", lambda: types.SimpleNamespace(made={}), None, True),
    # A class of the project, and what it held since import.
    ("a list a test appended to", lambda: holder(items=[]), lambda c: c.items.append(1), True),
    ("a table of constants only read", lambda: holder(UNITS_ONLY_READ={"m": 1}), None, True),
    ("a set no test added to that the project's code adds to", lambda: holder(VISITED=set()), None, True),
    ("a table holding objects", lambda: holder(handlers=[Made()]), None, True),
    ("a table holding lists, which a read hands out", lambda: holder(KINDS_BY_NAME={"a": []}), None, True),
    ("an object a test changed", lambda: holder(current=Level()), lambda c: setattr(c.current, "level", 2), True),
    ("an object no test changed", lambda: holder(current=Level()), None, False),
    # Before 3.12 a cached property holds a lock of its own.
    ("a cached property", lambda: holder(colors=functools.cached_property(Level)), None, False),
    ("a list of a class defined in its body", outer, lambda c: c.Inner.kept.append(1), True),
    ("another class it names", lambda: holder(other=Made), lambda c: c.other.made.update(x=1), False),
    ("an abstract class asked about", abc_holder, lambda c: isinstance(1, c), False),
    ("an enumeration looked up", enum_holder, lambda c: c(1), False),
    ("a descriptor made through its subscripted generic class", lambda: holder(kind=Accessor[str]("kind")), None,
     False),
    ("a descriptor made through its subscripted generic class, then changed", lambda: holder(kind=Accessor[str]("k")),
     lambda c: setattr(c.kind, "name", "other"), True),
    ("a pair of ellipses", lambda: holder(shape=(..., ...)), None, False),
]


@pytest.mark.parametrize("what,make,first,follows", STATE_GLOBALS, ids=[c[0] for c in STATE_GLOBALS])
def test_a_global_the_code_of_both_tests_names_chains_them_when_it_may_hold_what_the_first_left(
        state_module, what, make, first, follows):
    state_module.X = make()
    chain = pytest_session.SharedStateChain()
    t1 = item("a::t1", A["reads_cases"])
    chain.start(t1)
    if first is not None:
        first(state_module.X)
    # A test naming a table keeps its state for a later one reading the table
    # through other code (a method bound to a table stands for the table).
    keeps = follows or type(getattr(state_module.X, "__self__", state_module.X)) in (list, set, dict)
    assert chain.follow(t1, reads("X")) == ([], keeps)
    assert chain.follow(item("b::t2", B["reads_cases"]), reads("X")) == (["a::t1"] if follows else [], keeps)


def test_globals_read_by_the_code_a_test_ran_are_keys_with_the_test_module_s(state_module):
    state_module.MEMO = {}
    chain = pytest_session.SharedStateChain()
    first = item("a::t1", A["reads_g"])
    chain.start(first)
    state_module.MEMO["ab"] = "Ab"
    assert chain.follow(first, reads("MEMO")) == ([], True)
    # Its own module's object, and the project's memo.
    assert chain.follow(item("a::t2", A["reads_g"]), reads()) == (["a::t1"], True)
    assert chain.follow(item("b::t3", B["reads_cases"]), reads("MEMO")) == (["a::t1"], True)
    # A table that was not there before the first test counts as filled.
    state_module.LATE = ["x"]
    assert chain.follow(item("b::t4", B["reads_cases"]), reads("LATE")) == ([], True)


def test_a_global_is_judged_by_what_it_holds_when_each_test_ends(state_module):
    """One chain over tests between which the program rebinds a global:
    nothing judged of it for an earlier test is taken for a later one."""
    chain = pytest_session.SharedStateChain()
    t1 = item("a::t1", A["reads_cases"])
    chain.start(t1)
    state_module.X = Settings  # a class
    assert chain.follow(t1, reads("X")) == ([], False)
    state_module.X = collections.OrderedDict()  # an object of the interpreter's type
    assert chain.follow(item("a::t2", A["reads_cases"]), reads("X")) == ([], True)
    state_module.X = Settings()
    assert chain.follow(item("a::t3", A["reads_cases"]), reads("X")) == ([], False)
    state_module.X.colors
    assert chain.follow(item("a::t4", A["reads_cases"]), reads("X")) == ([], True)
    assert chain.follow(item("b::t5", B["reads_cases"]), reads("X")) == (["a::t4"], True)
    state_module.X = bytearray()
    assert chain.follow(item("b::t6", B["reads_cases"]), reads("X")) == ([], True)
    # Gone from the module: nothing to share.
    del state_module.X
    assert chain.follow(item("b::t7", B["reads_cases"]), reads("X")) == ([], False)


def test_a_global_bound_anew_to_a_value_is_shared_by_the_tests_naming_it(state_module):
    """A number, string or tuple a test bound in a global of the project
    (computed once and kept) is read by later tests that run none of the
    code that made it; the value the global held before the first test,
    bound again, is nobody's."""
    state_module.NAME, state_module.LIMIT = None, 3
    chain = pytest_session.SharedStateChain()
    t1 = item("a::t1", A["reads_cases"])
    chain.start(t1)
    assert chain.follow(t1, reads("NAME", "LIMIT")) == ([], False)
    state_module.NAME = "utf-" + str(8)
    assert chain.follow(item("a::t2", A["reads_cases"]), reads("NAME")) == ([], True)
    assert chain.follow(item("b::t3", B["reads_cases"]), reads("NAME", "LIMIT")) == (["a::t2"], True)
    state_module.NAME, state_module.LIMIT = None, 3
    assert chain.follow(item("b::t4", B["reads_cases"]), reads("NAME", "LIMIT")) == ([], False)
    state_module.LIMIT, state_module.PAIR = 4, ("a", 1)
    assert chain.follow(item("b::t5", B["reads_cases"]), reads("LIMIT")) == ([], True)
    assert chain.follow(item("b::t6", B["reads_cases"]), reads("PAIR")) == ([], True)
    assert chain.follow(item("b::t7", B["reads_cases"]), reads("LIMIT", "PAIR")) == (["b::t5", "b::t6"], True)


def test_a_module_attribute_a_test_bound_anew_is_shared_by_the_tests_naming_it(monkeypatch):
    """``project.NAMES`` as the test's code names it: bound anew by a test,
    it is shared by that test and the later ones naming it."""
    monkeypatch.setattr(PROJECT, "NAMES", ("a", "b"))
    chain = pytest_session.SharedStateChain()
    t1 = item("a::t1", A["reads_names"])
    chain.start(t1)
    assert chain.follow(t1) == ([], False)
    PROJECT.NAMES = ("c",)
    assert chain.follow(item("a::t2", A["reads_names"])) == ([], True)
    assert chain.follow(item("b::t3", B["reads_names"])) == (["a::t2"], True)


def test_a_cached_function_is_shared_by_its_callers_once_it_holds_a_result(state_module):
    """A ``functools.cache`` function: the later tests whose calls read the
    result follow the test whose call ran it, and not each other."""
    calls = []
    state_module.extra = functools.cache(lambda: calls.append(1) or frozenset("b"))
    chain = pytest_session.SharedStateChain()
    t1 = item("a::t1", A["reads_cases"])
    chain.start(t1)
    assert chain.follow(t1, reads("extra")) == ([], False)
    state_module.extra()
    assert chain.follow(item("a::t2", A["reads_cases"]), reads("extra")) == ([], True)
    state_module.extra()
    assert chain.follow(item("b::t3", B["reads_cases"]), reads("extra")) == (["a::t2"], False)
    assert chain.follow(item("b::t4", B["reads_cases"]), reads("extra")) == (["a::t2"], False)
    assert calls == [1]
    state_module.extra.cache_clear()
    assert chain.follow(item("b::t5", B["reads_cases"]), reads("extra")) == ([], False)


def test_a_test_whose_run_reads_cannot_be_told_follows_every_key(state_module):
    chain = pytest_session.SharedStateChain()
    first = item("a::t1", A["reads_g"])
    chain.start(first)
    assert chain.follow(first, reads()) == ([], True)

    def broken():
        raise RuntimeError("No span records what runs: the state it reads is unknown")

    assert chain.follow(item("b::t2", B["reads_cases"]), broken) == (["a::t1"], True)


def test_telling_a_table_changed_runs_no_comparison_of_the_program(state_module):
    compared = []

    class Level(enum.Enum):
        LOW = 1

        def __eq__(self, other):
            compared.append(other)
            return self is other

        __hash__ = enum.Enum.__hash__

    state_module.LEVELS = {"low": Level.LOW, "all": [Level.LOW]}
    chain = pytest_session.SharedStateChain()
    first = item("a::t1", A["reads_cases"])
    chain.start(first)
    assert chain.follow(first, reads("LEVELS")) == ([], True)
    state_module.LEVELS["all"].append(Level.LOW)
    # It holds a list, which a read hands out: a key of both.
    assert chain.follow(item("b::t2", B["reads_cases"]), reads("LEVELS")) == (["a::t1"], True)
    assert compared == []


@pytest.fixture
def reader_module(state_module, monkeypatch):
    """A module of the project that imported KINDS of ``state_module``."""
    m = types.ModuleType("project_reader")
    m.__file__ = str(ROOT / "chain_project" / "project_reader.py")
    monkeypatch.setitem(sys.modules, "project_reader", m)
    return m


TABLE_RUNS = [
    # (what, the global, the tests in their order: (node id, [(module, unit)]
    #  naming it), the tests each one follows)
    ("a table only read, through the same code", "TABLE",
     [("a::t1", [("project_state", "scale")]), ("b::t2", [("project_state", "scale")])],
     [[], []]),
    ("a table only read, through code a later test did not run", "TABLE",
     [("a::t1", [("project_state", "total")]), ("b::t2", [("project_state", "scale")]),
      ("b::t3", [("project_state", "scale")]), ("b::t4", [("project_state", "scale"), ("project_state", "total")])],
     [[], ["a::t1"], ["a::t1"], []]),
    ("a set that code may add to", "SEEN",
     [("a::t1", [("project_state", "visit")]), ("b::t2", [("project_state", "visited")]),
      ("b::t3", [("project_state", "visited")])],
     [[], ["a::t1"], ["b::t2", "a::t1"]]),
    ("a registry that code adds to, read by code that only reads it", "KINDS",
     [("a::t1", [("project_reader", "find")]), ("a::t2", [("project_state", "kind")]),
      ("b::t3", [("project_reader", "find")]), ("b::t4", [("project_reader", "find")])],
     # The readers follow the last test that may have added to it, not each
     # other: what they ran cannot add to it.
     [[], ["a::t1"], ["a::t2"], ["a::t2"]]),
    # Reading it hands out lists that the reader may change.
    ("a table of lists, read through the same code", "NESTED",
     [("a::t1", [("project_state", "scale")]), ("b::t2", [("project_state", "scale")])],
     [[], ["a::t1"]]),
]
TABLES = {"KINDS": lambda: {"Foo": type("Foo", (), {})}, "TABLE": lambda: {"m": 1}, "SEEN": set,
          "NESTED": lambda: {"Foo": [type("Foo", (), {})]}}


@pytest.mark.parametrize("what,name,runs,expected", TABLE_RUNS, ids=[c[0] for c in TABLE_RUNS])
def test_a_table_of_constants_or_code_is_followed_from_the_tests_whose_code_may_change_it(
        state_module, reader_module, what, name, runs, expected):
    table = TABLES[name]()
    setattr(state_module, name, table)
    setattr(reader_module, name, table)
    chain = pytest_session.SharedStateChain()
    chain.start(item(runs[0][0], A["reads_cases"]))
    got = []
    for nodeid, units in runs:
        reads = [(module, name, "%s[%s]" % (module, unit)) for module, unit in units]
        earlier, keeps = chain.follow(item(nodeid, B["reads_cases"]), lambda: reads)
        assert keeps
        got.append(earlier)
    assert got == expected


MODULE_USES = [
    # (source, whether the module was imported before the tests, whether the
    #  code only reads T)
    ("def f(k):\n    return T[k], k in T, T.get(k), len(T), sorted(T), [x for x in T]\n", False, True),
    ("def f():\n    for k, v in T.items():\n        yield k\n", False, True),
    ("def f(k):\n    if T:\n        assert not T, k\n    while T:\n        return 1 if T else 2\n", False, True),
    ("def f(k):\n    return T or k\n", False, False),
    ("def f(k):\n    return T in k\n", False, False),
    ("def f(k):\n    T[k] = 1\n", False, False),
    ("def f(k):\n    del T[k]\n", False, False),
    ("def f(k):\n    T.setdefault(k, 1)\n", False, False),
    ("def f(k):\n    T.add(k)\n", False, False),
    ("def f():\n    return T\n", False, False),
    ("def f():\n    g(T)\n", False, False),
    ("def f():\n    alias = T\n    alias.append(1)\n", False, False),
    ("def f():\n    global T\n    T = {}\n", False, False),
    ("def f():\n    return len(T)\n\n\ndef len(x):\n    x.clear()\n", False, False),
    ("def f():\n    return lambda k: T.pop(k)\n", False, False),
    # Code at module level runs at import.
    ("T = {}\nT['a'] = 1\n", True, True),
    ("T = {}\nT['a'] = 1\n", False, False),
    ("def f(:\n", True, False),
]


@pytest.mark.parametrize("source,imported_before,reads_only", MODULE_USES)
def test_a_module_s_code_only_reading_a_global(source, imported_before, reads_only):
    from quon.global_uses import ModuleUses

    assert ModuleUses(source).reads_only("T", imported_before) is reads_only
    assert ModuleUses(None).reads_only("T", True) is False


@pytest.mark.parametrize("source,bound", [
    ("T = True\n\n\ndef f(on):\n    global T\n    T = on\n", True),
    ("T = True\n\n\ndef f():\n    return T\n", False),
    ("T = True\nT = False\n", False),
    (None, True),
])
def test_a_constant_the_module_s_functions_bind(source, bound):
    from quon.global_uses import ModuleUses

    assert ModuleUses(source).bound_in_functions("T") is bound


ATTRIBUTE_USES = [
    # (source, whether the code may change what the attribute ``items`` holds)
    ("def f(k):\n    return cls.items[k], k in cls.items, len(cls.items), [x for x in self.items]\n", False),
    ("def f(k):\n    return cls.items.get(k)\n", False),
    # A call of the attribute is a method's; binding it anew leaves what it held.
    ("def f(k):\n    d.items()\n    cls.items = []\n", False),
    ("def f(k):\n    cls.items.append(k)\n", True),
    ("def f(k):\n    cls.Inner.items[k] = 1\n", True),
    ("def f(k):\n    del self.items[k]\n", True),
    ("def f(k):\n    cls.items += [k]\n", True),
    ("def f(k):\n    return self.items\n", True),
    ("def f(k):\n    alias = Registry.items\n    alias.add(k)\n", True),
    ("def f(k):\n    fill(Registry.items)\n", True),
    ("Registry.items.append(1)\n", True),
]


@pytest.mark.parametrize("source,changed", ATTRIBUTE_USES)
def test_a_module_s_code_changing_what_an_attribute_holds(source, changed):
    from quon.global_uses import ModuleUses

    attributes = ModuleUses(source).changed_attributes()
    assert attributes is not None and ("items" in attributes) is changed
    assert ModuleUses(None).changed_attributes() is None
    assert ModuleUses("def f(:\n").changed_attributes() is None


class _Color(enum.Enum):
    RED = 1


class _Meta(type):
    pass


class _WithMeta(metaclass=_Meta):
    pass


_Pair = typing.NamedTuple("_Pair", [("a", int), ("b", int)])
class _Bag:
    pass


_BAG = _Bag()  # an object whose attributes a test may set


def _nested(depth, leaf):
    """``leaf`` inside ``depth`` one-item lists."""
    for _ in range(depth):
        leaf = [leaf]
    return leaf


@pytest.mark.parametrize("value, holds", [
    (None, False), ("s", False), (b"b", False), (3, False), (2.5, False), (True, False), (range(3), False),
    (len, False), (module_namespace, False), (_WithMeta, False), (_Color.RED, False), (pathlib.Path("."), False),
    (object(), False), (_Pair(1, 2), True), (_Pair.a, False), (types.SimpleNamespace(), True),
    ([], False), ({}, False), ((1, "a"), False), (frozenset({1}), False), ({1: "a"}, False),
    ([_BAG], True), ({1: _BAG}, True), ({_BAG: 1}, True), ({"k": [1, 2]}, False), ([object()], False),
    # Four levels of containers are looked into; a fifth counts as state.
    (_nested(4, 1), False), (_nested(5, 1), True), (_nested(4, []), True), (_nested(3, []), False),
    # A dict's items are pairs one level down: a dict at the fourth level
    # holds state when it holds anything.
    (_nested(2, {1: 1}), False), (_nested(3, {1: 1}), True), (_nested(3, {}), False),
    (_nested(2, {1: {}}), True), (_nested(1, {1: {2: 2}}), True), ({1: {2: 2}}, False),
    # A container of more than a thousand is state, whatever it holds.
    (list(range(1000)), False), (list(range(1001)), True), ({i: i for i in range(1001)}, True),
])
def test_what_may_hold_state(value, holds):
    assert pytest_session._holds_state(value) is holds


class _Plain:
    def method(self):
        pass

    @property
    def prop(self):
        return 1

    LIMIT = 3
    NAMES = ("a", "b")


class _HoldsList(_Plain):
    items = []


class _HoldsObject(_Plain):
    current = _Bag()


class _HoldsSpecialsOnly(_Plain):
    __slots_like__ = []
    _abc_impl = _Bag()

    @functools.cached_property
    def computed(self):
        return []


class _EqMeta(type):
    def __eq__(cls, other):
        return cls is other

    __hash__ = type.__hash__


class _OddlyCompared(metaclass=_EqMeta):
    pass


class _HoldsOddlyCompared(_Plain):
    held = _OddlyCompared()


class _ParamLike(abc.ABC):
    name = "param"

    @abc.abstractmethod
    def convert(self, value):
        pass


class _StringLike(_ParamLike):
    def convert(self, value):
        return value


def _classes_hold_state_in_python(value):
    """The loop that ``classes_hold_state`` stands for."""
    for c in type.__dict__["__mro__"].__get__(type(value))[:-1]:
        for name, member in type.__dict__["__dict__"].__get__(c).items():
            if (name.startswith("__") and name.endswith("__")) or name == "_abc_impl":
                continue
            if type(member) in pytest_session._TABLES:
                return True
            elif type(member) is not functools.cached_property and pytest_session._holds_state(member):
                return True
    return False


@pytest.mark.parametrize("value, answer", [
    (_Plain(), False), (_HoldsList(), True), (_HoldsObject(), True), (_HoldsSpecialsOnly(), False),
    (_StringLike(), False), (_Color.RED, True), (re.compile("x"), False), (_Pair(1, 2), True),
    (object(), False), (3, False),
    # A member whose class compares by a metaclass's own ``__eq__``, a name
    # that is no str: the Python loop answers (the second as it did, with
    # an error: the chain then follows every key).
    (_HoldsOddlyCompared(), None), (type("_NoStrName", (), {1: []})(), None),
])
def test_what_the_classes_of_an_object_hold_is_told_as_python_s_loop_tells_it(value, answer):
    told = pytest_session._classes_hold_state(value)
    assert told is answer
    if told is not None:
        assert told is _classes_hold_state_in_python(value)
    assert _outcome(pytest_session.SharedStateChain()._holds_left_state, value) == \
        _outcome(_holds_left_state_in_python, value)


def _outcome(judge, value):
    try:
        return judge(value)
    except Exception as e:
        return type(e)


def _holds_left_state_in_python(value):
    if not pytest_session._holds_state(value) or pytest_session._typing_form(value):
        return False
    chain = pytest_session.SharedStateChain()
    attributes = pytest_session._instance_dict(value)
    if attributes is None or pytest_session._holds_state(pytest_session._contents(attributes)):
        return True
    if any(type(held) in pytest_session._TABLES and not (name[:2] == "__" and name[-2:] == "__")
           for name, held in attributes.items()):
        return True
    return _classes_hold_state_in_python(value) or chain._filled(attributes)


def test_a_dict_the_program_changes_while_it_is_judged_fails_the_judgement():
    # Hashing a member's class runs its metaclass's __hash__; one that grows
    # the dict being looked into fails the look as Python's iteration would,
    # and the chain then follows every key.
    table = {}

    class Grows(type):
        def __hash__(cls):
            table[len(table)] = None
            return type.__hash__(cls)

    class Number(int, metaclass=Grows):
        pass

    table["n"] = Number(1)
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        pytest_session._holds_state(table)


@pytest.mark.parametrize("value, data", [
    ([], False), ([len, _WithMeta, types], False), ({"f": len}, False), ([(len,), [module_namespace]], False),
    ([1], True), ({"k": "v"}, True), ([len, None], True), ([[[[len]]]], False), ([[[[[len]]]]], True),
    ([_BAG], True),
])
def test_what_holds_data(value, data):
    assert pytest_session._holds_data(value) is data


def big(n):
    return int(str(n))  # an int of its own, equal to another made the same way


def reorder(d):
    d["a"] = d.pop("a")


TABLE_EDITS = [
    # (what, a table, what a test does to it, whether it holds what it held)
    ("a dict of numbers and strings left alone", lambda: {"a": big(1000), "b": "x"}, None, True),
    ("a dict of tuples left alone", lambda: {"a": (1, "x"), "b": ()}, None, True),
    ("a dict of lists left alone", lambda: {"a": [big(1000)], "b": []}, None, True),
    ("a dict value replaced by an equal number", lambda: {"a": big(1000)}, lambda d: d.update(a=big(1000)), False),
    ("a dict whose order changed", lambda: {"a": 1, "b": 2}, reorder, False),
    ("a list nested in a dict appended to", lambda: {"a": [1]}, lambda d: d["a"].append(2), False),
    ("a list nested in a tuple appended to", lambda: [("a", [1])], lambda t: t[0][1].append(2), False),
    ("a dict nested in a dict given a key", lambda: {"a": {"b": 1}}, lambda d: d["a"].update(c=2), False),
    ("a list of strings left alone", lambda: ["a", "b"], None, True),
    ("a list item replaced by an equal number", lambda: [big(1000)], lambda lst: lst.__setitem__(0, big(1000)),
     False),
    ("a set left alone", lambda: {"a", big(1000)}, None, True),
    ("a set member replaced by an equal number", lambda: {big(1000)}, lambda s: (s.clear(), s.add(big(1000))),
     False),
]


@pytest.mark.parametrize("what,make,edit,same", TABLE_EDITS, ids=[c[0] for c in TABLE_EDITS])
def test_a_table_holds_what_it_held_when_its_members_are_the_same_objects(what, make, edit, same):
    table = make()
    copy = pytest_session._copy_table(table)
    if edit is not None:
        edit(table)
    assert pytest_session._same_table(copy, table) is same


class _Listed(list):
    """A list of the program's: its iteration is the program's code."""

    def __iter__(self):
        raise AssertionError("the program's iteration ran")


def _in_tuples(depth, leaf):
    for _ in range(depth):
        leaf = (leaf,)
    return leaf


@pytest.mark.parametrize("copy,table,same", [
    # A set is copied as the list of its members, in their order.
    (["a"], frozenset({"a"}), True), (("a",), {"a"}, False), ([], set(), True), (["a", "b"], {"a"}, False),
    # A copy of another type (a list for a tuple, the program's own list)
    # holds other contents, whatever it holds.
    ([1], (1,), False), ((), [], False), (_Listed([1]), [1], False), ([1], _Listed([1]), False),
    # Members and keys are told by identity, in order, at every depth.
    ({"a": [{"b": (1,)}]}, {"a": [{"b": (1,)}]}, True), ({"a": [(big(1000),)]}, {"a": [(big(1000),)]}, False),
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}, False),
    ({"a": 1}, {"a": 1, "b": 2}, False),
], ids=["a frozenset", "a tuple for a set", "an empty set", "a set of another length", "a list for a tuple",
        "a tuple for a list", "the program's list copied", "the program's list now",
        "new containers of the same members", "an equal number deep down", "reordered keys", "a key added"])
def test_a_table_compared_with_its_copy(copy, table, same):
    assert pytest_session._same_table(copy, table) is same


def test_a_table_compared_with_itself_as_copied_is_the_same_at_every_depth():
    shared = Recorded()
    table = {"a": [shared, (shared, {"b": {shared}})], "c": (), 1: None}
    assert pytest_session._same_table(pytest_session._copy_table(table), table) is True
    assert RECORDED_COMPARED == []
    deep = _nested(100_000, 1)
    with pytest.raises(RecursionError):
        pytest_session._same_table(deep, deep)


@pytest.mark.parametrize("value,holds", [
    ([], False), ([1, "a", (1, "b")], False), ({"k": (1, 2)}, False), ({(1,): 1}, False), (frozenset({(1,)}), False),
    ([[]], True), ([set()], True), ({"k": {}}, True), ({"k": (1, [2])}, True), ((frozenset({(1, ())}), {}), True),
    # The program's list is no table of the interpreter's, and is not looked into.
    ([_Listed([1])], False), ((_Listed(),), False),
    # Four levels of tuples in it are looked into; a fifth counts as holding one.
    (_in_tuples(4, 1), False), (_in_tuples(5, 1), True), (_in_tuples(4, []), True),
])
def test_what_holds_tables(value, holds):
    assert pytest_session._holds_tables(value) is holds


@pytest.mark.parametrize("table,classes", [
    ([], True), ([int, _WithMeta], True), ({"a": int, "b": [str, _WithMeta], "c": (bytes,)}, True), ({int}, True),
    ([int, 1], False), ({"a": [int, "b"]}, False), ([[int, [str]]], False), ([_Listed([int])], False),
    # More than a thousand of either is no registry told at once.
    ([int] * 1000, True), ([int] * 1001, False), ([(int,) * 1001], False),
])
def test_what_holds_classes_only(table, classes):
    assert pytest_session._holds_classes(table) is classes


def test_a_class_s_namespace_compared_with_its_copy():
    cls = type("Kinds", (), {"a": Recorded(), "b": (1, 2)})
    noted = dict(vars(cls))
    assert o3.same_namespace(vars(cls), noted) is True
    assert o3.same_namespace(noted, dict(noted)) is True
    cls.b = tuple(list(cls.b))  # an equal object in place of another
    assert o3.same_namespace(vars(cls), noted) is False
    cls.b = noted["b"]
    assert o3.same_namespace(vars(cls), noted) is True
    del cls.a
    cls.a = noted["a"]  # the same names and objects, in another order
    assert o3.same_namespace(vars(cls), noted) is False
    cls.c = 1
    assert o3.same_namespace(vars(cls), noted) is False
    assert RECORDED_COMPARED == []
    for namespace, other in ((types.MappingProxyType(collections.OrderedDict()), {}), ({}, collections.OrderedDict()),
                             ([], {})):
        with pytest.raises(TypeError):
            o3.same_namespace(namespace, other)


def _reordered(cls, noted):
    del cls.a
    cls.a = noted["a"]


def _rebound_plain_and_special(cls, noted):
    cls.__slotnames__ = []
    cls.c = 1


@pytest.mark.parametrize("change,same", [
    (lambda cls, noted: None, True),
    (_reordered, True),  # the same names and objects, in another order
    # A special name added since (the first copy of an instance), or bound anew.
    (lambda cls, noted: setattr(cls, "__slotnames__", []), True),
    (lambda cls, noted: setattr(cls, "__doc__", "other"), True),
    (lambda cls, noted: setattr(cls, "b", tuple(list(cls.b))), False),  # an equal object in place of another
    (_rebound_plain_and_special, False),
    (lambda cls, noted: setattr(cls, "c", 1), False),
    (lambda cls, noted: delattr(cls, "a"), False),
], ids=["nothing", "reordered", "special name added", "special name rebound", "equal object", "both",
        "name added", "name removed"])
def test_a_class_s_bindings_compared_with_its_copy_but_special_names(change, same):
    cls = type("Kinds", (), {"a": Recorded(), "b": (1, 2), "_private_": 3})
    noted = dict(vars(cls))
    RECORDED_COMPARED.clear()
    change(cls, noted)
    assert o3.same_bindings(vars(cls), noted) is same
    assert o3.same_bindings(noted, dict(noted)) is True
    assert RECORDED_COMPARED == []


def test_bindings_with_a_key_that_is_no_string_are_not_told_the_same():
    class Key(str):
        def __eq__(self, other):
            raise AssertionError("compared")

        __hash__ = str.__hash__

    noted = {"a": 1, Key("b"): 2}
    assert o3.same_bindings(dict(noted), noted) is False
    assert o3.same_bindings({1: 2}, {1: 2}) is False
    for namespace, other in ((types.MappingProxyType(collections.OrderedDict()), {}), ({}, collections.OrderedDict()),
                             ([], {})):
        with pytest.raises(TypeError):
            o3.same_bindings(namespace, other)


@pytest.mark.parametrize("members,change,settled", [
    ({"count": 3, "run": len}, lambda cls: None, []),
    ({"count": 3}, lambda cls: setattr(cls, "__slotnames__", []), []),
    # Objects of the interpreter's types: their type's answer settles them.
    ({"marker": object()}, lambda cls: None, []),
    ({"made": types.SimpleNamespace()}, lambda cls: None, ["made"]),
    # Of an extension's immutable type, told by its type alone.
    ({"RE": re.compile("a")}, lambda cls: None, []),
    ({"count": 3}, lambda cls: setattr(cls, "count", 4), None),
    ({"count": 3}, lambda cls: setattr(cls, "memo", 1), None),
    ({"kinds": ("a", "b")}, lambda cls: None, []),  # a tuple of strings holds nothing for good
    ({"kinds": ("a", [])}, lambda cls: None, None),  # one holding a list: looked into at every test
    ({"current": Level()}, lambda cls: None, None),  # an object of the program's, judged at every test
    ({"items": []}, lambda cls: None, ["items"]),  # a table: a key whatever it holds
    ({"items": [], "count": 3}, lambda cls: cls.items.append(1), ["items"]),
    # Of an immutable type whose objects keep attributes: judged at every test.
    ({"convert": functools.partial(int)}, lambda cls: None, None),
], ids=["code and constants", "a special name added", "a bare object", "a namespace object", "a pattern",
        "a name bound anew", "a name added", "a tuple", "a tuple of a list", "an object", "a table", "a filled table",
        "a partial"])
def test_a_class_holding_nothing_left_to_judge_is_told_at_once(state_module, members, change, settled):
    state_module.Lexer = cls = holder(**members)
    chain = pytest_session.SharedStateChain()
    chain.start(item("a::t0", A["reads_cases"]))
    chain.follow(item("a::t1", A["reads_cases"]), reads("Lexer"))  # judges it once
    change(cls)
    keys = o3.settled_keys(cls, chain._judged_members, chain._class_members)
    assert keys == (None if settled is None else [("object", id(vars(cls)[name])) for name in settled])
    assert o3.settled_keys(holder(**members), chain._judged_members, chain._class_members) is None  # never judged
    if keys is not None:
        keys.append("mine")  # a list of the caller's
        assert o3.settled_keys(cls, chain._judged_members, chain._class_members) == keys[:-1]


def test_the_pairs_whose_plan_holds_are_told_in_order_with_the_others():
    def run():
        return None

    def other():
        return None

    Judged, Fresh = type("Judged", (), {}), type("Fresh", (), {})
    missing = object()
    members = {"run": run, "Judged": Judged, "gone": run, "other": other}
    plans = {("m", "run"): (run, run.__code__, ["cached"], (Judged, Fresh)),
             ("m", "Judged"): (Judged, None, [], (Judged,)),
             ("m", "gone"): (other, None, [], (Fresh,)),  # the global holds another object now
             ("m", "other"): (other, run.__code__, [], (Fresh,))}  # the function runs other code now
    units_of = {("m", "__doc__"): ["u"], ("m", "_quon_probe"): ["u"], ("m", "run"): ["u"], ("n", "x"): ["u"],
                ("m", "gone"): ["u"], ("m", "other"): ["u"], ("m", "absent"): ["u"], ("m", "Judged"): ["u", "v"],
                ("q", "y"): ["u"]}
    calls, found = [], set()
    o3.follow_plans(units_of, plans, {"m": (members, "m.py"), "n": None}, {id(Judged): (Judged, [("j",)])}, found,
                    missing, lambda pair, units, looked: calls.append((pair, units, looked)),
                    lambda f: calls.append(f), lambda cls: calls.append(cls) or [(cls.__name__,)])
    assert calls == ["cached", Fresh, (("m", "gone"), ["u"], (run,)), (("m", "other"), ["u"], (other,)),
                     (("m", "absent"), ["u"], (missing,)), (("q", "y"), ["u"], None)]
    assert found == {("j",), ("Fresh",)}
    with pytest.raises(ZeroDivisionError):
        o3.follow_plans({("m", "run"): ["u"]}, plans, {"m": (members, "m.py")}, {}, set(), missing, None, len,
                        lambda cls: 1 / 0)


def test_the_globals_a_test_ran_grouped_by_module_and_name():
    assert o3.group_reads([("m", "A", "f"), ("n", "A", "g"), ["m", "A", "g"], ("m", "B", "f")]) == {
        ("m", "A"): ["f", "g"], ("n", "A"): ["g"], ("m", "B"): ["f"]}
    assert list(o3.group_reads(iter([("m", "B", "f"), ("m", "A", "f")]))) == [("m", "B"), ("m", "A")]
    assert o3.group_reads([]) == {}
    for bad in ([("m", "A")], [("m", "A", "f", "g")], [None]):
        with pytest.raises((ValueError, TypeError)):
            o3.group_reads(bad)


# What objects of ``Recorded`` were compared with.
RECORDED_COMPARED = []


class Recorded:
    """An object whose comparison the program would see."""

    def __eq__(self, other):
        RECORDED_COMPARED.append(other)
        return self is other

    __hash__ = object.__hash__


def rebind_as_many(cls):
    del cls.default
    cls.current = Recorded()


CLASS_CHANGES = [
    # (what the first test does to a class of the project, whether a later
    #  test naming the class follows it)
    ("nothing", lambda cls: None, False),
    ("binds a new object where None was", lambda cls: setattr(cls, "made", Recorded()), True),
    ("binds an attribute again to the object it held", lambda cls: setattr(cls, "kinds", cls.kinds), False),
    ("binds an object of the same class in place of another", lambda cls: setattr(cls, "default", Recorded()), True),
    ("binds a new name", lambda cls: setattr(cls, "cache", Recorded()), True),
    ("removes a name and binds another, as many names as before", rebind_as_many, True),
    # A value a test computed and kept: a later test reads it and runs none
    # of the code that made it.
    ("binds a new name to a number", lambda cls: setattr(cls, "count", 3), True),
    ("binds a string where a tuple was", lambda cls: setattr(cls, "kinds", "ab"), True),
    ("binds an equal tuple in place of another", lambda cls: setattr(cls, "kinds", tuple(list(cls.kinds))), True),
    ("binds a new name to None", lambda cls: setattr(cls, "made_by", None), True),
]


@pytest.mark.parametrize("what,change,follows", CLASS_CHANGES, ids=[c[0] for c in CLASS_CHANGES])
def test_a_class_of_the_project_is_a_key_for_what_a_test_bound_in_it(state_module, what, change, follows):
    state_module.Lexer = type("Lexer", (), {"made": None, "kinds": ("a", "b"), "default": Recorded()})
    RECORDED_COMPARED.clear()
    chain = pytest_session.SharedStateChain()
    t1 = item("a::t1", A["reads_cases"])
    chain.start(t1)
    change(state_module.Lexer)
    assert chain.follow(t1, reads("Lexer")) == ([], follows)
    assert chain.follow(item("b::t2", B["reads_cases"]), reads("Lexer")) == (["a::t1"] if follows else [], follows)
    assert RECORDED_COMPARED == []


@pytest.mark.parametrize("bind,follows", [
    (lambda cls: None, False),
    (lambda cls: setattr(cls, "memo", 3), True),
    (lambda cls: setattr(cls, "label", cls.label), False),
    (lambda cls: setattr(cls, "label", "fancy"), True),
], ids=["nothing", "a new name", "the same object again", "another string"])
def test_a_value_a_test_kept_in_its_own_class_is_a_key_of_the_tests_of_the_class(state_module, bind, follows):
    """``type(self).memo = compute()``, read by a later test as
    ``self.memo``: the tests name no class."""
    state_module.TestMemo = cls = type("TestMemo", (), {"label": "plain", "test_a": len, "test_b": len})
    chain = pytest_session.SharedStateChain()
    t1 = item("a::TestMemo::test_a", A["reads_cases"], cls=cls)
    chain.start(t1)
    bind(cls)
    assert chain.follow(t1) == ([], follows)
    assert chain.follow(item("a::TestMemo::test_b", A["reads_cases"], cls=cls)) == (
        ["a::TestMemo::test_a"] if follows else [], follows)


@pytest.mark.parametrize("make,holds", [
    (collections.deque, True),  # of a type of the interpreter's that holds what a test left
    (lambda: re.compile("a"), False),  # of one that holds nothing
], ids=["a deque", "a pattern"])
def test_an_object_a_class_holds_is_judged_by_its_type_at_every_test(state_module, make, holds):
    """The answer for its type is kept, and stands while the class binds it
    to the same name; another object bound there is judged anew."""
    member = make()
    state_module.Lexer = cls = type("Lexer", (), {"member": member})
    chain = pytest_session.SharedStateChain()
    chain.start(item("a::t0", A["reads_cases"]))
    last = None
    for n, bound in enumerate([member, member, member, make(), member, member]):
        cls.member = bound
        followed = [last] if holds and last is not None and bound is member else []
        assert chain.follow(item("a::t%d" % n, A["reads_cases"]), reads("Lexer")) == (followed, holds)
        if bound is member:
            last = "a::t%d" % n


def test_a_value_bound_in_a_class_made_after_the_first_test_counts_from_the_first_look(state_module):
    """As for the globals of a module imported later: what the class held
    when the chain first looked at it is what it was made with."""
    chain = pytest_session.SharedStateChain()
    chain.start(item("a::t0", A["reads_cases"]))
    state_module.Lexer = type("Lexer", (), {"count": 0})
    assert chain.follow(item("a::t1", A["reads_cases"]), reads("Lexer")) == ([], False)
    state_module.Lexer.count = 7
    assert chain.follow(item("a::t2", A["reads_cases"]), reads("Lexer")) == ([], True)
    assert chain.follow(item("b::t3", B["reads_cases"]), reads("Lexer")) == (["a::t2"], True)


def test_a_global_naming_a_function_or_class_is_told_anew_once_it_holds_another(state_module):
    """What a global holding a function or class names is kept from one
    test to the next while it holds that object (and the function that
    code); what those classes hold is judged at every test."""
    exec("def run():\n    return Lexer.registered\n\ndef other():\n    return None\n", vars(state_module))
    state_module.Lexer = holder(registered=Level())
    state_module.Quiet = holder(registered=Level())
    chain = pytest_session.SharedStateChain()
    chain.start(item("a::t0", A["reads_cases"]))
    run, other = state_module.run, state_module.other
    lexer_level, quiet_level = vars(state_module.Lexer)["registered"], vars(state_module.Quiet)["registered"]

    def follow(name, *globals_read):
        return chain.follow(item(name, A["reads_cases"]), reads(*globals_read))

    assert follow("a::t1", "run") == ([], False)
    lexer_level.level = 2
    assert follow("a::t2", "run") == ([], True)
    assert follow("a::t3", "run") == (["a::t2"], True)
    state_module.run = other  # names no class
    assert follow("a::t4", "run") == ([], False)
    other.__code__ = run.__code__  # the same function, running other code
    assert follow("a::t5", "run") == (["a::t3"], True)
    state_module.run = run
    assert follow("a::t6", "run") == (["a::t5"], True)
    lexer_level.level = 1
    assert follow("a::t7", "run") == ([], False)
    # A class named again, then another in its place.
    quiet_level.level = 2
    assert follow("a::t8", "Quiet") == ([], True)
    assert follow("a::t9", "Quiet") == (["a::t8"], True)
    state_module.Quiet = holder(registered=0)
    assert follow("a::t10", "Quiet") == ([], False)


def test_a_named_tuple_class_of_the_project_is_no_key():
    """Its fields are descriptors of the interpreter's, each an index."""
    state_module_pair = collections.namedtuple("Pair", "a b")
    chain = pytest_session.SharedStateChain()
    chain.start(item("a::t1", A["reads_cases"]))
    assert chain._class_state(state_module_pair, item("b::t2", B["reads_cases"]), 0) == []


def test_code_naming_a_method_bound_to_an_empty_table_is_judged_again_once_a_test_filled_it():
    """What a test's code reads is kept per code object; a table reached
    through a method bound to it counts only once filled, so code judged
    while it was empty is judged again."""
    ns = {"__name__": "test_c", "__builtins__": builtins.__dict__}
    exec("SEEN = set()\nremember = SEEN.add\n\ndef uses():\n    return remember\n", ns)
    chain = pytest_session.SharedStateChain()
    first = item("c::t1", ns["uses"])
    chain.start(first)
    assert chain.follow(first, reads()) == ([], False)
    ns["SEEN"].add("x")
    assert chain.follow(item("c::t2", ns["uses"]), reads()) == ([], True)
    assert chain.follow(item("c::t3", ns["uses"]), reads()) == (["c::t2"], True)


# Modules that ran before the sensor started (no probes: what a test ran of
# them is unknown): whether one of them may hold what a test leaves, in which
# case every test follows the last earlier one of its worker.
PREIMPORTED = [
    ("constants and code", "import os\nLIMIT = 3\nNAMES = ('a', 'b')\ndef f(x):\n    return x + LIMIT\n", False),
    ("a list", "SEEN = []\ndef add(x):\n    SEEN.append(x)\n", True),
    ("a class of its own", "class _C:\n    pass\n", True),
    ("a function binding a global", "X = 1\ndef g():\n    def h():\n        global X\n        X = 2\n    h()\n", True),
    ("an imported class", "from collections import OrderedDict\n", False),
]


@pytest.mark.parametrize("source,expected", [c[1:] for c in PREIMPORTED], ids=[c[0] for c in PREIMPORTED])
def test_a_module_run_before_the_sensor_may_hold_state_by_what_its_globals_are(source, expected):
    module = types.ModuleType("preimported")
    exec(compile(source, "<preimported>", "exec"), vars(module))
    assert pytest_session._module_may_hold_state(module) is expected


def _memo():
    cache = {}

    def wrapper(n):
        return cache.setdefault(n, n)

    return wrapper


def _configured(times):
    def wrapper(n):
        return n * times

    return wrapper


def _around(func):
    def wrapper(n):
        return func(n)

    return wrapper


def _unbound_yet():
    def wrapper(n):
        return later(n)

    later = len
    del later
    return wrapper


def _cached(filled):
    cached = functools.lru_cache(maxsize=None)(abs)
    if filled:
        cached(-1)
    return staticmethod(cached)


@pytest.mark.parametrize("make,judged,keys", [
    (_memo, True, 1),  # a table, its key whatever it holds
    (lambda: staticmethod(_memo()), True, 1),
    (lambda: _configured(3), False, 0),  # a number
    (lambda: _around(len), False, 0),  # a function
    (_unbound_yet, False, 0),  # a cell no value was bound to
    (lambda: len, False, 0),  # no function of Python's
    (lambda: _cached(True), True, 1),  # functools' cache holding a result
    (lambda: _cached(False), True, 0),  # judged again at every test
], ids=["a memo", "a static method's memo", "a number", "a function", "an empty cell", "a builtin",
        "a filled cache", "an empty cache"])
def test_what_a_function_s_closure_holds(make, judged, keys):
    """A decorator's memo is reached by whoever runs the function it made."""
    member = make()
    assert pytest_session._encloses(member) is judged
    assert len(pytest_session.SharedStateChain()._closure_state(pytest_session._unwrapped(member))) == keys
