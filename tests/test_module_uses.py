"""The uses of names in a module's source, as the extension reads them
(`o3.module_uses`, by the engine's parser), against a walk over the
interpreter's own `ast` tree of the same source: the walk the worker made
before, kept here as the reference. The answers must be equal set for set,
and None together (a source that does not parse).

Outside CI, `QUON_USES_TREES` (directories joined by the path separator)
compares every .py file below them:

    QUON_USES_TREES=/path/to/venv/lib python -m pytest tests/test_module_uses.py -k trees
"""
import ast
import builtins
import os
import pathlib
import sys
import warnings

import pytest

o3 = pytest.importorskip("quon.sensor.o3")

# ---------------------------------------------------------------- the reference walk

_READING_METHODS = frozenset({
    "get", "keys", "values", "items", "copy", "count", "index", "issubset", "issuperset", "isdisjoint", "union",
    "intersection", "difference", "symmetric_difference", "__contains__", "__getitem__", "__len__", "__iter__"})
_READING_BUILTINS = frozenset({
    "len", "sorted", "list", "tuple", "set", "frozenset", "dict", "min", "max", "sum", "any", "all", "enumerate",
    "reversed", "iter", "bool", "zip", "map", "filter", "isinstance", "str", "repr"})
_FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)


def reference_uses(source):
    """(in functions, at module level, attributes, declared global), or None."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(source)
    except (SyntaxError, ValueError, MemoryError, RecursionError):
        return None
    declared = {n for node in ast.walk(tree) if isinstance(node, ast.Global) for n in node.names}
    bound = set()
    in_functions, at_module_level, attributes = set(), set(), set()
    handed = []
    todo = [(tree, None, None, False)]
    while todo:
        node, parent, grand, inside = todo.pop()
        if isinstance(node, ast.Name):
            if not isinstance(node.ctx, ast.Load):
                bound.add(node.id)
            _judge(node, node.id, in_functions if inside else at_module_level, parent, grand, handed, _reads)
        elif isinstance(node, ast.Attribute):
            _judge(node, node.attr, attributes, parent, grand, handed, _reads_attribute)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
        elif isinstance(node, ast.alias):
            bound.add((node.asname or node.name).split(".")[0])
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            bound.update(node.names)
        inner = inside or isinstance(node, _FUNCTIONS)
        for child in ast.iter_child_nodes(node):
            todo.append((child, node, parent, inner))
    for uses, name, builtin in handed:
        if builtin in bound:
            uses.add(name)
    return in_functions, at_module_level, attributes, declared


def _judge(node, name, uses, parent, grand, handed, reads):
    if not reads(node, parent, grand):
        uses.add(name)
    elif isinstance(parent, ast.Call) and isinstance(parent.func, ast.Name) and parent.func.id in _READING_BUILTINS \
            and any(a is node for a in parent.args):
        handed.append((uses, name, parent.func.id))


def _reads_attribute(node, parent, grand):
    if isinstance(node.ctx, ast.Store):
        return not isinstance(parent, ast.AugAssign)
    if isinstance(node.ctx, ast.Load) and isinstance(parent, ast.Call) and parent.func is node:
        return True
    return _reads(node, parent, grand)


def _reads(node, parent, grand):
    if not isinstance(node.ctx, ast.Load):
        return False
    if isinstance(parent, ast.Subscript):
        return parent.value is node and isinstance(parent.ctx, ast.Load)
    if isinstance(parent, ast.Compare):
        return any(c is node and isinstance(op, (ast.In, ast.NotIn)) for op, c in zip(parent.ops, parent.comparators))
    if isinstance(parent, ast.Attribute):
        return (parent.value is node and parent.attr in _READING_METHODS and isinstance(grand, ast.Call)
                and grand.func is parent)
    if isinstance(parent, (ast.For, ast.AsyncFor, ast.comprehension)):
        return parent.iter is node
    if isinstance(parent, (ast.If, ast.While, ast.IfExp, ast.Assert)):
        return parent.test is node
    if isinstance(parent, ast.UnaryOp):
        return isinstance(parent.op, ast.Not)
    if isinstance(parent, ast.Call):
        func = parent.func
        return (any(a is node for a in parent.args) and isinstance(func, ast.Name) and func.id in _READING_BUILTINS
                and hasattr(builtins, func.id))
    return False


def engine_uses(source):
    uses = o3.module_uses(source)
    return None if uses is None else tuple(set(u) for u in uses)


# ---------------------------------------------------------------- the table

AT_LEAST_3_12 = sys.version_info >= (3, 12)
SOURCES = [
    ("nested functions and classes",
     "T = {}\nclass A:\n    X = T\n    class B:\n        def m(self):\n            def g():\n                return T\n"
     "            return g, self.cache.append, len(self.cache)\n    Y = [T for _ in T]\n"),
    ("comprehensions of every kind",
     "def f(k):\n    a = [x for x in T if x in S]\n    b = {x for y in U for x in y}\n"
     "    c = {k: v for k, v in D.items() if not k}\n    d = (x async for x in G)\n    return [T[k] for _ in T]\n"
     "M = [x.y for x in L if W]\n"),
    ("global and nonlocal", "T = 1\ndef f():\n    global T, U\n    T = 2\n    def g():\n        nonlocal V\n"
     "        V = 3\n    return U\n"),
    ("walrus", "if (n := len(T)) > 1:\n    pass\ndef f():\n    return [y := T.get(1), y]\n"),
    ("match", "match CMD:\n    case [Point(x=0, y=Y.v), *rest]:\n        pass\n    case {'k': V.w, **more} if G:\n"
     "        pass\n    case Color.RED | len:\n        pass\n    case str() as s:\n        S.add(s)\n"
     "    case -1 | 1+2j | None | 'a':\n        pass\n"),
    ("a capture binds no builtin", "def f(x):\n    match x:\n        case len:\n            return len(T)\n"),
    ("decorators and defaults", "@D.register(K)\n@deco\ndef f(a=T, *args: A, b=len(U), **kw: W) -> R:\n    pass\n"
     "@cdeco(T)\nclass C(Base, metaclass=M, flag=F):\n    pass\n"),
    ("lambda defaults", "f = lambda a=T, *, b=U.get(1): (a, V)\ng = lambda: W\n"),
    ("f-strings", "def f(x):\n    return f'{T!r:>{W}} {x.attr} {U=}' f'{len(V)}' 'plain'\nA = f'{X[1]} {Y.get(2)}'\n"),
    ("star-imports and aliases", "from os import *\nimport a.b.c\nimport x.y as len\nfrom . import m as sorted\n"
     "def f():\n    return len(T), sorted(U), list(V)\n"),
    ("del", "del T[1], U\ndef f():\n    del V.attr, W[0]\n    del (X, [Y])\n"),
    ("augmented assignment", "T += 1\nU[0] += 1\nV.attr += 1\ndef f():\n    W.items -= {1}\n    X.y.z *= 2\n"),
    ("assignments and targets", "a, *b = T\n(c, d), e.f = U\ng: int\nh.i: int = V\nj[k]: int = W\n"
     "for m.n, o[p] in X:\n    pass\nwith Y as (q, r.s), Z:\n    pass\n"),
    ("calls and builtins", "def f(k):\n    return len(T), sorted(U, key=K), list(*V), dict(**W), iter(X.y),"
     " isinstance(Y, int), min(Z)(k), repr(A.b.c)\n"),
    ("a builtin the module binds", "def f():\n    return len(T), sorted(S.x)\ndef len(x):\n    pass\nsorted = 1\n"),
    ("a builtin bound as a parameter", "def f(len):\n    return len(T)\ndef g():\n    return zip(U)\n"
     "def h(*zip):\n    pass\n"),
    ("reading methods", "def f(k):\n    return T.get(k), U.keys, V.pop(k), W.items(), X.copy().clear(), "
     "Y.__contains__(k), (Z.get)(k)\n"),
    ("tests and operators", "def f(k):\n    if T and U:\n        pass\n    while not V:\n        pass\n"
     "    assert W, X\n    return (A if B else C), -D, E + F, k in G, k not in H, I in k, k is J, k in K in L\n"),
    ("subscripts", "def f(k):\n    return T[k], T[U], V[1:W:X], Y[k][k]\nZ[1] = 2\n"),
    ("try and raise", "try:\n    pass\nexcept (E, F) as len:\n    raise G from H\nelse:\n    I.x()\n"
     "finally:\n    J\ndef f():\n    return len(T)\n"),
    ("async", "async def f():\n    async with A as b:\n        pass\n    async for c in D:\n        await E\n"
     "    yield F\n"),
    ("yield from", "def f():\n    yield from T\n    x = yield U\n"),
    ("return and calls of names", "def f():\n    return T\ndef g():\n    U()\n    V.w()\n"),
    ("starred and sets", "a = [*T, *U.v]\nb = {*V}\nc = {**W, 'k': X}\nprint(*Y, **Z)\n"),
    ("class attributes", "class C:\n    items = []\n    def add(self, x):\n        self.items.append(x)\n"
     "    def has(self, x):\n        return x in self.items\n"),
    ("slices and conditional tests", "x = T[U:]\ny = [v for v in W if X]\nz = A if not B else C\n"),
    ("a decorated async function", "@T\nasync def f(x=U):\n    return V\n"),
    ("identifiers normalised", "ﬁle = 1\ndef f():\n    return ﬁle, ℌ.x\n"),
    ("a coding declaration", b"# -*- coding: latin-1 -*-\nS = '\xe9'\ndef f():\n    return S\n"),
    ("a byte-order mark", b"\xef\xbb\xbfT = {}\ndef f():\n    T[1] = 2\n"),
    ("an invalid escape", "import re\nP = re.compile('\\d+')\ndef f(x):\n    return P.match(x), C.add(x)\n"),
    ("an invalid escape in bytes", b"P = b'\\q'\ndef f():\n    return P\n"),
    ("a syntax error", "def f(:\n"),
    ("an unclosed bracket", "x = (1,\n"),
    ("a bad indentation", "def f():\nreturn 1\n"),
    ("a null byte", "x = 1\0\n"),
    ("undecodable bytes", b"x = '\xff'\n"),
    ("a lone surrogate in a str", "x = 1\ud800\n"),
    ("an empty source", ""),
    ("a type alias", "type X = int\n"),
    ("type parameters", "def f[T: Bound, *Ts, **P](x: T) -> Ret[Ts]:\n    return x\nclass C[K: (A, B)](Base[K]):\n"
     "    pass\ntype Alias[V] = list[V] | W\n"),
    ("a type parameter's default", "def f[T = D]():\n    pass\n"),
    ("except star", "try:\n    pass\nexcept* ValueError as e:\n    E.add(e)\n"),
    ("parenthesised context managers", "with (A as a, B.c as d.e):\n    pass\n"),
    ("nested f-string quotes", "x = f'{T[\"k\"]}'\n"),
    ("a long chain of operators", "x = " + " + ".join(["a"] * 1500) + "\n"),
    ("a long chain of attributes", "x = a" + ".b" * 1500 + "\n"),
    ("deep brackets", "x = " + "(" * 150 + "T" + ")" * 150 + "\n"),
    ("an old print statement", "print 'x'\n"),
    ("async comprehension at module level", "x = [y async for y in T]\n"),
    ("await outside a function", "await T\n"),
    ("return outside a function", "return T\n"),
    ("a keyword as an attribute", "x.match, x.case, x.type = 1, 2, 3\n"),
]


@pytest.mark.parametrize("source", [s for _, s in SOURCES], ids=[name for name, _ in SOURCES])
def test_the_engine_reads_the_uses_the_interpreter_s_tree_gives(source):
    assert engine_uses(source) == reference_uses(source)


def test_the_uses_of_a_file_are_read_without_a_warning_of_the_interpreter():
    # An invalid escape makes the interpreter's compiler warn (3.12 on); the
    # program's warning filters (here: errors) see nothing of the reading.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        uses = o3.module_uses(b"P = '\\d'\ndef f():\n    C.items.append(P)\n")
    assert uses == ({"C", "P"}, {"P"}, {"items"}, set())


def test_a_source_of_another_type_is_refused():
    with pytest.raises(TypeError, match="source"):
        o3.module_uses(1)


# ---------------------------------------------------------------- whole trees, outside CI

def _tree_files():
    roots = os.environ.get("QUON_USES_TREES")
    if not roots:
        return []
    return sorted(str(p) for root in roots.split(os.pathsep) for p in pathlib.Path(root).rglob("*.py") if p.is_file())


@pytest.mark.skipif(not os.environ.get("QUON_USES_TREES"), reason="QUON_USES_TREES is not set")
def test_trees_every_file_reads_the_same_uses():
    files = _tree_files()
    differ, unparsed = [], 0
    for path in files:
        source = pathlib.Path(path).read_bytes()
        expected = reference_uses(source)
        unparsed += expected is None
        if engine_uses(source) != expected:
            differ.append(path)
    print(f"\n{len(files)} files, {unparsed} not parsed by the interpreter, {len(differ)} differ")
    assert differ == []
