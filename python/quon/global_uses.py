"""Which globals of a module its code only reads.

A list, set or dict that a module holds may be filled by any code that
names it: ``SEEN.add(x)``, ``REGISTRY[name] = cls``, or code that is handed
the object (``return _CACHE``, ``register(KINDS)``). ``ModuleUses`` tells,
from a module's source, the names that its code uses in no other way than
to look into the object: ``TABLE[key]``, ``key in TABLE``, iterating it,
testing it (``if TABLE``, ``not TABLE``), ``TABLE.get(key)`` and the other
methods that change nothing, or handing it to a builtin that only reads it
(``len(TABLE)``, ``sorted(TABLE)``). Any
other use, a use the reading cannot place, a name bound inside a function
(``global TABLE; TABLE = {}``), and a file that does not parse count as a
use that may change it.

The same reading tells the attribute names a module's code uses otherwise
than to read what they hold (``cls.items.append(x)``): a table a class
holds may be changed by any code that reaches the class.

Code at module level runs when the module is imported: ``reads_only`` is
told whether that happened before the tests whose state is judged (then
what it did is in the state they start from) or may happen in one of them.
"""
from __future__ import annotations

import ast
import builtins
from collections.abc import Callable, Set as AbstractSet
from typing import Any

__all__ = ["ModuleUses"]

# Methods of list, set and dict that change nothing and hand out contents
# only (which are immutable values or code where this is asked).
_READING_METHODS = frozenset({
    "get", "keys", "values", "items", "copy", "count", "index", "issubset", "issuperset", "isdisjoint", "union",
    "intersection", "difference", "symmetric_difference", "__contains__", "__getitem__", "__len__", "__iter__"})
# Builtins that read the object they are given and keep nothing of it that
# could change it.
_READING_BUILTINS = frozenset({
    "len", "sorted", "list", "tuple", "set", "frozenset", "dict", "min", "max", "sum", "any", "all", "enumerate",
    "reversed", "iter", "bool", "zip", "map", "filter", "isinstance", "str", "repr"})
_FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)
_NOTHING_BOUND: frozenset[str] = frozenset()
# The nodes (and values) below which no name is used or bound: the node
# classes without fields (contexts, operators) and constants.
_NO_NAMES = frozenset([ast.Constant, type(None), str, int] + [
    c for c in vars(ast).values() if isinstance(c, type) and issubclass(c, ast.AST) and not c._fields])


class ModuleUses:
    """The uses of the global names in one module's source."""

    def __init__(self, source: str | bytes | None) -> None:
        # None: the source is unknown, any name may be changed.
        self._in_functions: set[str] | None = None  # names a function body uses otherwise than to read
        self._at_module_level: set[str] | None = None  # the same for code that runs at import
        # Attribute names the code uses otherwise than to read the object
        # they name (``cls.items.append(x)``), anywhere in the module.
        self._attributes: set[str] | None = None
        # The names a function declares global (``global flag``).
        self._declared_global: set[str] | None = None
        if source is None:
            return
        try:
            tree = ast.parse(source)
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            return
        self._declared_global = {n for node in ast.walk(tree) if isinstance(node, ast.Global) for n in node.names}
        try:
            self._in_functions, self._at_module_level, self._attributes = _changing_uses(tree)
        except RecursionError:
            self._in_functions = self._at_module_level = self._attributes = None

    def reads_only(self, name: str, imported_before: bool) -> bool:
        """Whether the module's code uses the global ``name`` only to read
        the object it holds; ``imported_before``: whether the module was
        imported before the tests whose state is judged, so that its
        module-level code does not run in them."""
        if self._in_functions is None or self._at_module_level is None:
            return False
        if name in self._in_functions:
            return False
        return imported_before or name not in self._at_module_level

    def bound_in_functions(self, name: str) -> bool:
        """Whether a function of the module declares ``name`` global (``global
        flag; flag = value``): a global holding a constant then holds
        what the last test that ran such a function left, and a test that
        failed before setting it back leaves it to the tests after it. True
        when the source is unknown."""
        return self._declared_global is None or name in self._declared_global

    def changed_attributes(self) -> set[str] | None:
        """The attribute names the module's code uses otherwise than to
        read the object they hold (``cls.items.append(x)``, ``return
        self.seen``, ``Registry.names |= more``); None when the source is
        unknown (any attribute may be changed). Binding an attribute
        (``cls.items = []``) is no use of the object it held."""
        return self._attributes


def _changing_uses(tree: ast.Module) -> tuple[set[str], set[str], set[str]]:
    """One walk of the tree: the uses that change, and every name the module
    binds anywhere (a builtin it rebinds is no builtin there, which only the
    whole walk tells: a use handed to one is judged after it)."""
    bound: set[str] = set()
    in_functions: set[str] = set()
    at_module_level: set[str] = set()
    attributes: set[str] = set()
    # (the set a use goes to, its name, the builtin it was handed to)
    handed: list[tuple[set[str], str, str]] = []
    # (node, parent, grandparent, inside a function body)
    todo: list[tuple[ast.AST, ast.AST | None, ast.AST | None, bool]] = [(tree, None, None, False)]
    while todo:
        node, parent, grand, inside = todo.pop()
        # The parser makes nodes of these exact classes: told by the type's
        # identity, where isinstance would look through the bases.
        t = type(node)
        if type(node) is ast.Name:
            if not isinstance(node.ctx, ast.Load):
                bound.add(node.id)
            _judge(node, node.id, in_functions if inside else at_module_level, parent, grand, handed, _reads)
        elif type(node) is ast.Attribute:
            _judge(node, node.attr, attributes, parent, grand, handed, _reads_attribute)
        elif type(node) is ast.FunctionDef or type(node) is ast.AsyncFunctionDef or type(node) is ast.ClassDef:
            bound.add(node.name)
        elif type(node) is ast.arg:
            bound.add(node.arg)
        elif type(node) is ast.alias:
            bound.add((node.asname or node.name).split(".")[0])
        elif type(node) is ast.Global or type(node) is ast.Nonlocal:
            bound.update(node.names)
        inner = inside or t in _FUNCTIONS
        # ast.iter_child_nodes, without a generator per node, and without
        # the nodes that hold no name (a load or store context, an operator,
        # a constant): most of a tree.
        for field in node._fields:
            child = getattr(node, field, None)
            if type(child) is list:
                for c in child:
                    if type(c) not in _NO_NAMES and isinstance(c, ast.AST):
                        todo.append((c, node, parent, inner))
            elif type(child) not in _NO_NAMES and isinstance(child, ast.AST):
                todo.append((child, node, parent, inner))
    for uses, name, builtin in handed:
        if builtin in bound:
            uses.add(name)
    return in_functions, at_module_level, attributes


def _judge(node: ast.Name | ast.Attribute, name: str, uses: set[str], parent: ast.AST | None, grand: ast.AST | None,
           handed: list[tuple[set[str], str, str]],
           reads: Callable[[Any, ast.AST | None, ast.AST | None, AbstractSet[str]], bool]) -> None:
    """Adds ``name`` to ``uses`` when this occurrence may change what it
    holds; one handed to a builtin that only reads it waits in ``handed``
    for the names the module binds."""
    if not reads(node, parent, grand, _NOTHING_BOUND):
        uses.add(name)
    elif isinstance(parent, ast.Call) and isinstance(parent.func, ast.Name) and parent.func.id in _READING_BUILTINS \
            and any(a is node for a in parent.args):
        handed.append((uses, name, parent.func.id))


def _reads_attribute(node: ast.Attribute, parent: ast.AST | None, grand: ast.AST | None,
                     bound: AbstractSet[str]) -> bool:
    """Whether this occurrence of an attribute leaves the object it holds
    as it is: a read as of a name, a call of it (a method: a list, set or
    dict cannot be called), or binding it anew (what it held stays as it
    was; an augmented assignment changes it in place first)."""
    if isinstance(node.ctx, ast.Store):
        return not isinstance(parent, ast.AugAssign)
    if isinstance(node.ctx, ast.Load) and isinstance(parent, ast.Call) and parent.func is node:
        return True
    return _reads(node, parent, grand, bound)


def _reads(node: ast.Name | ast.Attribute, parent: ast.AST | None, grand: ast.AST | None,
           bound: AbstractSet[str]) -> bool:
    """Whether this occurrence of a name only reads the object it holds."""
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
                and func.id not in bound and hasattr(builtins, func.id))
    return False
