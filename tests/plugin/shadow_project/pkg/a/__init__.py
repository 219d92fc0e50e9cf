# No __all__: a star import of this package exports its submodule `conn` too.
from . import conn  # noqa: F401


def f():
    return conn.name()
