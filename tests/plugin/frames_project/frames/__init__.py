"""Code that frameworks compare by identity: a decorator records the code of
what it decorates (to hide its own frames from tracebacks, as template
engines do) and a frame later asks whether it runs such code."""
import dataclasses
import sys

INTERNAL = set()


def internal(f):
    INTERNAL.add(f.__code__)
    return f


def caller_is_internal():
    return sys._getframe(1).f_code in INTERNAL


class Context:
    @internal
    def __init__(self):
        self.ok = caller_is_internal()

    @internal
    def call(self):
        return caller_is_internal()


class Factory:
    @internal
    def __new__(cls):
        made = super().__new__(cls)
        made.ok = caller_is_internal()
        return made


def internal_init(cls):
    """Records the constructor that a class decorator below this one made."""
    INTERNAL.add(cls.__init__.__code__)
    return cls


@internal_init
@dataclasses.dataclass
class Point:
    x: int
    y: int = 0

    def __post_init__(self):
        # The frame below is the generated __init__.
        self.ok = sys._getframe(1).f_code in INTERNAL


def outer():
    @internal
    def inner():
        return caller_is_internal()

    return inner()


def make_local():
    class Local:
        @internal
        def run(self):
            return caller_is_internal()

        def total(self, n):
            return add(n, n) + 1

    return Local


def add(a, b):
    total = a + b
    return total
