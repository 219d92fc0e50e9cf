import builtins
import inspect
import logging
import os
import pathlib
import subprocess
import sys

from lib import handlers


def _names(objects):
    return [type(o).__module__ + "." + type(o).__qualname__ for o in objects]


def _c_environ():
    """The names of the process's environment as C code, and a child that
    inherits it, see it (``os.environ`` is a copy made at start-up)."""
    import ctypes

    environ = ctypes.POINTER(ctypes.c_char_p).in_dll(ctypes.CDLL(None), "environ")
    names = []
    while environ[len(names)]:
        names.append(environ[len(names)].split(b"=", 1)[0].decode())
    return sorted(names)


def test_interpreter_state():
    # What the program sees of the import system and of logging, for the
    # runs to compare.
    state = ["meta_path: %s" % _names(sys.meta_path), "__import__: %r" % builtins.__import__,
             "root handlers: %s" % _names(logging.getLogger().handlers),
             "Popen.__init__: %s" % pathlib.Path(subprocess.Popen.__init__.__code__.co_filename).name]
    # What a Python child finds in its environment and imports at start-up
    # (the console capture's descriptor, which every process of a run
    # inherits, aside).
    child = subprocess.run([sys.executable, "-c", "import os, sys; print(sorted(k for k in os.environ if 'QUON' in k "
                            "and 'CONSOLE_FD' not in k), sorted(m for m in sys.modules if m.startswith('quon')))"],
                           capture_output=True, text=True, check=True)
    state.append("child: %s" % child.stdout.strip())
    # What the program sees of a project module with a registry and classes,
    # of its own environment and of the builtins.
    made = [handler() for handler in handlers.HANDLERS]
    classes = (handlers.Shape, handlers.Square, handlers.Marker)
    state += ["module names: %s" % sorted(vars(handlers)),
              "registry: %s %s" % (type(handlers.HANDLERS).__name__, [type(m).__name__ for m in made]),
              "signatures: %s" % [str(inspect.signature(c)) for c in classes],
              "constructors: %s" % [(c.__new__ is object.__new__, "__new__" in vars(c), sorted(vars(c)))
                                    for c in classes],
              "environ: %s %s" % (sorted(os.environ), _c_environ()),
              "builtins: %s" % sorted(n for n in dir(builtins) if "quon" in n.lower())]
    (pathlib.Path(__file__).parents[1] / "interp_state.txt").write_text("\n".join(state) + "\n")
