"""Unique names kept in a registry of the standard library (linecache's
cache), as code generators do for the source of the functions they make."""
import linecache


def unique(base):
    n, name = 0, base
    while name in linecache.cache:
        n += 1
        name = "%s-%d" % (base, n)
    linecache.cache[name] = (0, None, [], name)
    return name


def make(kind):
    return unique("<C>" if kind == 1 else "<D>")


def decorate(cls):
    cls.tag = unique("<C>")
    return cls
