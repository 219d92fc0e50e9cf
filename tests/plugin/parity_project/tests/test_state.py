import builtins
import logging
import pathlib
import subprocess
import sys


def _names(objects):
    return [type(o).__module__ + "." + type(o).__qualname__ for o in objects]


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
    (pathlib.Path(__file__).parents[1] / "interp_state.txt").write_text("\n".join(state) + "\n")
