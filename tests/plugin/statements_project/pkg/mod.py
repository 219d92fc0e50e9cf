import sys

LIMIT = 10


def limit():
    return LIMIT


def _configure():
    global LIMIT
    LIMIT = 11


def _setup(value=None):
    global LIMIT
    if value is not None:
        LIMIT = value


_setup()


def scaled(n):
    total = n * LIMIT
    return total
