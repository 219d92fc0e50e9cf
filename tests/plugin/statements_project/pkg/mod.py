import sys

LIMIT = 10


def limit():
    return LIMIT


def _configure():
    global LIMIT
    LIMIT = 11


def scaled(n):
    total = n * LIMIT
    return total
