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

from collections.abc import Set as AbstractSet

from quon.sensor import o3

__all__ = ["ModuleUses"]


class ModuleUses:
    """The uses of the global names in one module's source."""

    def __init__(self, source: str | bytes | None) -> None:
        # None: the source is unknown, any name may be changed.
        self._in_functions: AbstractSet[str] | None = None  # names a function body uses otherwise than to read
        self._at_module_level: AbstractSet[str] | None = None  # the same for code that runs at import
        # Attribute names the code uses otherwise than to read the object
        # they name (``cls.items.append(x)``), anywhere in the module.
        self._attributes: AbstractSet[str] | None = None
        # The names a function declares global (``global flag``).
        self._declared_global: AbstractSet[str] | None = None
        if source is None:
            return
        # Read by the engine's parser, by the grammar of this interpreter:
        # no syntax tree of the interpreter's is made (nor its warnings).
        uses = o3.module_uses(source)
        if uses is not None:
            self._in_functions, self._at_module_level, self._attributes, self._declared_global = uses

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

    def changed_attributes(self) -> AbstractSet[str] | None:
        """The attribute names the module's code uses otherwise than to
        read the object they hold (``cls.items.append(x)``, ``return
        self.seen``, ``Registry.names |= more``); None when the source is
        unknown (any attribute may be changed). Binding an attribute
        (``cls.items = []``) is no use of the object it held."""
        return self._attributes

