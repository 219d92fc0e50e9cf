"""Run a Python program as an app process of a quon run.

    python -m quon.run SCRIPT [ARGS...]
    python -m quon.run -m MODULE [ARGS...]
    python -m quon.run -c COMMAND [ARGS...]
    python -m quon.run - [ARGS...]          (the program read from standard input)

A process started by a test (with the run's environment, which the test's
``subprocess.Popen`` receives from the session) joins the run as an app
client of the master: its project modules load under the sensor, and when the
program ends its coverage goes to the master under the test that started it,
so a change in the program's code re-runs that test. The ``.pth`` hook
installed with the package (``quon.boot``) starts a Python child this way
without the test changing its command line: it installs the sensor in the
starting process (``follow_in_process``) and the interpreter runs the program
itself, with nothing of ours below its frames and its own ``sys.orig_argv``;
the program's own code (a script, the module run as ``__main__``) runs
without probes and counts as used as a whole (any change of it reaches the
test), and the session closes when the interpreter exits. A child whose
session opened and never closed (``os._exit``, a signal, a crash) sent no
coverage: the test that started it runs on every run (``SessionNotes``).

The sensor never changes what the program does: when the app session cannot
start (no master, a script outside the project) the program runs plainly,
and the process that started it is told so (``note_unfollowed``): what the
program used of the project is then unknown, so the test that started it is
selected on every run. The program sees what it would see plainly: its
``sys.argv`` (``['-c', ...]`` for a command, ``['-', ...]`` for standard
input), a fresh ``__main__``, ``sys.path[0]`` as the interpreter sets it, its
standard input, and its own frames in the traceback of an error that ends it,
with the interpreter's exit status.
"""
from __future__ import annotations

import builtins
import importlib.machinery
import importlib.util
import os
import runpy
import sys
import types

# Names for the type checker only (which takes any TYPE_CHECKING as true):
# typing is not imported into a program that the sensor follows.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any

    from quon.sensor.o3 import AppSessionO3, TestSessionO3

BOOT_VAR = "QUON_APP_BOOT"
# The file through which a Python process of the run that the sensor does not
# follow tells the process that started it (one line per such process, the
# reason). Only the session makes it; a process appends to it.
NOTES_VAR = "QUON_CHILD_NOTES"


# The lines a followed Python child writes into the notes file of the process
# that started it: one when its session opens, one when the session has
# closed (its coverage sent), each with its process id. A reason never
# starts with a tab: a note is its words joined by single spaces.
SESSION_OPENED, SESSION_CLOSED = "\topened ", "\tclosed "
# Why the test that started a child whose session opened and did not close is
# selected on every run.
COVERAGE_MISSING = ("its coverage did not arrive: it ended without closing its session (os._exit, a signal, a crash) "
                    "or still ran when its starter ended")


def note_unfollowed(reason: object, path: str | None = None) -> None:
    """Tells the process that started this one (that made the notes file at
    ``path``, by default the one the environment names) that the sensor does
    not follow it, when that process asked to be told."""
    _append_note(path or os.environ.get(NOTES_VAR), " ".join(str(reason).split()))


def _append_note(path: str | None, text: str) -> None:
    if not path:
        return
    line = (text + "\n").encode("utf-8", "replace")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    except OSError:
        return  # the session that made it has ended
    try:
        os.write(fd, line)
    except OSError:
        pass
    finally:
        os.close(fd)


class SessionNotes:
    """A followed child's own notes around its session, in the notes file of
    the process that started it (the one the environment named when the
    session opened): ``opened`` before the program runs, ``closed`` once the
    session has sent its coverage. A child that never writes the second
    (ended by ``os._exit``, a signal or a crash) makes its starter's test run
    on every run."""

    def __init__(self) -> None:
        self._path: str | None = None

    def opened(self) -> None:
        self._path = os.environ.get(NOTES_VAR)
        _append_note(self._path, "%s%d" % (SESSION_OPENED, os.getpid()))

    def closed(self) -> None:
        _append_note(self._path, "%s%d" % (SESSION_CLOSED, os.getpid()))
        self._path = None


SESSION_NOTES = SessionNotes()


# The prefix of a notes file, and of the directory of a run's notes files.
NOTES_PREFIX = "quon-children-"


class ChildNotes:
    """This process's notes file (made on first use, one per process: a
    forked worker makes its own): the environment entry that points a child
    at it, and the notes written since the last ``take``.

    A worker can end without closing its file (killed at the end of the run,
    a crash), and a followed child through ``os._exit``: their files go into
    the run's directory (``own_directory``, made by the process that forks
    them, or the directory of the starter's file in a followed child), which
    its owner removes when it exits."""

    def __init__(self) -> None:
        self._pid: int | None = None
        self._path: str | None = None
        self._offset = 0
        self._open: set[str] = set()  # children whose session opened and has not closed
        # Whether a process may have been told of the file since it was made:
        # a child handed ``env`` (``for_child``), or a process forked from
        # this one (``forking``). Until then nothing can have written there.
        self._told = False
        self._directory: str | None = None
        self._directory_owner: int | None = None

    def own_directory(self) -> None:
        """Makes the directory that the notes files of this process and of
        the processes it forks from now on go into; it is removed, with
        whatever is left in it, when this process exits through the
        interpreter (``drop_directory`` when it will not)."""
        import atexit
        import tempfile

        try:
            path = tempfile.mkdtemp(prefix=NOTES_PREFIX)
        except OSError:
            return  # each process's file is its own to remove, as without it
        self._directory, self._directory_owner = path, os.getpid()
        atexit.register(self.drop_directory)

    def drop_directory(self) -> None:
        """In the process that made the directory: removes it and what is in
        it. A child that still writes a note then finds no file, as when its
        starter has ended."""
        if self._directory is None or self._directory_owner != os.getpid():
            return
        import shutil

        shutil.rmtree(self._directory, ignore_errors=True)
        if self._path is not None and os.path.dirname(self._path) == self._directory:
            self._pid = self._path = None
        self._directory = self._directory_owner = None

    def _directory_for_file(self) -> str | None:
        if self._directory is not None:
            return self._directory
        # A followed child's own file goes beside the file of the process
        # that started it, in that run's directory.
        starter = os.environ.get(NOTES_VAR)
        if starter:
            parent = os.path.dirname(starter)
            if os.path.basename(parent).startswith(NOTES_PREFIX) and os.path.isdir(parent):
                return parent
        return None

    def env(self, for_child: bool = False) -> dict[str, str]:
        """The environment entry naming this process's file (made now when
        it has none); ``for_child``: the entry goes to a child, which may
        write there from now on."""
        if self._pid != os.getpid():
            import tempfile

            try:
                fd, path = tempfile.mkstemp(prefix=NOTES_PREFIX, dir=self._directory_for_file())
            except OSError:
                return {}
            os.close(fd)
            self._pid, self._path, self._offset = os.getpid(), path, 0
            self._open = set()
            self._told = False
        if self._path is None:
            return {}
        self._told = self._told or for_child
        return {NOTES_VAR: self._path}

    def forking(self) -> None:
        """Before this process forks (``os.register_at_fork``): the forked
        process may note in this process's file (``note_in_fork``)."""
        if self._pid == os.getpid():
            self._told = True

    def note_in_fork(self, reason: str) -> None:
        """In a process forked from this one: notes ``reason`` in the
        forking process's file."""
        if self._path is not None:
            note_unfollowed(reason, self._path)

    def take(self) -> list[str]:
        """The reasons noted since the last call (appended lines are read
        from where the last call stopped: nothing a child writes meanwhile is
        lost), and ``COVERAGE_MISSING`` when a followed child's session
        opened and had not closed by now: what it used of the project may
        never reach the master, and a later close is too late for the span
        that runs now. Each such child counts once."""
        if self._pid != os.getpid() or self._path is None or not self._told:
            # No process was told of the file: it is as it was made, empty
            # (the set of open sessions is emptied by every read).
            return []
        # Called after every test and fixture: a stat answers the common
        # case, nothing appended since the last call, without opening the
        # file (a line still being written leaves the size past the offset,
        # and is read again until it ends).
        try:
            if os.stat(self._path).st_size <= self._offset:
                return []
        except OSError:
            return []
        try:
            with open(self._path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except OSError:
            return []
        end = data.rfind(b"\n") + 1
        self._offset += end
        reasons = []
        for line in data[:end].splitlines():
            text = line.decode("utf-8", "replace")
            if text.startswith(SESSION_OPENED):
                self._open.add(text[len(SESSION_OPENED):])
            elif text.startswith(SESSION_CLOSED):
                self._open.discard(text[len(SESSION_CLOSED):])
            elif text:
                reasons.append(text)
        if self._open:
            reasons.append(COVERAGE_MISSING)
            self._open = set()
        return reasons

    def close(self) -> None:
        if self._pid == os.getpid() and self._path is not None:
            try:
                os.unlink(self._path)
            except OSError:
                pass
        self._pid = self._path = None


CHILD_NOTES = ChildNotes()


def record_unfollowed(session: TestSessionO3 | AppSessionO3) -> None:
    """Records into what runs now on ``session`` every child that noted it
    ran without the sensor since the last call."""
    for reason in dict.fromkeys(CHILD_NOTES.take()):
        try:
            session.mark_child_unfollowed(reason)
        except Exception:
            pass


def install_subprocess_env(session: TestSessionO3 | AppSessionO3) -> None:
    """Makes every ``subprocess.Popen`` of this process carry the run's
    environment (and keep its console descriptor), so that a Python child
    joins the run as an app process of the current test, or, when it cannot,
    notes so in this process's notes file (``record_unfollowed``).

    The call is otherwise the caller's own: arguments are bound to
    ``Popen``'s signature (so ``env`` or ``pass_fds`` given by position are
    extended, not doubled), and a caller's ``close_fds=False`` is kept, the
    descriptor being made inheritable for the call instead of passed through
    ``pass_fds`` (which would override it, with a RuntimeWarning)."""
    import functools
    import subprocess

    popen = subprocess.Popen
    if getattr(popen, "_quon_patched", False):
        return
    original_init = popen.__init__
    # Popen's signature, read at the first call that needs it: inspect (with
    # ast, dis and tokenize) is not imported into a program that never
    # starts a process.
    signature: list[Any] = []

    @functools.wraps(original_init)
    def __init__(self: subprocess.Popen[Any], *args: Any, **kwargs: Any) -> None:
        try:
            fds, env = session.get_subproc_init()
        except Exception:
            fds, env = [], {}
        if not fds and not env:
            return original_init(self, *args, **kwargs)
        # A Python child the sensor cannot follow says so there.
        env = dict(env, **CHILD_NOTES.env(for_child=True))
        if not signature:
            import inspect

            signature.append(inspect.signature(original_init))
        try:
            bound = signature[0].bind(self, *args, **kwargs)
        except TypeError:
            # Popen itself reports the caller's mistake.
            return original_init(self, *args, **kwargs)
        given = bound.arguments
        if env:
            base = given.get("env")
            merged = dict(os.environ if base is None else base)
            merged.update(env)
            given["env"] = merged
        if fds and given.get("close_fds", True):
            given["pass_fds"] = tuple(given.get("pass_fds", ())) + tuple(fds)
            fds = []
        inherit = []
        for fd in fds:
            try:
                if not os.get_inheritable(fd):
                    os.set_inheritable(fd, True)
                    inherit.append(fd)
            except OSError:
                pass
        try:
            original_init(*bound.args, **bound.kwargs)
        finally:
            for fd in inherit:
                os.set_inheritable(fd, False)

    popen.__init__ = __init__  # type: ignore[method-assign]
    popen._quon_patched = True  # type: ignore[attr-defined]


def _usage() -> int:
    print("usage: python -m quon.run SCRIPT [ARGS...] | -m MODULE [ARGS...]", file=sys.stderr)
    return 2


def _main_module(path: str, spec: importlib.machinery.ModuleSpec | None = None) -> types.ModuleType:
    module = types.ModuleType("__main__")
    module.__file__ = path
    module.__builtins__ = __builtins__  # type: ignore[attr-defined]
    module.__spec__ = spec
    module.__loader__ = spec.loader if spec is not None else None
    if spec is not None:
        module.__package__ = spec.parent
    sys.modules["__main__"] = module
    return module


def _module_spec(name: str) -> importlib.machinery.ModuleSpec:
    spec = importlib.util.find_spec(name)
    if spec is None:
        raise ImportError("No module named %s" % name)
    if spec.submodule_search_locations is not None:
        return _module_spec(name + ".__main__")
    return spec


def _note_fork() -> None:
    note_unfollowed("a process forked by a Python child")


def _bare_main_module() -> types.ModuleType:
    """``__main__`` as the interpreter makes it for a command or standard
    input: no file, no spec, the built-in importer as its loader."""
    module = types.ModuleType("__main__")
    module.__loader__ = importlib.machinery.BuiltinImporter
    module.__annotations__ = {}
    module.__builtins__ = builtins  # type: ignore[attr-defined]
    sys.modules["__main__"] = module
    return module


class _Fileless:
    """A command (``-c``) or a program read from standard input (``-``):
    its source, compiled under the name the interpreter gives it."""

    def __init__(self, mode: str, command: str = "") -> None:
        self.mode = mode
        self.command = command
        self.entrypoint = "-c" if mode == "command" else "-"

    def run(self, module: types.ModuleType, session: AppSessionO3 | None = None) -> None:
        source: str | bytes
        if self.mode == "command":
            source, filename = self.command, "<string>"
        else:
            source, filename = sys.stdin.buffer.read(), "<stdin>"
        code = compile(source, filename, "exec", dont_inherit=True)
        if self.mode == "stdin":
            # As the interpreter runs a file: named while it runs.
            module.__file__ = filename
            module.__cached__ = None  # type: ignore[attr-defined]
        try:
            exec(code, module.__dict__)
        finally:
            if self.mode == "stdin":
                module.__dict__.pop("__file__", None)
                module.__dict__.pop("__cached__", None)


def _run_plain(target: str, is_module: bool, fileless: _Fileless | None = None) -> None:
    if fileless is not None:
        fileless.run(_bare_main_module())
    elif is_module:
        runpy.run_module(target, run_name="__main__", alter_sys=True)
    else:
        runpy.run_path(target, run_name="__main__")


# The target, whether it names a module, its command or standard input, and
# the program's arguments.
Parsed = tuple[str, bool, "_Fileless | None", list[str]]


def _parse(argv: list[str]) -> Parsed | None:
    """(target, is_module, fileless, program arguments), or None."""
    if not argv:
        return None
    if argv[0] == "-m":
        return (argv[1], True, None, argv[1:]) if len(argv) > 1 else None
    if argv[0] == "-c":
        return ("-c", False, _Fileless("command", argv[1]), ["-c"] + argv[2:]) if len(argv) > 1 else None
    if argv[0] == "-":
        return "-", False, _Fileless("stdin"), argv
    if argv[0] == "--stdin":
        # The interpreter read its program from standard input unasked.
        return "-", False, _Fileless("stdin"), [""] + argv[1:]
    return argv[0], False, None, argv


def _report_uncaught(e: BaseException) -> int:
    """Reports an error that ends the program as the interpreter does (the
    traceback from the program's first frame, through ``sys.excepthook``);
    the exit status is 1."""
    main_dict = getattr(sys.modules.get("__main__"), "__dict__", None)
    tb = e.__traceback__
    while tb is not None and tb.tb_frame.f_globals is not main_dict:
        tb = tb.tb_next
    if tb is None and not isinstance(e, SyntaxError):
        tb = e.__traceback__  # not the program's own error: all of it
    e.__traceback__ = tb
    sys.last_type, sys.last_value, sys.last_traceback = type(e), e, tb
    if sys.version_info >= (3, 12):
        sys.last_exc = e
    try:
        sys.excepthook(type(e), e, tb)
    except BaseException:
        pass
    return 1


def main(argv: Sequence[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parsed = _parse(argv)
    if parsed is None:
        return _usage()
    target, is_module, fileless, program_argv = parsed
    os.environ.pop(BOOT_VAR, None)  # this program's own children boot again
    sys.argv = list(program_argv)
    if fileless is None and not is_module:
        sys.path.insert(0, os.path.dirname(os.path.abspath(target)))
    try:
        return _main(target, is_module, fileless)
    except (SystemExit, KeyboardInterrupt):
        raise
    except BaseException as e:
        return _report_uncaught(e)


def _start_app(entrypoint: str, is_module: bool) -> AppSessionO3 | None:
    """The app session of this process, or None (noted) when the program
    must run without the sensor."""
    from quon.sensor import o3

    try:
        return o3.AppSessionO3(entrypoint=entrypoint, is_module=is_module)
    except Exception as e:  # the program runs as if quon were not there
        # Its stderr is the program's: the reason shows only when asked for.
        if not isinstance(e, NotImplementedError) and (os.environ.get("QUON_DEBUG") or os.environ.get("QUON_TRACE")):
            print("QUON: app process runs without the sensor: %s" % e, file=sys.stderr)
        note_unfollowed("it runs without the sensor: %s: %s" % (type(e).__name__, e))
        return None


def _install_logs(app: AppSessionO3) -> None:
    from quon.sensor import logs

    logs.install(app)


def _install(app: AppSessionO3) -> None:
    from quon.sensor import loader

    loader.install(app)
    app.install_dynamic_import_hooks()
    # The log forwarder and the Popen patch go in once the program imports
    # logging and subprocess (at once when it has): a program that uses
    # neither does not get them imported (with traceback, re, selectors...)
    # for the sensor's sake.
    app.on_import("logging", lambda _module: _install_logs(app))
    app.on_import("subprocess", lambda _module: install_subprocess_env(app))
    # What a process forked from this one runs reaches no master: the test
    # that started this one is told.
    os.register_at_fork(after_in_child=_note_fork)


def _close(app: AppSessionO3, result: Any) -> None:
    try:
        # Its own children that ran without the sensor count as its use.
        record_unfollowed(app)
        app.close(result)
        SESSION_NOTES.closed()
    finally:
        CHILD_NOTES.close()


def follow_in_process(entrypoint: str, is_module: bool = False) -> None:
    """Called by the start-up hook before the interpreter runs a script
    (``entrypoint`` its path), a module (its name, ``is_module``), a command
    ("-c") or a program read from standard input ("-"): installs the sensor
    in this process, which then runs the program as the interpreter would
    without us (its frames, ``sys.orig_argv``, traceback, exit status are the
    interpreter's own), and closes the session when the interpreter exits,
    after the program's own exit handlers."""
    app = _start_app(entrypoint, is_module)
    if app is None:
        return
    SESSION_NOTES.opened()
    try:
        if is_module or entrypoint not in ("-c", "-"):
            app.entry_runs_plainly()
        _install(app)
    except Exception as e:  # what the sensor records is incomplete: noted
        note_unfollowed("the sensor could not be installed: %s: %s" % (type(e).__name__, e))
    import atexit

    atexit.register(_close_at_exit, app, os.getpid())


def _close_at_exit(app: AppSessionO3, pid: int) -> None:
    if os.getpid() != pid:
        return  # a forked child (noted at the fork): the session is its parent's
    from quon.sensor import o3

    # The interpreter keeps the error that ended the program (a SystemExit
    # ends it without: its status is not known here).
    failed = getattr(sys, "last_value", None) is not None
    try:
        _close(app, o3.SpanResult.FAILED if failed else o3.SpanResult.OK)
    except Exception as e:  # the program's exit is not ours to change
        if os.environ.get("QUON_DEBUG") or os.environ.get("QUON_TRACE"):
            print("QUON: app session did not close: %s" % e, file=sys.stderr)


def _main(target: str, is_module: bool, fileless: _Fileless | None) -> int:
    from quon.sensor import loader, o3

    path_before = list(sys.path)

    def fileless_path() -> None:
        # A command's or standard input's sys.path[0] is "" where the
        # interpreter gave "-m" the working directory.
        sys.path[:] = path_before
        if fileless is not None and not (sys.flags.isolated or getattr(sys.flags, "safe_path", False)) and sys.path:
            sys.path[0] = ""

    if not loader.SENSOR_SUPPORTED:
        note_unfollowed("CPython %d.%d has no probes" % sys.version_info[:2])
        fileless_path()
        _run_plain(target, is_module, fileless)  # no probes: nothing to record
        return 0
    app = _start_app(target, is_module)
    if app is None:
        # Outside the handler: the program's own errors carry no context of ours.
        fileless_path()
        _run_plain(target, is_module, fileless)
        return 0
    SESSION_NOTES.opened()
    if fileless is not None:
        fileless_path()
    _install(app)
    result = o3.SpanResult.OK
    try:
        if fileless is not None:
            fileless.run(_bare_main_module())
        else:
            spec: importlib.machinery.ModuleSpec | None
            if is_module:
                spec = _module_spec(target)
                path: str = spec.origin  # type: ignore[assignment]  # a module the finders found has one
                sys.argv[0] = path
                module = _main_module(path, spec)
            else:
                # A script's __main__ has no spec; the load starts from one.
                path = os.path.abspath(target)
                spec = importlib.util.spec_from_file_location("__main__", path)
                module = _main_module(path)
            loader.exec_under_sensor(app, module, path, spec)
    except SystemExit as e:
        if e.code not in (None, 0):
            result = o3.SpanResult.FAILED
        raise
    except BaseException:
        result = o3.SpanResult.FAILED
        raise
    finally:
        _close(app, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
