"""A module that tests reach only through importlib."""
VALUE = [1, 2]
LIMIT = 10


def compute(x):
    return x * 2


class Thing:
    pass


_cache = None


def lazy():
    global _cache
    if _cache is None:
        _cache = {"ready": True}
    return _cache
