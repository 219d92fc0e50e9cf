"""The session context read from the running interpreter, and ensure_dir_in_path."""
import importlib.machinery
import importlib.metadata
import os
import sys

import pytest


def _expected_dirs(entries):
    out = []
    for e in entries:
        p = os.getcwd() if e == "" else e
        if os.path.isdir(p) and p not in out:
            out.append(p)
    return out


def test_facts_of_this_interpreter(o3_hooks, project):
    ctx = o3_hooks.session_ctx(False, None, str(project), [])
    assert ctx["bin_exts"] == [s[1:] for s in importlib.machinery.EXTENSION_SUFFIXES]
    assert "abi3.so" in ctx["bin_exts"]
    assert ctx["python_version"] == list(sys.version_info[:3])
    assert ctx["venv_dir"] == os.path.realpath(sys.prefix)
    assert ctx["deps_dir"] == ctx["venv_dir"]
    assert ctx["last_import_dirs"] == _expected_dirs(sys.path)
    assert ctx["package_version"] == importlib.metadata.version("quon")
    # Project defaults (a new project's configuration) reach the run options.
    assert (ctx["track_caches"], ctx["tiny_tests"], ctx["always_coverage"], ctx["capture_output"]) == (
        True, True, False, True)


SYS_PATH_CHILD = """
import os
project, here, a = sys.argv[1:]
sys.path[:] = ["", a, os.path.join(here, "missing"), a, "__editable__.x-1.0.finder.__path_hook__"] + [
    p for p in sys.path if p and os.path.isdir(p) and p != here]
print(repr(_o3_testhooks.session_ctx(False, None, project, [])["last_import_dirs"]))
"""


def test_sys_path_entries(hooks_child, project, tmp_path):
    a = tmp_path / "a"
    a.mkdir()
    # In a process of its own, whose console (the sys.path lines) is its
    # standard error.
    res = hooks_child(SYS_PATH_CHILD, project, tmp_path, a, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    dirs = eval(res.stdout.splitlines()[-1])
    # "" is the current directory; a repeated directory is kept once, at its first place.
    assert dirs[:2] == [str(tmp_path), str(a)]
    assert dirs.count(str(a)) == 1
    assert str(tmp_path / "missing") not in dirs
    # The index counts every entry, the repeated one too.
    assert f" sys.path[1] = {a}" in res.stderr and f" sys.path[3] = {a}" in res.stderr


INDIRECT_CHILD = """
import os
project, here = sys.argv[1:]
sys.path[:] = [os.path.join(here, "a", ".."), "a", os.path.join(here, ".", "a", "b", "..")] + [
    p for p in sys.path if p and os.path.isdir(p) and p != here]
print(repr(_o3_testhooks.session_ctx(False, None, project, [])["last_import_dirs"]))
"""


def test_sys_path_entries_naming_their_directory_indirectly(hooks_child, project, tmp_path):
    """Relative entries and entries with "." or ".." (pytest's ``pythonpath =
    ..`` gives "<ini dir>/..") stand for the directory the import system
    reaches through them: "<tests>/.." is the directory above tests/, not a
    path below it."""
    (tmp_path / "a" / "b").mkdir(parents=True)
    res = hooks_child(INDIRECT_CHILD, project, tmp_path, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    dirs = eval(res.stdout.splitlines()[-1])
    top, a = os.path.realpath(tmp_path), os.path.realpath(tmp_path / "a")
    assert dirs[:2] == [top, a]
    assert dirs.count(a) == 1


def test_not_a_path_entry_raises(o3_hooks, project, saved_sys_path):
    sys.path.insert(0, 42)
    with pytest.raises(TypeError):
        o3_hooks.session_ctx(False, None, str(project), [])


DEBUG_CHILD = """
_o3_testhooks.session_ctx(True, 10, sys.argv[1], [])
sys.stderr.write("-- level 20\\n")
sys.stderr.flush()
_o3_testhooks.session_ctx(True, 20, sys.argv[1], [])
"""


def test_debug_lines(hooks_child, project):
    res = hooks_child(DEBUG_CHILD, project)
    assert res.returncode == 0, res.stderr
    debug, info = res.stderr.split("-- level 20\n")
    assert f"Pytest root: {project}" in debug and f"sys.executable = {sys.executable}" in debug
    assert "sys.executable" not in info


def test_ensure_dir_in_path(o3_hooks, project, tmp_path, saved_sys_path):
    d = tmp_path / "pkgroot"
    d.mkdir()
    link = tmp_path / "link"
    link.symlink_to(d)
    ctx = o3_hooks.session_ctx(False, None, str(project), [str(link), str(d)])
    # Canonicalised, inserted once, at the front of both lists.
    assert ctx["last_import_dirs"][0] == str(d)
    assert ctx["last_import_dirs"].count(str(d)) == 1
    assert sys.path[0] == str(d) and sys.path.count(str(d)) == 1


def test_ensure_dir_in_path_missing_dir(o3_hooks, project, tmp_path):
    with pytest.raises(FileNotFoundError):
        o3_hooks.session_ctx(False, None, str(project), [str(tmp_path / "nope")])


def test_ensure_dir_in_path_refuses_a_path_that_is_not_utf8(o3_hooks, project, tmp_path, saved_sys_path):
    bad = os.fsencode(tmp_path) + b"/not-utf8-\xff"
    os.mkdir(bad)
    before = list(sys.path)
    with pytest.raises(ValueError, match="Cannot add a path that is not UTF-8 to sys.path: .*not-utf8-\ufffd"):
        o3_hooks.session_ctx(False, None, str(project), [bad])
    assert sys.path == before
