"""Which keys of the shared-state chain carry a selection's width.

    python3 bench/suites/chain_keys.py --python VENV/bin/python --work PROJECT \\
        --package PKG [--stage build/stage] [--home HOME] [--changes 5] [--seed 1] \\
        [--drop REGEX ...] [--out DIR] [-- PYTEST ARGS]

The work tree PROJECT (a copy of a project whose venv's python is given) is
recorded once by ``pytest --quon`` with one worker, with a plugin of this
script's that notes, for every test, the earlier tests it follows and the key
that made each edge (named by the global or class attribute holding it).
Then each of the benign changes ``suites.py`` would draw (``--changes``,
``--seed``) is run with ``--quon-debug`` against that recording, and its
selection trace (``why_selected``) tells which tests ran the change and which
came through the state chain.

Prints the keys by the number of edges they make, and for each change: the
tests selected, by rule, then the tests the chain would select without the
edges of each ``--drop`` regular expression (matched against the key's
name, e.g. ``Lexer\\._default_instance|_NO_SPANS``). Dropping no key gives
the run's own count back, which checks the reading. The counts without a key
are what the chain would select if that key were not one: an upper bound of
what narrowing it could gain, not a sign that it may be narrowed.

The daemon of ``--home`` must run (``qorl daemon up --bg`` with that
``HOME``). Logs go to ``--out``.
"""
import argparse
import collections
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import suites_mutate as mutate  # noqa: E402
import why_selected  # noqa: E402

PLUGIN = r'''
"""Notes every edge of the shared-state chain in the file CHAIN_KEYS_EDGES:
one line a test, {"t": node id, "e": [[earlier test, key name, followed and
stood for]], "k": [names of the keys it stands for]}."""
import ctypes
import json
import os
import sys
import types

from quon import pytest_session as ps

_EDGES = os.environ["CHAIN_KEYS_EDGES"]
_NAMES = {}
_INDEXED = [0]
_chain = ps.SharedStateChain
_follow, _keys, _globals_read = _chain.follow, _chain._keys, _chain._globals_read


def _index():
    """Names the objects the modules hold, their classes' attributes and
    their objects' attributes, by id."""
    if _INDEXED[0] == len(sys.modules):
        return
    _INDEXED[0] = len(sys.modules)
    for mname, module in list(sys.modules.items()):
        if not isinstance(module, types.ModuleType):
            continue
        for n, v in list(vars(module).items()):
            _NAMES.setdefault(id(v), "%s.%s" % (mname, n))
            if isinstance(v, type):
                if getattr(v, "__module__", None) == mname:
                    for cn, cv in list(type.__dict__["__dict__"].__get__(v).items()):
                        _NAMES.setdefault(id(cv), "%s.%s.%s" % (mname, v.__qualname__, cn))
            elif not isinstance(v, types.ModuleType):
                attributes = ps._instance_dict(v)
                for an, av in list((attributes or {}).items()):
                    _NAMES.setdefault(id(av), "%s.%s.%s" % (mname, n, an))


def _at(ident):
    # Every key of the test being followed names a live object.
    return ctypes.cast(ident, ctypes.py_object).value


def _name(key):
    kind = key[0]
    try:
        if kind in ("object", "unit"):
            if key[1] not in _NAMES:
                _index()
            name = "%s %s:%s" % (kind, _NAMES.get(key[1], "?"), type(_at(key[1])).__qualname__)
            return name + (" " + key[2] if kind == "unit" else "")
        if kind == "module":
            return "module %s" % _at(key[1]).get("__name__")
        if kind == "global":
            return "global %s.%s" % (_at(key[1]).get("__name__"), key[2])
        if kind == "class":
            return "class %s" % _at(key[1]).__qualname__
        if kind == "class data":
            return "class data %s.%s" % (_at(key[1]).__qualname__, key[2])
        if kind == "fixture":
            return "fixture %s" % _at(key[1]).argname
    except Exception as e:
        return "%s ?%r" % (kind, e)
    return repr(key)


def _noting_keys(self, *args, **kwargs):
    keys = _keys(self, *args, **kwargs)
    self._noted_keys.append(set(keys))
    return keys


def _noting_globals_read(self, *args, **kwargs):
    found, after, stands = _globals_read(self, *args, **kwargs)
    self._noted_reads.append((set(found), set(after), set(stands)))
    return found, after, stands


def _noting_follow(self, item, run_reads=None, requested=()):
    before = dict(self._last)
    self._noted_keys, self._noted_reads = [], []
    earlier, shares = _follow(self, item, run_reads, requested)
    failed = not self._noted_keys or (run_reads is not None and not self._noted_reads)
    if failed:
        keys, after, stands = set(before), set(), set()
    else:
        keys, after, stands = self._noted_keys[0], set(), set()
        if self._noted_reads:
            found, after, stands = self._noted_reads[0]
            keys = keys | found
    edges = [[before[k], _name(k), k in keys] for k in sorted(keys | after, key=repr)
             if before.get(k) not in (None, item.nodeid)]
    with open(_EDGES, "a") as f:
        f.write(json.dumps({"t": item.nodeid, "e": edges, "failed": failed,
                            "k": sorted(_name(k) for k in keys | stands)}) + "\n")
    return earlier, shares


_chain._keys = _noting_keys
_chain._globals_read = _noting_globals_read
_chain.follow = _noting_follow
'''


def read_edges(path):
    return [json.loads(line) for line in pathlib.Path(path).read_text().splitlines()]


def chain_closure(rows, roots, drop=None):
    """The tests selected from ``roots`` through the chain's edges, without
    those whose key matches ``drop``. By occurrence: a test run again (a
    retry) follows only what ran before it."""
    followers = collections.defaultdict(set)
    latest = {}
    for i, row in enumerate(rows):
        for last, key, _ in row["e"]:
            if drop is None or not re.search(drop, key):
                followers[latest[last]].add(i)
        latest[row["t"]] = i
    seen = {i for i, row in enumerate(rows) if row["t"] in roots}
    todo = list(seen)
    while todo:
        for f in followers.get(todo.pop(), ()):
            if f not in seen:
                seen.add(f)
                todo.append(f)
    return {rows[i]["t"] for i in seen} | set(roots)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", required=True, help="the project venv's python")
    ap.add_argument("--work", required=True, type=pathlib.Path, help="the project's work tree (edited, then restored)")
    ap.add_argument("--package", required=True, help="the package's path in the work tree, as in suites.py")
    ap.add_argument("--stage", default=str(HERE.parents[1] / "build" / "stage"))
    ap.add_argument("--home", default=os.environ.get("HOME"))
    ap.add_argument("--changes", type=int, default=5)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--drop", action="append", default=[], help="a regular expression of key names (repeatable)")
    ap.add_argument("--top", type=int, default=25, help="how many keys to list")
    ap.add_argument("--out", type=pathlib.Path, default=None, help="where logs go (default: a temporary directory)")
    ap.add_argument("args", nargs="*", help="pytest's arguments (default: tests)")
    a = ap.parse_args(argv)
    out = a.out or pathlib.Path(tempfile.mkdtemp(prefix="chain-keys-"))
    out.mkdir(parents=True, exist_ok=True)
    (out / "chain_keys_plugin.py").write_text(PLUGIN)
    edges = out / "edges.jsonl"
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_")}
    paths = [a.stage, str(out)] + ([str(a.work / "src")] if (a.work / "src").is_dir() else [])
    env.update(HOME=a.home, PYTHONPATH=os.pathsep.join(paths), CHAIN_KEYS_EDGES=str(edges), PYTHONHASHSEED="0")

    def pytest(label, *extra):
        r = subprocess.run([a.python, "-m", "pytest", "-p", "no:cacheprovider", "-p", "chain_keys_plugin", "-q",
                            *(a.args or ["tests"]), *extra], cwd=a.work, env=env, capture_output=True, text=True)
        (out / (label + ".log")).write_text(r.stdout + r.stderr)
        return r.stdout + r.stderr

    if edges.exists():
        edges.unlink()
    text = pytest("record", "--quon", "--quon-workers", "1", "--quon-no-baseline")
    job = re.search(r"/jobs/([0-9a-f-]{36})", text)
    if job is None or not edges.exists():
        sys.exit("the recording made no baseline or no edges; see %s" % (out / "record.log"))
    rows = read_edges(edges)
    counts = collections.Counter(key for row in rows for _, key, _ in row["e"])
    print("%d test runs (a retried test counts twice), %d edges; keys by edges:" % (len(rows), sum(counts.values())))
    for key, n in counts.most_common(a.top):
        print("%7d  %s" % (n, key))
    # The change runs note no edges: the chain is the recording's.
    env["CHAIN_KEYS_EDGES"] = os.devnull
    print("change | selected | by rule | chain without: (none) | " + " | ".join(a.drop))
    funcs = mutate.functions(a.work, a.package)
    for i, edit in enumerate(mutate.draw_changes(funcs, a.changes, a.seed)):
        edit.apply(a.work)
        try:
            text = pytest("change%d" % i, "--quon", "--quon-workers", "1", "--quon-baseline", job.group(1),
                          "--quon-debug", "--quon-skip-redundant")
        finally:
            edit.revert(a.work)
        trace = why_selected.read_trace(text) or {}
        rules = {t: why_selected.rule(r) for t, r in trace.items()}
        roots = {t for t, r in rules.items() if r not in ("state chain", "failed in baseline")}
        cells = [len(chain_closure(rows, roots, d)) for d in [None] + a.drop]
        print("%s | %d | %s | %s" % (edit.describe(), len(trace), dict(collections.Counter(rules.values())),
                                     " | ".join(map(str, cells))), flush=True)


if __name__ == "__main__":
    main()
