"""Class kinds whose construction the class hooks must leave unchanged."""
import abc
import dataclasses
import enum
import sys
import unittest

import attrs


class Plain:
    pass


class OwnInit:
    def __init__(self, x, y=2):
        self.total = x + y


class Labelled(OwnInit):
    """No constructor of its own: its base's makes it."""


class Sized(Plain):
    """A constructor of its own over a class that has none."""

    def __init__(self, size):
        self.size = size


class OwnNew:
    def __new__(cls, value):
        obj = super().__new__(cls)
        obj.value = value * 2
        return obj


def _foreign_new(cls, *args):
    return object.__new__(cls)


def _foreign_init(self, value):
    self.value = value


_foreign_new.__module__ = _foreign_init.__module__ = "elsewhere"


class ForeignCtors:
    """Constructors of another module: cannot be hooked, stays as it is."""
    __new__ = _foreign_new
    __init__ = _foreign_init


@dataclasses.dataclass
class Point:
    x: int
    y: int = 0


RECORDED = set()


def record_init(cls):
    """Records the constructor a decorator below it made, as frameworks
    record their own code to hide its frames."""
    RECORDED.add(cls.__init__.__code__)
    return cls


@record_init
@dataclasses.dataclass
class Recorded:
    x: int

    def __post_init__(self):
        self.seen_by_decorator = sys._getframe(1).f_code in RECORDED


@dataclasses.dataclass(frozen=True)
class Frozen:
    name: str


@attrs.define
class AttrsPoint:
    x: int
    y: int = 5


class Color(enum.Enum):
    RED = 1
    GREEN = 2


class Shape(enum.Enum):
    """Its namespace refuses a name bound twice."""
    ROUND = 1

    class Meta:
        label = "shapes"

    def label(self):
        meta = type(self).Meta
        return (meta if isinstance(meta, type) else meta.value).label


class Base(abc.ABC):
    @abc.abstractmethod
    def area(self):
        ...


class Square(Base):
    def __init__(self, side):
        self.side = side

    def area(self):
        return self.side * self.side


class CaseLike(unittest.TestCase):
    def test_nothing(self):
        pass


class Meta(type):
    def __call__(cls, *args, **kwargs):
        obj = super().__call__(*args, **kwargs)
        obj.made_by_meta = True
        return obj


class WithMeta(metaclass=Meta):
    pass


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self, a):
        self.a = a
        self.b = a + 1


class Registering:
    registered = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Registering.registered.append(cls.__name__)


class Child(Registering):
    pass


class TestShared:
    """Test methods that test modules inherit (pytest collects it there)."""

    def test_shared(self):
        pass


class Error(Exception):
    pass


class Number(int):
    pass


class Outer:
    class Inner:
        pass


def make_local():
    class Local:
        pass
    return Local


if True:
    class InIf:
        pass


class Described:
    """A plain mixin: the class it is mixed into makes the objects."""

    def describe(self):
        return "<%s>" % self


class Code(Described, int):
    pass


class CachingCall:
    """A metaclass mixin: the classes of a metaclass deriving from it and
    from `type` keep their instances by arguments."""

    made = {}

    def __call__(cls, *args):
        key = (cls.__name__, args)
        if key not in CachingCall.made:
            CachingCall.made[key] = super().__call__(*args)
        return CachingCall.made[key]


class CachingMeta(CachingCall, type):
    pass


# A metaclass made at run time from the mixin.
RuntimeMeta = type("RuntimeMeta", (CachingCall, type), {})


class Cached(metaclass=CachingMeta):
    def __init__(self, x):
        self.x = x


class RuntimeCached(metaclass=RuntimeMeta):
    def __init__(self, x):
        self.x = x
