"""Test modules that skip at import, remembered between runs.

A test module that calls ``pytest.importorskip`` at its top for a package
that is not installed holds no test a baseline could know: the selection
has nothing to leave it out on, so every run collects it again, importing
it (under the sensor) to be told the same skip. This record keeps the skip
reports of such modules, in the project's ``.quon/collect-skips`` directory
(one file per interpreter environment), with everything the skip depends
on:

- the bytes of every file of the program that was loaded when the skip
  happened (the test module, its package, the conftests, the project modules
  they imported: every module in ``sys.modules`` whose file lies outside the
  interpreter's installation and environment), and of each ``conftest.py``
  that may apply to a recorded module (one that is absent is recorded as
  absent: a new conftest voids the record);
- the modification time of each directory on ``sys.path`` (installing,
  upgrading or removing a package in one changes it);
- the interpreter, pytest's root directory, ini file and import mode;
- the missing module itself (``No module named 'X'``): it must still not be
  found.

Only a skip that is certainly that is remembered: pytest's own reason for a
missing module, a top-level name, a plain ``Module`` collector, nothing but
imports (and earlier ``importorskip`` calls) above the statement that
skipped, no module loaded and no warning raised by the attempt besides the
test packages above it that have no code. Any other skip (a condition of the
module's own, the platform, the environment) is collected on every run.

A selecting run (one whose collection the load plan filters) uses the
record: pytest makes the module's collector as always (its ignore hooks and
collectors of ``pytest_collect_file`` run), and ``pytest_make_collect_report``
answers with the stored report instead of importing the module, in the
place of the collection where the import would have made it. Any difference
in what the record holds voids all of it: every such module is imported
again, and the record is written anew from what that collection reported.
A failure to read or write it costs only the record.
"""
from __future__ import annotations

import ast
import hashlib
import importlib.util
import json
import os
import re
import sys
import types
from typing import TYPE_CHECKING, Any

from quon import pytest_compat
from quon.sensor import code_cache

if TYPE_CHECKING:
    import pytest

FORMAT = 1
# pytest's reason for a module that importorskip could not find.
_MISSING = re.compile(r"^Skipped: could not import '[\w.]+': No module named '(\w+)'$")


def record_file(cache_dir: str | None) -> str | None:
    """The record of this interpreter environment, beside the project's code
    cache (``cache_dir``, the sensor's ``code_cache_dir()``); None without a
    project."""
    if not cache_dir:
        return None
    key = "\0".join((sys.prefix, sys.executable, sys.version, sys.implementation.cache_tag))
    name = "%s.json" % hashlib.blake2b(key.encode(), digest_size=8).hexdigest()
    return os.path.join(os.path.dirname(cache_dir), "collect-skips", name)


def _file_digest(path: str) -> str | None:
    try:
        with open(path, "rb") as f:
            return hashlib.blake2b(f.read(), digest_size=16).hexdigest()
    except OSError:
        return None


def _mtime(path: str) -> int | None:
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def _installation_dirs() -> tuple[str, ...]:
    dirs = {os.path.realpath(p) for p in (sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix)}
    return tuple(d.rstrip(os.sep) + os.sep for d in dirs)


def _module_file(module: object) -> str | None:
    """A loaded module's file, read without attribute hooks of its own (a
    lazy module loads on any attribute it is asked for)."""
    if not isinstance(module, types.ModuleType):
        return None
    try:
        namespace = object.__getattribute__(module, "__dict__")
    except AttributeError:
        return None
    f = namespace.get("__file__")
    return f if isinstance(f, str) else None


def _only_imports_before(source: bytes, path: str, lineno: int) -> bool:
    """Whether the top-level statements of the module before the one that
    holds line ``lineno`` (1-based, as pytest reports a skip) are imports, a
    docstring or ``importorskip`` calls, and that statement is one such call
    that ends on that line. Only the lines up to it are parsed (a test
    module of thousands of lines skips in its first ones); a statement that
    goes on after it does not parse there, and is not remembered."""
    try:
        tree = ast.parse(b"".join(source.splitlines(keepends=True)[:lineno]), path)
    except (SyntaxError, ValueError):
        return False

    def importorskip(node: ast.stmt) -> bool:
        value = node.value if isinstance(node, (ast.Expr, ast.Assign)) else None
        if not isinstance(value, ast.Call):
            return False
        f = value.func
        return (isinstance(f, ast.Attribute) and f.attr == "importorskip"
                or isinstance(f, ast.Name) and f.id == "importorskip")

    for i, node in enumerate(tree.body):
        if node.lineno <= lineno <= (node.end_lineno or node.lineno):
            return importorskip(node)
        docstring = i == 0 and isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)
        if not (docstring or isinstance(node, (ast.Import, ast.ImportFrom)) or importorskip(node)):
            return False
    return False


def _has_no_code(path: str | None) -> bool:
    """Whether the file is empty of statements but a docstring."""
    if path is None:
        return False
    try:
        with open(path, "rb") as f:
            tree = ast.parse(f.read(), path)
    except (OSError, SyntaxError, ValueError):
        return False
    body = tree.body
    return not body or len(body) == 1 and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant)


class SkipRecord:
    """The record of one vassal's collection: what it read at the start, the
    skips it saw, and the record it writes at the end."""

    def __init__(self, path: str | None, config: pytest.Config) -> None:
        self.path = path
        self.config = config
        self._installed = _installation_dirs()
        self._digests: dict[str, str | None] = {}
        self._outside: dict[str, str | None] = {}  # a module's file -> its path when not installed
        self._stored: dict[str, Any] | None = None
        self._valid: bool | None = None  # the stored record checked (lazily)
        self._replayed: set[str] = set()
        # What this collection saw: node id -> entry, the files and directories
        # they depend on.
        self._seen: dict[str, Any] = {}
        self._files: dict[str, str | None] = {}
        self._path_dirs: dict[str, int | None] = {}
        self._before: tuple[str, frozenset[str], int | None] | None = None

    # ---- What identifies the run's environment.

    def _identity(self) -> dict[str, Any]:
        c = self.config
        return {"format": FORMAT, "python": sys.version, "executable": sys.executable,
                "rootdir": str(c.rootpath), "inifile": str(c.inipath) if c.inipath else None,
                "importmode": str(c.getoption("importmode", None))}

    def _digest(self, path: str) -> str | None:
        if path not in self._digests:
            self._digests[path] = _file_digest(path)
        return self._digests[path]

    def _conftest_chain(self, directory: str) -> list[str]:
        out = []
        d = os.path.abspath(directory)
        while True:
            out.append(os.path.join(d, "conftest.py"))
            up = os.path.dirname(d)
            if up == d:
                return out
            d = up

    # ---- Reading.

    def _load(self) -> dict[str, Any] | None:
        if self.path is None:
            return None
        try:
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            return None
        if not isinstance(data, dict) or {k: data.get(k) for k in self._identity()} != self._identity():
            return None
        if not all(isinstance(data.get(k), dict) for k in ("files", "path_dirs", "modules")):
            return None
        return data

    def _check(self) -> bool:
        stored = self._stored = self._load()
        if stored is None:
            return False
        for f, digest in stored["files"].items():
            if self._digest(f) != digest:
                return False
        for entry in sys.path:
            d = os.path.abspath(entry or os.curdir)
            if d not in stored["path_dirs"] or stored["path_dirs"][d] != _mtime(d):
                return False
        for entry in stored["modules"].values():
            try:
                if importlib.util.find_spec(entry["missing"]) is not None:
                    return False
            except Exception:
                return False
        return True

    def replay(self, collector: pytest.Collector) -> pytest.CollectReport | None:
        """The stored report of ``collector``'s module when the record holds
        it and still holds; None otherwise (the module is collected)."""
        import pytest

        if type(collector) is not pytest.Module:
            return None
        if self._valid is None:
            self._valid = self._check()
        if not self._valid or self._stored is None:
            return None
        entry = self._stored["modules"].get(collector.nodeid)
        if entry is None:
            return None
        from quon import pytest_session

        report = pytest_session.report_from_json(self.config, json.loads(json.dumps(entry["report"])))
        if not isinstance(report, pytest.CollectReport) or report.nodeid != collector.nodeid or not report.skipped:
            return None
        self._replayed.add(collector.nodeid)
        return report

    # ---- Watching the collection.

    def collect_start(self, collector: pytest.Collector) -> None:
        import pytest

        self._before = None
        if type(collector) is pytest.Module:
            self._before = (collector.nodeid, frozenset(sys.modules), pytest_compat.collect_warning_count())

    def collect_report(self, report: pytest.CollectReport) -> None:
        before, self._before = self._before, None
        if before is None or before[0] != report.nodeid or not report.skipped or report.nodeid in self._replayed:
            return
        longrepr = report.longrepr
        if not isinstance(longrepr, tuple) or len(longrepr) != 3:
            return
        path, lineno, reason = longrepr
        m = _MISSING.match(str(reason))
        warnings_before = before[2]
        if m is None or warnings_before is None or pytest_compat.collect_warning_count() != warnings_before:
            return
        module_path = str(self.config.rootpath / report.nodeid.split("::")[0])
        if os.path.abspath(str(path)) != os.path.abspath(module_path):
            return
        try:
            with open(module_path, "rb") as f:
                source = f.read()
        except OSError:
            return
        if not isinstance(lineno, int) or not _only_imports_before(source, module_path, lineno):
            return
        # Loaded by the attempt: only the test packages above the module,
        # none with code of its own.
        for name in set(sys.modules) - before[1]:
            file = _module_file(sys.modules.get(name))
            if os.path.basename(file or "") != "__init__.py" or not module_path.startswith(
                    os.path.dirname(file or "") + os.sep) or not _has_no_code(file):
                return
        for file in self._program_files() + self._conftest_chain(os.path.dirname(module_path)):
            self._note_file(file)
        self._note_file(module_path)
        for entry in sys.path:
            d = os.path.abspath(entry or os.curdir)
            self._path_dirs.setdefault(d, _mtime(d))
        data = self.config.hook.pytest_report_to_serializable(config=self.config, report=report)
        self._seen[report.nodeid] = {"missing": m.group(1), "report": json.loads(json.dumps(data, default=repr))}

    def _program_files(self) -> list[str]:
        out = []
        for module in list(sys.modules.values()):
            f = _module_file(module)
            if f is None:
                continue
            if f not in self._outside:
                # Resolved once a file: the modules loaded outnumber the skips.
                self._outside[f] = None if os.path.realpath(f).startswith(self._installed) else os.path.abspath(f)
            path = self._outside[f]
            if path is not None:
                out.append(path)
        return out

    def _note_file(self, path: str) -> None:
        if path not in self._files:
            self._files[path] = self._digest(path)

    # ---- Writing.

    def save(self) -> None:
        """Writes the record when this collection saw skips it did not
        replay, or drops a stored record that no longer holds."""
        if self.path is None:
            return
        if self._valid is None:
            self._valid = self._check()
        if not self._seen:
            if not self._valid and self._stored is not None:
                self._remove()
            return
        files, path_dirs, modules = dict(self._files), dict(self._path_dirs), dict(self._seen)
        if self._valid and self._stored is not None:
            # The stored entries still hold: kept beside the new ones, unless
            # a file read for both differs (edited during the collection).
            for f, digest in self._stored["files"].items():
                if files.setdefault(f, digest) != digest:
                    self._remove()
                    return
            for d, mtime in self._stored["path_dirs"].items():
                path_dirs.setdefault(d, mtime)
            for nodeid, entry in self._stored["modules"].items():
                modules.setdefault(nodeid, entry)
        record = dict(self._identity(), files=files, path_dirs=path_dirs, modules=modules)
        code_cache.write_file(os.path.dirname(self.path), self.path, json.dumps(record).encode("utf-8"))

    def _remove(self) -> None:
        try:
            os.unlink(self.path or "")
        except OSError:
            pass
