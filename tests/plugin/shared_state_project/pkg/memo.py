"""A decorator keeping what a function returned, in a table of its own, and
functools' cache on a static method."""
import functools


def memoize(func):
    cache = {}

    def wrapper(*args):
        if args not in cache:
            cache[args] = func(*args)
        return cache[args]

    return wrapper


@memoize
def double(n):
    return n * 2


class Scale:
    @staticmethod
    @memoize
    def triple(n):
        return n * 3



class Rates:
    @staticmethod
    @functools.lru_cache(maxsize=None)
    def rate(n):
        return n + 1
