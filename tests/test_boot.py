"""The start-up hook of Python children (quon.boot) and the notes through
which a child the sensor cannot follow tells the process that started it
(quon.run): which command lines run under the sensor, which are noted, and
that a note is neither lost nor made where nobody asked for it."""
import os
import pathlib
import pty
import subprocess
import sys
import tempfile

import pytest

from quon import boot, run

ROOT = pathlib.Path(__file__).resolve().parents[1]
PY = "python"
F, U, N = boot.FOLLOW, boot.UNFOLLOWED, boot.NOTHING

COMMANDS = [
    # (interpreter command line, what split_command gives)
    ([PY, "s.py", "-c", "x"], (F, [], ["s.py", "-c", "x"])),
    ([PY, "-u", "-W", "ignore", "s.py"], (F, ["-u", "-W", "ignore"], ["s.py"])),
    ([PY, "-Wignore::DeprecationWarning", "s.py"], (F, ["-Wignore::DeprecationWarning"], ["s.py"])),
    ([PY, "-X", "dev", "--check-hash-based-pycs", "always", "s.py"],
     (F, ["-X", "dev", "--check-hash-based-pycs", "always"], ["s.py"])),
    ([PY, "-m", "pkg.cli", "a"], (F, [], ["-m", "pkg.cli", "a"])),
    ([PY, "-OOmpkg", "a"], (F, ["-OO"], ["-m", "pkg", "a"])),
    ([PY, "-c", "print(1)", "a", "-i"], (F, [], ["-c", "print(1)", "a", "-i"])),
    ([PY, "-Bc", "print(1)"], (F, ["-B"], ["-c", "print(1)"])),
    ([PY, "-cprint(1)"], (F, [], ["-c", "print(1)"])),
    ([PY, "-E", "-", "a"], (F, ["-E"], ["-", "a"])),
    ([PY, "-E"], (F, ["-E"], ["--stdin"])),
    ([PY, "-B", "--", "s.py", "a"], (F, ["-B"], ["s.py", "a"])),
    ([PY, "--"], (F, [], ["--stdin"])),
    ([PY, "-i", "s.py"], (U, "an interactive interpreter (-i)")),
    ([PY, "-ic", "print(1)"], (U, "an interactive interpreter (-i)")),
    ([PY, "-x", "s.py"], (U, "a script whose first line is skipped (-x)")),
    ([PY, "-V"], (N, None)),
    ([PY, "--version"], (N, None)),
    ([PY, "-c"], (N, None)),
]


@pytest.mark.parametrize("argv,expected", COMMANDS, ids=[" ".join(c[0][1:]) for c in COMMANDS])
def test_split_command(argv, expected):
    assert boot.split_command(argv) == expected


def _child(code, notes, stdin=None, python=sys.executable):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_")}
    env.update(PYTHONPATH=str(ROOT / "build" / "stage") if "QUON_STAGE" not in os.environ else os.environ["QUON_STAGE"],
               QUON_CHILD_NOTES=str(notes))
    return subprocess.run([str(python), "-c", code], env=env, stdin=stdin, capture_output=True, text=True, timeout=60)


@pytest.mark.skipif(sys.version_info >= (3, 13), reason="without probes the hook notes only that")
def test_a_child_that_cannot_be_followed_notes_why(tmp_path):
    notes = tmp_path / "notes"
    notes.write_text("")
    # A program read from a terminal is an interactive interpreter.
    primary, secondary = pty.openpty()
    try:
        out = _child("import sys\nfrom quon import boot\nsys.orig_argv = ['python', '-']\nboot.boot()\nprint('left')",
                     notes, stdin=secondary)
    finally:
        os.close(primary)
        os.close(secondary)
    assert out.stdout == "left\n", out.stderr
    out = _child("import sys\nfrom quon import boot\nsys.orig_argv = ['python', '-x', 's.py']\nboot.boot()", notes)
    assert out.returncode == 0, out.stderr
    assert notes.read_text() == "an interactive interpreter\na script whose first line is skipped (-x)\n"


def test_an_interpreter_without_probes_notes_so(tmp_path):
    py313 = ROOT / ".venv" / "py3.13" / "bin" / "python"
    if not py313.exists():
        pytest.skip("no CPython 3.13")
    notes = tmp_path / "notes"
    notes.write_text("")
    out = _child("from quon import boot\nboot.boot()\nprint('left')", notes, python=py313)
    assert out.stdout == "left\n", out.stderr
    assert notes.read_text() == "CPython 3.13 has no probes\n"


def test_notes_are_taken_once_and_never_made_where_nobody_asked(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "environ", dict(os.environ))
    missing = tmp_path / "missing"
    os.environ[run.NOTES_VAR] = str(missing)
    run.note_unfollowed("nobody reads it")
    assert not missing.exists()

    notes = run.ChildNotes()
    assert notes.take() == []
    path = pathlib.Path(notes.env()[run.NOTES_VAR])
    try:
        # Read only once a process may know of it: a child handed the entry,
        # or a process forked from this one.
        path.write_text("before\n")
        assert notes.take() == []
        notes.forking()
        assert notes.take() == ["before"]
    finally:
        notes.close()
    os.environ.update(notes.env(for_child=True))
    path = pathlib.Path(os.environ[run.NOTES_VAR])
    try:
        run.note_unfollowed("first\nline")
        run.note_unfollowed("second")
        assert notes.take() == ["first line", "second"]
        assert notes.take() == []
        with open(path, "ab") as f:
            f.write(b"half")  # a note being written: left for the next take
        assert notes.take() == []
        with open(path, "ab") as f:
            f.write(b" done\n")
        assert notes.take() == ["half done"]
    finally:
        notes.close()
    assert not path.exists()


def test_notes_files_of_a_run_go_into_its_directory_which_its_owner_removes(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "environ", dict(os.environ))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    owner = run.ChildNotes()
    owner.own_directory()
    (directory,) = tmp_path.iterdir()
    assert directory.name.startswith(run.NOTES_PREFIX)
    starter = pathlib.Path(owner.env()[run.NOTES_VAR])
    assert starter.parent == directory
    # A followed child's own file goes beside its starter's: a child that
    # ends through os._exit leaves it to the run's owner.
    os.environ[run.NOTES_VAR] = str(starter)
    child = run.ChildNotes()
    assert pathlib.Path(child.env()[run.NOTES_VAR]).parent == directory
    # Only the process that made the directory removes it.
    pid = os.fork()
    if pid == 0:
        owner.drop_directory()
        os._exit(0 if directory.exists() else 1)
    assert os.waitpid(pid, 0)[1] == 0
    owner.drop_directory()
    assert list(tmp_path.iterdir()) == []
    assert owner.env() != {}  # a file of its own again, outside any directory
    owner.close()
    assert list(tmp_path.iterdir()) == []
