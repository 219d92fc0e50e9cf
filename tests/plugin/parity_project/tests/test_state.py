import builtins
import logging
import pathlib
import sys


def _names(objects):
    return [type(o).__module__ + "." + type(o).__qualname__ for o in objects]


def test_interpreter_state():
    # What the program sees of the import system and of logging, for the
    # runs to compare.
    state = ["meta_path: %s" % _names(sys.meta_path), "__import__: %r" % builtins.__import__,
             "root handlers: %s" % _names(logging.getLogger().handlers)]
    (pathlib.Path(__file__).parents[1] / "interp_state.txt").write_text("\n".join(state) + "\n")
