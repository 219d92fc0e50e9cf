"""Start-up hook for Python processes that a test of a quon run starts.

The package installs ``quon-subprocess.pth`` beside itself in site-packages.
Its one line imports this module only when the run's environment is present
(``QUON_MASTER_ADDR``, set by the session for processes that tests start) and
``QUON_APP_BOOT`` is unset (set, it makes the hook stand aside); for any
other Python process it costs one dictionary lookup. ``boot`` then installs the sensor in this process
(``quon.run.follow_in_process``) before the interpreter runs the program (a
script, ``-m MODULE``, ``-c COMMAND``, or a program read from standard
input): the interpreter runs it itself, with nothing of ours below its frames
and its own ``sys.orig_argv``, and its coverage reaches the master, without
the test changing its command line. The program's own code (the script, the
module run as ``__main__``) runs without probes and counts as used as a
whole; the project modules it imports run under the sensor.

What cannot be followed (an interactive interpreter, ``-i``, ``-x``, an
interpreter without probes, a program where the sensor cannot start) runs as
it is, and the process that started it is told (``note_unfollowed``): its
use of the project is unknown, so the test that started it runs on every run.
"""
from __future__ import annotations

import os
import sys

from quon.run import NOTES_VAR, note_unfollowed

# Names for the type checker only (which takes any TYPE_CHECKING as true):
# typing is not imported into a program that the sensor follows.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Interpreter options that take a value: as the rest of their argument
# ("-Wignore") or as the next one ("-W ignore").
_OPTS_WITH_VALUE = set("WXQ")
_LONG_OPTS_WITH_VALUE = {"--check-hash-based-pycs"}
# Options after which the interpreter runs no program.
_NO_PROGRAM = set("hV")
_NO_PROGRAM_LONG = {"--help", "--version", "--help-env", "--help-xoptions", "--help-all"}

FOLLOW, UNFOLLOWED, NOTHING = "follow", "unfollowed", "nothing"


def split_command(argv: list[str]) -> tuple[Any, ...]:
    """What an interpreter command line (``sys.orig_argv``) runs:

    - (FOLLOW, options, target): the interpreter options and the target
      arguments, which start with the script, with "-m" and the module, with
      "-c" and the command, or with "-" (a program read from standard
      input; "--stdin" when no argument named it, where ``sys.argv`` is
      ``['']``);
    - (UNFOLLOWED, reason): a program the sensor cannot run;
    - (NOTHING, None): the interpreter runs no program (``--version``).
    """
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            # The script follows; "--" itself goes before "-m quon.run" no more.
            return FOLLOW, argv[1:i], argv[i + 1:] or ["--stdin"]
        if arg == "-":
            return FOLLOW, argv[1:i], argv[i:]
        if arg.startswith("--"):
            if arg in _NO_PROGRAM_LONG:
                return NOTHING, None
            i += 2 if arg in _LONG_OPTS_WITH_VALUE else 1
            continue
        if not arg.startswith("-"):
            return FOLLOW, argv[1:i], argv[i:]
        # A cluster of short options: "-Bc", "-OOm", "-Wignore".
        for j in range(1, len(arg)):
            ch = arg[j]
            if ch in "cm":
                rest = arg[j + 1:]
                if rest:
                    value, tail = rest, argv[i + 1:]
                elif i + 1 < len(argv):
                    value, tail = argv[i + 1], argv[i + 2:]
                else:
                    return NOTHING, None  # the interpreter refuses the line
                opts = argv[1:i] + (["-" + arg[1:j]] if j > 1 else [])
                return FOLLOW, opts, ["-" + ch, value] + tail
            if ch in _NO_PROGRAM:
                return NOTHING, None
            if ch == "i":
                return UNFOLLOWED, "an interactive interpreter (-i)"
            if ch == "x":
                return UNFOLLOWED, "a script whose first line is skipped (-x)"
            if ch in _OPTS_WITH_VALUE:
                if j + 1 == len(arg):
                    i += 1  # the value is the next argument
                break
        i += 1
    if i < len(argv):
        return FOLLOW, argv[1:i], argv[i:]
    return FOLLOW, argv[1:], ["--stdin"]


def _interactive_stdin() -> bool:
    try:
        return os.isatty(0)
    except OSError:
        return False


# Whether this process ran the hook: site runs the import lines of a
# virtual environment's .pth files twice (once for the environment, once
# more as the site-packages of its prefix), and a second session would
# start, and end with errors on the program's standard error.
_booted = False


def boot() -> None:
    global _booted
    if _booted:
        return
    _booted = True
    if sys.version_info >= (3, 13):
        # No probes: nothing this process runs can be recorded.
        note_unfollowed("CPython %d.%d has no probes" % sys.version_info[:2])
        return
    kind, *parts = split_command(list(getattr(sys, "orig_argv", [])))
    if kind == NOTHING:
        return
    if kind == UNFOLLOWED:
        note_unfollowed(parts[0])
        return
    _, target = parts
    if target[:2] == ["-m", "quon.run"]:
        return
    if os.environ.get("PYTHONINSPECT"):
        note_unfollowed("an interactive interpreter (PYTHONINSPECT)")
        return
    if target[0] in ("-", "--stdin") and _interactive_stdin():
        note_unfollowed("an interactive interpreter")
        return
    import gc

    from quon.run import follow_in_process

    # The collector waits while the sensor sets up: its imports and the
    # session's objects would start several full collections of a heap that
    # holds nothing of the program yet. What the set-up left for it is
    # collected with the program's own garbage.
    collecting = gc.isenabled()
    gc.disable()
    try:
        if target[0] == "-m":
            follow_in_process(target[1], is_module=True)
        else:
            follow_in_process({"-c": "-c", "-": "-", "--stdin": "-"}.get(target[0], target[0]))
    finally:
        if collecting:
            gc.enable()


__all__ = ["boot", "split_command", "NOTES_VAR"]
