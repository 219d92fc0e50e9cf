"""Registries of every dict kind the sensor proxies."""
from collections import OrderedDict, defaultdict


def handler_a():
    return "a"


def handler_b():
    return "b"


def handler_c():
    return "c"


class Registry(dict):
    created = 0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        Registry.created += 1
        self.label = "reg"


class Counting(dict):
    """Reads through its own lookup."""
    reads = 0

    def __getitem__(self, key):
        Counting.reads += 1
        return super().__getitem__(key)

    def get(self, key, default=None):
        return self[key] if key in self else default


class Sealed(dict):
    """Refuses subclasses: cannot be proxied."""

    def __init_subclass__(cls, **kwargs):
        raise TypeError("Sealed cannot be subclassed")


SHARED = {}


def make(prefix, d):
    return {prefix + k.__name__: v for k, v in d.items()}


def keep(d):
    out = dict(d)
    SHARED["kept"] = out
    return out


PLAIN = {
    handler_a: [1],
    handler_b: [2],
    handler_c: [3],
}
ORDERED = OrderedDict({
    handler_a: (1,),
    handler_b: (2,),
    handler_c: (3,),
})
DEFAULTS = defaultdict(list, {
    handler_a: [1],
    handler_b: [2],
    handler_c: [3],
})
SUBCLASS = Registry({
    handler_a: [1],
    handler_b: [2],
    handler_c: [3],
})
COUNTED = Counting({
    handler_a: [1],
    handler_b: [2],
    handler_c: [3],
})
SEALED = Sealed({
    handler_a: [1],
    handler_b: [2],
    handler_c: [3],
})
NESTED = {
    handler_a: {
        handler_b: [21],
        handler_c: [22],
        handler_a: [23],
    },
    handler_b: [2],
    handler_c: [3],
}
MADE = make("x_", {
    handler_a: [1],
    handler_b: [2],
    handler_c: [3],
})
KEPT = keep({
    handler_a: [1],
    handler_b: [2],
    handler_c: [3],
})
