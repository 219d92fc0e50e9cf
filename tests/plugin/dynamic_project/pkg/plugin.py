"""Reached only through importlib.import_module."""
VALUE = 42
LIMIT = 10


def scale(x):
    return x * 2
