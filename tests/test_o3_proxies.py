"""Source rewrites and run-time proxies: class hooks, registry injection (the
registries stay as they are, recorded whole) and the dynamic-import proxy,
over fixture modules loaded into a Python session of their own (the `lab_*`
test hooks), compared with the same modules run plain."""
import ast
import copy
import inspect
import pathlib
import pickle
import re
import shutil
import sys
import textwrap
import types

import pytest

HERE = pathlib.Path(__file__).resolve().parent / "proxies"
PROBES = sys.version_info[:2] <= (3, 12)
needs_probes = pytest.mark.skipif(not PROBES, reason="probes are armed on CPython 3.10 to 3.12 only")


class Lab:
    def __init__(self, hooks, project, monkeypatch):
        self.hooks = hooks
        self.project = project
        self.monkeypatch = monkeypatch

    def write(self, name, source):
        (self.project / f"{name}.py").write_text(textwrap.dedent(source))

    def copy(self, name):
        shutil.copy(HERE / f"{name}.py", self.project / f"{name}.py")

    def rewrite(self, name, classes=True, registries=True):
        """The module's syntax tree after inject_ast_hooks, and the lab's facts."""
        path = self.project / f"{name}.py"
        info = self.hooks.lab_load(str(self.project), name)
        tree = ast.parse(path.read_text(), str(path))
        self.hooks.lab_inject(tree, classes=classes, registries=registries)
        return tree, info

    def run(self, name, instrument=True, classes=True, registries=True):
        """The module executed from its rewritten (or plain) tree, in sys.modules."""
        path = self.project / f"{name}.py"
        if instrument:
            tree, _ = self.rewrite(name, classes, registries)
        else:
            tree = ast.parse(path.read_text(), str(path))
        module = types.ModuleType(name)
        module.__file__ = str(path)
        self.monkeypatch.setitem(sys.modules, name, module)
        exec(compile(tree, str(path), "exec"), module.__dict__)
        return module

    def line_of(self, name, text):
        lines = (self.project / f"{name}.py").read_text().splitlines()
        return next(i for i, line in enumerate(lines, 1) if text in line)


@pytest.fixture
def lab(o3_hooks, project, saved_sys_path, stage_dir, monkeypatch):
    (project / ".quon").mkdir()
    (project / ".quon" / "config.yaml").write_text("project:\n  uri: gh/acme/proxies\n")
    sys.path.insert(0, str(project))
    # The rewritten code imports its functions from the lab.
    monkeypatch.setitem(sys.modules, "quon.sensor.o3", o3_hooks)
    return Lab(o3_hooks, project, monkeypatch)


# ---- Class hooks: the rewritten tree.

CLASS_SOURCE = '''\
"""Doc."""
from __future__ import annotations
import os


class A:
    class Inner:
        pass


@decorate
class B(A):
    x = 1


def f():
    class InFunction:
        pass


if os:
    class InIf:
        pass
else:
    class InElse:
        pass
try:
    class InTry:
        pass
except ValueError:
    class InHandler:
        pass
else:
    class InTryElse:
        pass
finally:
    class InFinally:
        pass
with ctx():
    class InWith:
        pass
for i in ():
    class InFor:
        pass
else:
    class InForElse:
        pass
while False:
    class InWhile:
        pass
match os:
    case _:
        class InCase:
            pass
global g
'''

# The added calls reach the lab's functions through its probe callback's
# module: the rewritten module imports nothing and binds no name of its own.
HOOKS = "_quon_lab_probe.__self__."

CLASS_EXPECTED = '''\
"""Doc."""
from __future__ import annotations
import os

class A:

    class Inner:
        pass
    _quon_hook_class(Inner, __file__, 7)
A = _quon_hook_class(A, __file__, 6)

@_quon_hook_class_at(__file__, 12)
@decorate
class B(A):
    x = 1
B = _quon_hook_class(B, __file__, 12)

def f():

    class InFunction:
        pass
if os:

    class InIf:
        pass
    InIf = _quon_hook_class(InIf, __file__, 22)
else:

    class InElse:
        pass
    InElse = _quon_hook_class(InElse, __file__, 25)
try:

    class InTry:
        pass
    InTry = _quon_hook_class(InTry, __file__, 28)
except ValueError:

    class InHandler:
        pass
    InHandler = _quon_hook_class(InHandler, __file__, 31)
else:

    class InTryElse:
        pass
    InTryElse = _quon_hook_class(InTryElse, __file__, 34)
finally:

    class InFinally:
        pass
    InFinally = _quon_hook_class(InFinally, __file__, 37)
with ctx():

    class InWith:
        pass
    InWith = _quon_hook_class(InWith, __file__, 40)
for i in ():

    class InFor:
        pass
    InFor = _quon_hook_class(InFor, __file__, 43)
else:

    class InForElse:
        pass
    InForElse = _quon_hook_class(InForElse, __file__, 46)
while False:

    class InWhile:
        pass
    InWhile = _quon_hook_class(InWhile, __file__, 49)
match os:
    case _:

        class InCase:
            pass
        InCase = _quon_hook_class(InCase, __file__, 53)
global g'''


def test_class_hooks_follow_every_import_time_class(lab):
    lab.write("hooked_mod", CLASS_SOURCE)
    tree, _ = lab.rewrite("hooked_mod", registries=False)
    assert ast.unparse(tree) == CLASS_EXPECTED.replace("_quon_hook_class", HOOKS + "_quon_hook_class")
    # Each hook sits on its class's last line, at column 0.
    b_hook = tree.body[6]
    assert isinstance(b_hook, ast.Assign) and (b_hook.lineno, b_hook.end_lineno, b_hook.col_offset) == (13, 13, 0)
    assert b_hook.value.args[2].value == 12 and b_hook.value.args[2].lineno == 13
    # The decorator's hook sits at the decorator's start: the class body's
    # first line stays the decorator's.
    after_decorator = tree.body[5].decorator_list[0]
    assert (after_decorator.lineno, after_decorator.end_lineno, after_decorator.col_offset) == (11, 11, 1)
    assert all((n.lineno, n.col_offset) == (11, 1) for n in ast.walk(after_decorator.func) if isinstance(n, ast.expr))
    compile(tree, "hooked_mod.py", "exec")


@pytest.mark.parametrize("source, expected_first", [
    ("class A:\n    pass\n", "class A:"),
    ("def f():\n    class A:\n        pass\n", "def f():"),
])
def test_class_hooks_import_nothing(lab, source, expected_first):
    lab.write("placed_mod", source)
    tree, _ = lab.rewrite("placed_mod", registries=False)
    assert ast.unparse(tree).splitlines()[0] == expected_first
    assert not any(isinstance(s, (ast.Import, ast.ImportFrom)) for s in tree.body)


# ---- Class hooks at run time.

def construct_all(m):
    """What constructing each class kind gives, as comparable facts."""
    out = {}
    out["plain"] = type(m.Plain()).__name__
    with pytest.raises(TypeError) as e:
        m.Plain(1)
    out["plain_args"] = str(e.value)
    out["own_init"] = m.OwnInit(1, y=3).total
    out["own_new"] = m.OwnNew(4).value
    out["foreign"] = m.ForeignCtors(7).value
    out["point"] = repr(m.Point(1, 2))
    out["frozen"] = (repr(m.Frozen("a")), hash(m.Frozen("a")) == hash(m.Frozen("a")))
    out["attrs"] = repr(m.AttrsPoint(1))
    out["enum"] = repr((m.Color(1), m.Color["GREEN"], list(m.Color)))
    out["enum_nested"] = (m.Shape.ROUND.label(), [s.name for s in m.Shape][:1])
    out["square"] = m.Square(3).area()
    with pytest.raises(TypeError):
        m.Base()
    out["meta"] = m.WithMeta().made_by_meta
    s = m.Slotted(1)
    out["slots"] = (s.a, s.b, hasattr(s, "__dict__"))
    out["registered"] = list(m.Registering.registered)
    out["error"] = (repr(m.Error("x", 1)), pickle.loads(pickle.dumps(m.Error("x", 1))).args)
    out["number"] = (m.Number(5) + 1, m.Number("7"))
    # A plain mixin whose partner class makes the objects, as a base of a
    # class and of metaclasses (one a class statement, one made at run time).
    out["mixin"] = (m.Code(5) + 1, m.Code(5).describe())
    out["metaclass_mixin"] = [(c(3).x, c(3) is c(3)) for c in (m.Cached, m.RuntimeCached)]
    out["inner"] = type(m.Outer.Inner()).__qualname__
    out["local"] = m.make_local()().__class__.__name__
    out["in_if"] = type(m.InIf()).__name__
    out["pickled"] = [repr(pickle.loads(pickle.dumps(x))) for x in (m.Point(1, 2), m.AttrsPoint(3), m.Color.RED)]
    out["deepcopy"] = repr(copy.deepcopy(m.Point(5)))
    # The generated __init__ a class decorator recorded is the one that runs.
    out["recorded_init"] = (m.Recorded(1).seen_by_decorator, m.Recorded.__init__.__code__ in m.RECORDED)
    # pytest collects a Test* class only without a constructor of its own,
    # inherited ones included.
    from _pytest.python import hasinit, hasnew

    subclass = type("TestInTestModule", (m.TestShared,), {})
    out["collectable"] = [(hasinit(c), hasnew(c)) for c in (m.TestShared, subclass)]
    # What signature- and namespace-driven code reads of the classes.

    def read(cls):
        try:
            signature = str(inspect.signature(cls))
        except (TypeError, ValueError) as e:
            signature = type(e).__name__
        return (sorted(vars(cls)), signature, cls.__new__ is object.__new__, cls.__init__ is object.__init__)

    out["read"] = {name: read(getattr(m, name)) for name in (
        "Plain", "OwnInit", "Labelled", "Sized", "OwnNew", "Number", "Error", "Child", "Code", "Slotted", "Point",
        "AttrsPoint", "WithMeta", "Cached", "Outer", "InIf")}
    out["dir"] = dir(m.Labelled)
    out["copies"] = (vars(copy.copy(m.Labelled(1))), vars(pickle.loads(pickle.dumps(m.Sized(2)))),
                     type(copy.deepcopy(m.Plain())).__name__, vars(m.Labelled(1, y=0)))
    with pytest.raises(TypeError) as e:
        m.Labelled()
    out["labelled_no_args"] = str(e.value)
    return out


@needs_probes
def test_hooked_classes_construct_as_plain_ones(lab):
    pytest.importorskip("attrs")
    lab.copy("classes_mod")
    plain_mod = lab.run("classes_mod", instrument=False)
    plain = construct_all(plain_mod)
    names = sorted(vars(plain_mod))
    hooked_mod = lab.run("classes_mod", registries=False)
    hooked = construct_all(hooked_mod)
    assert hooked == plain
    # The module's namespace is the plain one: the hooks bound no name in it.
    assert sorted(vars(hooked_mod)) == names
    # A second hook of the same class leaves it as it is.
    before = dict(vars(hooked_mod.Plain))
    assert lab.hooks._quon_hook_class(hooked_mod.Plain, hooked_mod.__file__, 10) is hooked_mod.Plain
    assert dict(vars(hooked_mod.Plain)) == before


@needs_probes
def test_constructing_a_hooked_class_records_its_unit(lab):
    pytest.importorskip("attrs")
    lab.copy("classes_mod")
    m = lab.run("classes_mod", registries=False)
    kinds = {
        "Plain": lambda: m.Plain(),                  # simple __new__ template
        "OwnInit": lambda: m.OwnInit(1),             # own __init__, in place
        "OwnNew": lambda: m.OwnNew(1),               # own __new__, in place
        "Point": lambda: m.Point(1),                 # dataclass __init__, in place
        "Recorded": lambda: m.Recorded(1),           # the same, hooked after the dataclass decorator
        "AttrsPoint": lambda: m.AttrsPoint(1),       # attrs __init__, in place
        "Number": lambda: m.Number(2),               # complex __new__ template
        "WithMeta": lambda: m.WithMeta(),
        "Slotted": lambda: m.Slotted(1),
        "Child": lambda: m.Child(),
        "Labelled": lambda: m.Labelled(1),
        "Sized": lambda: m.Sized(1),
    }
    for name, make in kinds.items():
        lab.hooks.probe_begin(f"construct {name}")
        make()
        line = lab.line_of("classes_mod", f"class {name}")
        # A decorated class's unit starts at its first decorator.
        assert {line, line - 1, line - 2} & set(lab.hooks.lab_recorded()["callees"]), name
    # Making a class counts as a use of the classes whose constructor it
    # inherits or overrides.
    for name, base, make in [("Child", "Registering", m.Child), ("Labelled", "OwnInit", lambda: m.Labelled(1)),
                             ("Sized", "Plain", lambda: m.Sized(1))]:
        lab.hooks.probe_begin(f"bases of {name}")
        make()
        assert lab.line_of("classes_mod", f"class {base}") in lab.hooks.lab_recorded()["callees"], name
    untouched = {
        "Color": lambda: m.Color(1),
        "CaseLike": lambda: m.CaseLike("test_nothing"),
        "Base": lambda: m.Square,  # abstract: its subclass is hooked, it is not
        "ForeignCtors": lambda: m.ForeignCtors(1),
    }
    for name, make in untouched.items():
        lab.hooks.probe_begin(f"untouched {name}")
        make()
        line = lab.line_of("classes_mod", f"class {name}")
        assert line not in lab.hooks.lab_recorded()["callees"], name
    assert "__quon_instrumented__" not in m.Color.__dict__.get("__new__", m.Plain).__code__.co_consts


@needs_probes
@pytest.mark.parametrize("name, patched", [("Plain", "Plain"), ("Labelled", "Labelled"), ("Labelled", "OwnInit")])
def test_a_patched_constructor_undone_leaves_the_class_hooked_from_the_next_test(lab, name, patched):
    """A test that patches ``__init__`` on a class or its base, and undoes the
    patch, makes the interpreter rebuild the class's construction: the next
    test's constructions still count as uses of the class."""
    pytest.importorskip("attrs")
    lab.copy("classes_mod")
    m = lab.run("classes_mod", registries=False)
    cls, target = getattr(m, name), getattr(m, patched)
    args = () if name == "Plain" else (1,)
    had = "__init__" in vars(target)
    saved = vars(target).get("__init__")
    target.__init__ = lambda self, *a, **k: None
    if had:
        target.__init__ = saved
    else:
        del target.__init__
    lab.hooks.rearm_class_hooks()
    lab.hooks.probe_begin("after the patch")
    made = cls(*args)
    assert lab.line_of("classes_mod", f"class {name}") in lab.hooks.lab_recorded()["callees"]
    assert vars(made) == vars(cls(*args)) and sorted(vars(cls)) == sorted(vars(type(made)))
    with pytest.raises(TypeError):
        cls(1, 2, 3)


@pytest.mark.parametrize("path, name, hooked", [
    ("tests/test_foo.py", "TestFoo", False),
    ("pkg/foo_test.py", "TestFoo", False),
    ("anywhere/mod.py", "FooTest", False),
    # pytest may collect a Test* class of any module (a base class of test
    # classes imported into test modules): it gets no constructor.
    ("tests/foo.py", "TestFoo", False),
    ("app/happy.py", "TestHappy", False),
    ("tests/foo.py", "Foo", True),
])
def test_test_classes_are_left_alone(lab, path, name, hooked):
    lab.write("naming_mod", "class Named:\n    pass\n")
    lab.hooks.lab_load(str(lab.project), "naming_mod")
    cls = type(name, (), {})
    assert lab.hooks._quon_hook_class(cls, path, 1) is cls
    assert sorted(vars(cls)) == ["__dict__", "__doc__", "__module__", "__weakref__"]
    lab.hooks.probe_begin(name)
    cls()
    assert (1 in lab.hooks.lab_recorded()["callees"]) == (hooked and PROBES)


def test_class_hook_argument_errors(lab):
    lab.write("args_mod", "class A:\n    pass\n")
    lab.hooks.lab_load(str(lab.project), "args_mod")
    with pytest.raises(TypeError, match="'mod_path'"):
        lab.hooks._quon_hook_class(int, 3, 1)
    with pytest.raises(TypeError, match="'lineno'"):
        lab.hooks._quon_hook_class(int, "m.py", -1)
    with pytest.raises(TypeError, match="'mod_path'"):
        lab.hooks._quon_hook_class_at(3, 1)
    with pytest.raises(TypeError, match="'lineno'"):
        lab.hooks._quon_hook_class_at("m.py", 1 << 40)
    # Not a class, or a built-in one: returned as it is.
    assert lab.hooks._quon_hook_class(len, "m.py", 1) is len
    assert lab.hooks._quon_hook_class(int, "m.py", 1) is int
    assert lab.hooks._quon_hook_class_at("m.py", 1)(len) is len


# ---- Registry injection: the rewritten tree.

def test_registry_injection_wraps_elements_and_the_path_to_the_statement(lab):
    lab.copy("registries_mod")
    tree, info = lab.rewrite("registries_mod", classes=False)
    h = info["hash"]
    text = ast.unparse(tree)
    assert text.splitlines()[1] == "from collections import OrderedDict, defaultdict"
    # No import of ours: every call reaches its function through the lab's callback.
    assert not any(isinstance(s, ast.ImportFrom) and s.module.startswith("quon") for s in tree.body)
    assert text.count("_quon_r_") == text.count(HOOKS + "_quon_r_") > 0
    text = text.replace(HOOKS, "")
    assert (f"PLAIN = _quon_r_dict({{handler_a: _quon_r_expr([1], {h}, 0), handler_b: _quon_r_expr([2], {h}, 1), "
            f"handler_c: _quon_r_expr([3], {h}, 2)}})") in text
    assert f"MADE = _quon_r_dict(make('x_', _quon_r_dict({{handler_a: _quon_r_expr([1], {h}," in text
    assert f"ORDERED = _quon_r_dict(OrderedDict(_quon_r_dict({{handler_a: _quon_r_expr((1,), {h}," in text
    # The nested registry is met inside its parent's wrapped element.
    assert f"handler_a: _quon_r_dict(_quon_r_expr(_quon_r_dict({{handler_b: _quon_r_expr([21], {h}," in text
    # Functions' bodies are never rewritten.
    assert "def make(prefix, d):\n    return {prefix" in text
    # The wrappers carry the positions of what they wrap.
    assign = next(s for s in tree.body if isinstance(s, ast.Assign) and s.targets[0].id == "PLAIN")
    assert (assign.value.lineno, assign.value.col_offset) == (assign.value.args[0].lineno, 8)
    compile(tree, "registries_mod.py", "exec")


@pytest.mark.parametrize("source", [
    # two values
    "def a(): pass\nREG = {\n    a: [1],\n    a: [2],\n}\n",
    # values on the brace's line
    "def a(): pass\nREG = {a: [1], a: [2],\n    a: [3]}\n",
    # inside a function and a loop
    "def a():\n    return {\n        a: [1],\n        a: [2],\n        a: [3],\n    }\n",
])
def test_dicts_that_are_not_registries_stay_plain(lab, source):
    lab.write("plain_dicts", source)
    path = lab.project / "plain_dicts.py"
    lab.hooks.lab_load(str(lab.project), "plain_dicts")
    tree = ast.parse(path.read_text(), str(path))
    assert lab.hooks.lab_inject(tree, classes=False) == []
    assert "_quon_r" not in ast.unparse(tree)


@pytest.mark.parametrize("plain", [
    "REG = {\n    'a': os.path.join,\n    'b': os.path.split,\n    'c': os.path.basename,\n}\n",
    "class K:\n    REG: dict = {\n        'a': os.path.join,\n        'b': os.path.split,\n"
    "        'c': os.path.basename,\n    }\n",
])
def test_dicts_keyed_by_strings_stay_plain_beside_registries(lab, plain):
    # Not split by the analysis (its keys are literals), so not a registry
    # here either, though its values are computed.
    lab.write("str_keys", "import os\nA = B = C = 0\nR = {\n    A: [1],\n    B: [2],\n    C: [3],\n}\n" + plain)
    path = lab.project / "str_keys.py"
    lab.hooks.lab_load(str(lab.project), "str_keys")
    tree = ast.parse(path.read_text(), str(path))
    assert lab.hooks.lab_inject(tree, classes=False) == []
    text = ast.unparse(tree)
    assert text.count("_quon_r_expr(") == 3
    assert "= {'a': os.path.join, 'b': os.path.split, 'c': os.path.basename}" in text


@pytest.mark.parametrize("source", [
    # names keyed to numbers, strings, None
    "A = B = C = 0\nREG = {\n    A: 1,\n    B: 'x',\n    C: None,\n}\n",
    "A = B = C = 0\nclass K:\n    REG = {\n        A: 1000 * 60,\n        B: 1000,\n        C: 1,\n    }\n",
])
def test_registries_of_the_analysis_are_met_whatever_their_values(lab, source):
    # The analysis splits these (keys are not literals, one item a line):
    # every element is met and wrapped, none is left over.
    lab.write("const_values", source)
    path = lab.project / "const_values.py"
    info = lab.hooks.lab_load(str(lab.project), "const_values")
    assert len(info["elements"]) == 3
    tree = ast.parse(path.read_text(), str(path))
    assert lab.hooks.lab_inject(tree, classes=False) == []
    assert ast.unparse(tree).count("_quon_r_expr(") == 3
    module = types.ModuleType("const_values")
    exec(compile(tree, str(path), "exec"), module.__dict__)
    reg = module.REG if hasattr(module, "REG") else module.K.REG
    assert type(reg) is dict and len(reg) == 1  # A, B and C are equal keys


def test_unknown_module_hash_is_an_import_error(lab):
    lab.copy("registries_mod")
    tree, _ = lab.rewrite("registries_mod", classes=False)
    with pytest.raises(ImportError, match="^inject_ast_hooks: unknown module_hash=ff$"):
        lab.hooks.lab_inject(ast.parse("x = 1"), classes=False, hash=255)
    # Without registry tracking the hash is not needed.
    lab.hooks.lab_inject(ast.parse("x = 1"), registries=False, hash=255)


# ---- Registries at run time: never proxied, recorded whole.

REGISTRIES = ("PLAIN", "ORDERED", "DEFAULTS", "SUBCLASS", "COUNTED", "SEALED", "NESTED", "MADE", "KEPT")


def test_registries_are_recorded_whole(lab):
    """No registry is replaced by a recording proxy (its type would tell), so
    none records reads entry by entry: the holder of each reaches all of its
    elements, and every test that uses the registry depends on all of them."""
    lab.copy("registries_mod")
    m = lab.run("registries_mod", classes=False)
    links = dict(lab.hooks.lab_holder_links())
    for name in REGISTRIES:
        reg = getattr(m, name)
        assert not isinstance(reg, lab.hooks.QuonProxyBase), name
        start = lab.line_of("registries_mod", f"{name} =")
        if name == "NESTED":
            # The inner registry is its element's, which the outer holder reaches.
            assert links[start] == [start + 1, start + 6, start + 7]
            assert links[start + 1] == [start + 2, start + 3, start + 4]
        else:
            assert links[start] == [start + 1, start + 2, start + 3], name
        lab.hooks.probe_begin(f"read {name}")
        reg[m.handler_b] if name != "MADE" else reg["x_handler_b"]
        list(reg)
        assert lab.hooks.lab_recorded() == {"callees": [], "whole": []}, name
    # A missing key of a defaultdict creates the entry through its factory.
    assert m.DEFAULTS["missing"] == [] and "missing" in m.DEFAULTS


def test_registries_keep_their_exact_type_and_behaviour(lab):
    lab.copy("registries_mod")
    plain = lab.run("registries_mod", instrument=False)
    facts_plain = registry_facts(plain)
    created_plain = plain.Registry.created
    m = lab.run("registries_mod", classes=False)
    assert registry_facts(m) == facts_plain
    assert sorted(vars(m)) == sorted(vars(plain))
    # The subclass's __init__ ran once, as in the plain run, and the registry
    # kept its identity and attributes.
    assert m.Registry.created == created_plain and m.SUBCLASS.label == "reg"
    for name, base in [("PLAIN", dict), ("ORDERED", "OrderedDict"), ("DEFAULTS", "defaultdict"),
                       ("SUBCLASS", m.Registry), ("COUNTED", m.Counting), ("MADE", dict), ("NESTED", dict)]:
        reg = getattr(m, name)
        base = base if isinstance(base, type) else getattr(__import__("collections"), base)
        assert type(reg) is base and reg.__class__ is base, name
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(reg, protocol))
            assert type(back) is base and back == reg, (name, protocol)
        assert type(copy.deepcopy(reg)) is base and type(copy.copy(reg)) is base, name
    assert type(m.NESTED[m.handler_a]) is dict


def test_registries_dump_as_yaml(lab):
    yaml = pytest.importorskip("yaml")
    lab.write("yaml_registry", """\
        A = "a"
        B = "b"
        C = "c"
        REG = {
            A: [1],
            B: [2],
            C: [3],
        }
        """)
    m = lab.run("yaml_registry", classes=False)
    start = lab.line_of("yaml_registry", "REG =")
    assert dict(lab.hooks.lab_holder_links())[start] == [start + 1, start + 2, start + 3]
    assert type(m.REG) is dict
    assert yaml.safe_dump(m.REG) == "a:\n- 1\nb:\n- 2\nc:\n- 3\n"


def registry_facts(m):
    out = {}
    for name in REGISTRIES:
        reg = getattr(m, name)
        facts = (repr(reg), len(reg), sorted(map(str, reg.values())), [k.__name__ if callable(k) else k for k in reg])
        out[name] = re.sub("0x[0-9a-f]+", "", repr(facts))
    out["shared"] = m.SHARED["kept"] is m.KEPT
    out["defaults"] = m.DEFAULTS.default_factory
    before = m.Counting.reads
    out["counted"] = (m.COUNTED[m.handler_a], m.COUNTED.get(m.handler_b), m.COUNTED.get("x", 0),
                      m.Counting.reads - before)
    return out


def test_shared_registries_stay_shared(lab):
    lab.copy("registries_mod")
    m = lab.run("registries_mod", classes=False)
    # keep() stored its result elsewhere: the two are one object still.
    assert m.SHARED["kept"] is m.KEPT
    m.KEPT["late"] = 1
    assert m.SHARED["kept"]["late"] == 1
    # A dict subclass whose subclasses would run project code stays as it is.
    assert type(m.SEALED) is m.Sealed and m.SEALED[m.handler_a] == [1]


def test_r_dict_leaves_other_objects_alone(lab):
    lab.copy("registries_mod")
    m = lab.run("registries_mod", classes=False)
    r_dict = lab.hooks._quon_r_dict
    for obj in ([m.handler_a], (1,), sys, {"a": 1}, m.PLAIN):
        assert r_dict(obj) is obj
    # Plain values are never tracked.
    before = lab.hooks.lab_tracked()
    for value in ("text", 3, True, None, ...):
        assert lab.hooks._quon_r_expr(value, 1, 0) is value
    assert lab.hooks.lab_tracked() == before
    with pytest.raises(TypeError, match="'local_index'"):
        lab.hooks._quon_r_expr(1, 1, -1)
    with pytest.raises(TypeError, match="'module_hash'"):
        lab.hooks._quon_r_expr(1, 2 ** 128, 0)


# ---- Dynamic imports.

@pytest.fixture
def dynamic(lab):
    import importlib

    lab.copy("dyn_mod")
    lab.hooks.lab_load(str(lab.project), "dyn_mod")
    lab.hooks.lab_bind(["VALUE", "LIMIT", "compute", "Thing", "_cache", "lazy"])
    lab.monkeypatch.delitem(sys.modules, "dyn_mod", raising=False)
    module = importlib.import_module("dyn_mod")
    lab.monkeypatch.setitem(sys.modules, "dyn_mod", module)
    return module, lab.hooks.lab_wrap_dynamic(module)


def test_dynamic_import_reads_record_the_module_symbols(lab, dynamic):
    module, proxy = dynamic
    assert type(proxy).__name__ == "PyObjectProxy" and proxy is not module
    lab.hooks.probe_begin("dynamic reads")
    assert proxy.compute(2) == 4 and proxy.VALUE == [1, 2] and proxy.LIMIT == 10 and proxy.Thing is module.Thing
    assert lab.hooks.lab_symbols() == ["LIMIT", "Thing", "VALUE", "compute"]
    # Dunder names are forwarded and record nothing.
    lab.hooks.probe_begin("dunders")
    assert proxy.__name__ == "dyn_mod" and proxy.__file__ == module.__file__
    assert lab.hooks.lab_symbols() == []
    # The whole namespace (its __dict__, vars(), dir()) reads every symbol:
    # its holder may read any member.
    for read_all in (lambda p: p.__dict__["LIMIT"], lambda p: vars(p)["LIMIT"], dir):
        lab.hooks.probe_begin("whole namespace")
        read_all(proxy)
        assert set(lab.hooks.lab_symbols()) >= {"LIMIT", "Thing", "VALUE", "_cache", "compute", "lazy"}
    # As the module to isinstance, repr and dir.
    assert isinstance(proxy, types.ModuleType) and repr(proxy) == repr(module)
    assert {"compute", "VALUE", "lazy", "__name__"} <= set(dir(proxy))
    with pytest.raises(TypeError):
        type(proxy)()


def test_dynamic_import_reads_current_values(lab, dynamic):
    from unittest import mock

    module, proxy = dynamic
    with mock.patch("dyn_mod.compute", return_value=99):
        assert proxy.compute(1) == 99
    assert proxy.compute(1) == 2
    with mock.patch.object(proxy, "VALUE", [7]):
        assert module.VALUE == [7] and proxy.VALUE == [7]
    assert proxy.VALUE == [1, 2]
    # A member set later by the module itself.
    assert proxy._cache is None
    module.lazy()
    assert proxy._cache == {"ready": True}
    # Assignment and deletion go to the module; a symbol's reads stay recorded.
    proxy.VALUE = [3]
    assert module.VALUE == [3]
    lab.hooks.probe_begin("after assignment")
    assert proxy.VALUE == [3] and lab.hooks.lab_symbols() == ["VALUE"]
    proxy.extra = 5
    assert module.extra == 5 and "extra" in dir(proxy)
    del proxy.extra
    assert not hasattr(module, "extra") and "extra" not in dir(proxy)
    with pytest.raises(AttributeError) as through_proxy:
        proxy.extra
    with pytest.raises(AttributeError) as plain:
        module.extra
    assert str(through_proxy.value) == str(plain.value)
    with pytest.raises(AttributeError):
        del proxy.never_there


def test_dynamic_import_edge_cases(lab, dynamic):
    module, _ = dynamic
    assert lab.hooks.lab_wrap_dynamic(module, False) is module
    # A non-str key in the module's __dict__ is left out.
    module.__dict__[1] = "one"
    proxy = lab.hooks.lab_wrap_dynamic(module)
    assert "1" not in dir(proxy) and proxy.compute(3) == 6
    del module.__dict__[1]
    # Without an active collector a read is forwarded (and a warning logged).
    lab.hooks.probe_clear()
    assert proxy.VALUE == [1, 2]
    # A module the Python session cannot find.
    stray = types.ModuleType("no_such_module_o3")
    with pytest.raises(ImportError):
        lab.hooks.lab_wrap_dynamic(stray)


# ---- Behaviour equivalence: a module's own tests, plain and instrumented.

def outcomes(module):
    out = {}
    for name in sorted(n for n in vars(module) if n.startswith("test_")):
        try:
            getattr(module, name)()
            out[name] = "passed"
        except Exception as e:  # noqa: BLE001 - every failure is an outcome
            out[name] = f"{type(e).__name__}: {e}"
    return out


def test_fixture_module_tests_give_the_same_results(lab):
    lab.copy("suite_mod")
    plain = outcomes(lab.run("suite_mod", instrument=False))
    assert plain["test_fails_on_purpose"].startswith("AssertionError: 2 doubled is not 5")
    assert sum(v == "passed" for v in plain.values()) == len(plain) - 1
    instrumented = lab.run("suite_mod")
    assert type(instrumented.BY_NAME) is __import__("collections").OrderedDict
    lab.hooks.probe_begin("suite")
    assert outcomes(instrumented) == plain
    # Twice: probes disarmed.
    assert outcomes(instrumented) == plain
