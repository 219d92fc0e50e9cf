"""A small application with its own tests: registries of handlers and
classes of several kinds. Its tests give the same results plain and
instrumented (one of them fails on purpose)."""
import copy
import dataclasses
import enum
import json
import pickle
from collections import OrderedDict, defaultdict


class Shape:
    registry = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Shape.registry[cls.__name__.lower()] = cls

    def area(self):
        raise NotImplementedError


class Square(Shape):
    def __init__(self, side):
        self.side = side

    def area(self):
        return self.side ** 2


class Circle(Shape):
    __slots__ = ("r",)

    def __init__(self, r):
        self.r = r

    def area(self):
        return round(3.14159 * self.r ** 2, 2)


@dataclasses.dataclass(order=True)
class Order:
    qty: int
    name: str = "x"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


def double(x):
    return x * 2


def negate(x):
    return -x


def stringify(x):
    return str(x)


OPS = {
    double: "double",
    negate: "negate",
    stringify: "stringify",
}
BY_NAME = OrderedDict({
    double.__name__: [double],
    negate.__name__: [negate],
    stringify.__name__: [stringify],
})
GROUPS = defaultdict(list, {
    Level.LOW: [double],
    Level.HIGH: [negate],
    None: [stringify],
})


def apply(name, value):
    (fn,) = BY_NAME[name]
    return fn(value)


def test_registry_dispatch():
    assert apply("double", 4) == 8 and apply("negate", 3) == -3


def test_registry_views():
    assert sorted(OPS.values()) == ["double", "negate", "stringify"]
    assert list(BY_NAME) == ["double", "negate", "stringify"]
    assert "double" in BY_NAME and "triple" not in BY_NAME and BY_NAME.get("triple", 0) == 0
    assert GROUPS[Level.LOW] == [double] and GROUPS["missing"] == [] and len(GROUPS) == 4


def test_registry_serialisation():
    assert json.dumps(list(BY_NAME.keys())) == '["double", "negate", "stringify"]'
    assert pickle.loads(pickle.dumps(BY_NAME)) == BY_NAME
    assert copy.deepcopy(OPS) == OPS and type(copy.deepcopy(OPS)) is dict
    assert isinstance(BY_NAME, OrderedDict) and BY_NAME.__class__ is OrderedDict
    assert repr(BY_NAME).startswith("OrderedDict(")


def test_classes():
    assert Shape.registry == {"square": Square, "circle": Circle}
    assert Square(3).area() == 9 and Circle(1).area() == 3.14
    assert sorted([Order(3), Order(1, "a")])[0] == Order(1, "a")
    assert Level(2) is Level.HIGH and Level.LOW < Level.HIGH
    assert pickle.loads(pickle.dumps(Order(2))) == Order(2)
    assert type(Square(1)) is Square and isinstance(Circle(2), Shape)


def test_errors():
    try:
        Shape().area()
    except NotImplementedError:
        pass
    else:
        raise AssertionError("area of a plain shape")
    try:
        BY_NAME["nope"]
    except KeyError as e:
        assert e.args == ("nope",)


def test_fails_on_purpose():
    assert apply("double", 2) == 5, "2 doubled is not 5"
