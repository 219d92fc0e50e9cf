"""Start-up hook for Python processes that a test of a quon run starts.

The package installs ``quon-subprocess.pth`` beside itself in site-packages.
Its one line imports this module only when the run's environment is present
(``QUON_MASTER_ADDR``, set by the session for processes that tests start) and
the process is not already booted; for any other Python process it costs one
dictionary lookup. ``boot`` then replaces the process by the same command run
through ``python -m quon.run``, so the program runs under the sensor and its
coverage reaches the master, without the test changing its command line.
``python -c`` and interactive interpreters are left alone.
"""
import os
import sys

from quon.run import BOOT_VAR

# Interpreter options that take a value as the next argument.
_OPTS_WITH_VALUE = {"-W", "-X", "-Q"}


def split_command(argv):
    """(interpreter options, target arguments) of an interpreter command line
    (``sys.orig_argv``), where the target arguments start with the script or
    with "-m" and the module; None when there is no script or module."""
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg == "-m":
            return (argv[1:i], argv[i:]) if i + 1 < len(argv) else None
        if arg in ("-c", "-", "--"):
            return None
        if arg in _OPTS_WITH_VALUE:
            i += 2
            continue
        if arg.startswith("-m") and len(arg) > 2:
            return argv[1:i], ["-m", arg[2:]] + argv[i + 1:]
        if arg.startswith("-"):
            if "c" in arg[1:] and not arg.startswith("--"):
                return None
            i += 1
            continue
        return argv[1:i], argv[i:]
    return None


def boot():
    if sys.version_info >= (3, 13):
        return  # no probes: the child is left as it is
    parts = split_command(list(getattr(sys, "orig_argv", [])))
    if parts is None:
        return
    opts, target = parts
    if target[:2] == ["-m", "quon.run"]:
        return
    env = dict(os.environ)
    env[BOOT_VAR] = "1"
    os.execve(sys.executable, [sys.executable] + opts + ["-m", "quon.run"] + target, env)
