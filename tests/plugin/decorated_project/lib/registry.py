"""A table of algorithms that a class decorator fills when each is defined,
and a table that a decorator fills with what the function returns."""
ALGORITHMS = {}
TABLE = {}


class algorithm:
    def __init__(self, fn):
        self.fn = fn
        self.name = fn.__name__
        self.doc = fn.__doc__
        ALGORITHMS[self.name] = self

    def __call__(self, *args, **kwargs):
        return self.fn(*args, **kwargs)


def tabulated(fn):
    TABLE[fn.__name__] = fn(10)
    return fn


def names():
    return sorted(ALGORITHMS)
