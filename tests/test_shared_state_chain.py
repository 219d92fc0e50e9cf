"""Which earlier tests of a worker a test follows (quon.pytest_session's
SharedStateChain), on stand-ins of pytest's items: what a test reads decides
its keys, and a test follows the last earlier test of each of its keys."""
import builtins
import pathlib
import types

import pytest

pytest_session = pytest.importorskip("quon.pytest_session")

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
    ("a class holding an object, not one holding numbers",
     [("a::S::t1", A["reads_cases"], (), None, Shared), ("a::P::t2", A["reads_cases"], (), None, Plain),
      ("a::S::t3", A["reads_cases"], (), None, Shared), ("a::P::t4", A["reads_cases"], (), None, Plain)],
     [[], [], ["a::S::t1"], []]),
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
