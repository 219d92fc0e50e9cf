"""The sensor's cache of rewritten module code (quon.sensor.code_cache) and
its use by the loader (``loader.hooked_code``), against a stand-in session:
a hit gives the code a miss made and hands on the same registry elements; a
changed source, path, hook key or pytest rewrite misses; a damaged entry is
a miss; writes never fail the import."""
import os
import sys
import types

import pytest

from quon.sensor import code_cache, loader

SOURCE = b"import os\n\nREG = {\n    os.sep: len,\n    os.name: str,\n    os.linesep: repr,\n}\n\n\ndef f(x):\n    return REG[x]\n"


class StandIn:
    """The session methods the cached rewrite uses; the rewrite adds a
    constant statement, so that rewritten code differs from plain code."""

    def __init__(self, cache_dir, key="hooks A", ignored=(1, 2)):
        self.cache_dir, self.key, self.ignored = cache_dir, key, list(ignored)
        self.injected = 0
        self.replayed = []

    def inject_ast_hooks(self, tree, module_hash):
        import ast

        self.injected += 1
        tree.body.append(ast.parse("INJECTED = %d" % module_hash).body[0])
        return list(self.ignored)

    def ast_hooks_key(self, module_hash):
        return "%s module=%x" % (self.key, module_hash)

    def ignore_registry_elements(self, module_hash, indices):
        self.replayed.append((module_hash, indices))

    def code_cache_dir(self):
        return self.cache_dir


def make(session, path, source=SOURCE, rewrite=None, rewrite_key=None):
    return loader.hooked_code(session, path, source, 7, rewrite, rewrite_key)


@pytest.fixture
def where(tmp_path):
    return str(tmp_path / ".quon" / "code-cache"), str(tmp_path / "mod.py")


def run(code):
    ns = {}
    exec(code, ns)
    return ns["INJECTED"], sorted(ns["REG"].values(), key=repr)


def test_a_hit_gives_the_misses_code_and_replays_its_records(where, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    cache_dir, path = where
    miss = StandIn(cache_dir)
    made = make(miss, path)
    assert miss.injected == 1 and miss.replayed == []
    assert open(os.path.join(cache_dir, ".gitignore")).read().splitlines()[-1] == "*"
    hit = StandIn(cache_dir)
    read = make(hit, path)
    assert hit.injected == 0 and hit.replayed == [(7, [1, 2])]
    assert read == made and read.co_filename == path
    assert run(read) == run(made)


@pytest.mark.parametrize("change", [
    pytest.param(dict(source=SOURCE + b"# edited\n"), id="source"),
    pytest.param(dict(key="hooks B"), id="hook key"),
    pytest.param(dict(rewrite_key="pytest 9"), id="pytest rewrite"),
])
def test_anything_the_rewrite_depends_on_misses(where, monkeypatch, change):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    cache_dir, path = where
    make(StandIn(cache_dir), path)
    again = StandIn(cache_dir, key=change.get("key", "hooks A"))
    rewrite = (lambda tree: None) if "rewrite_key" in change else None
    make(again, path, source=change.get("source", SOURCE), rewrite=rewrite, rewrite_key=change.get("rewrite_key"))
    assert again.injected == 1 and again.replayed == []
    # The stale entry was replaced: the changed rewrite now hits.
    third = StandIn(cache_dir, key=change.get("key", "hooks A"))
    make(third, path, source=change.get("source", SOURCE), rewrite=rewrite, rewrite_key=change.get("rewrite_key"))
    assert third.injected == 0


def test_an_uncached_pytest_rewrite_and_an_unwritable_cache_still_give_code(where, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    cache_dir, path = where
    s = StandIn(cache_dir)
    make(s, path, rewrite=lambda tree: None, rewrite_key=None)  # a rewrite that cannot be named
    assert not os.path.exists(cache_dir)
    blocked = tmp_path / "file"
    blocked.write_text("")
    s = StandIn(str(blocked / "code-cache"))
    assert run(make(s, path)) == run(make(StandIn(None), path))


def test_nothing_is_written_when_bytecode_is_not_to_be_written(where, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    cache_dir, path = where
    make(StandIn(cache_dir), path)
    assert not os.path.exists(cache_dir)


@pytest.mark.parametrize("damage", [
    pytest.param(lambda data: b"", id="empty"),
    pytest.param(lambda data: data[:len(data) // 2], id="truncated"),
    pytest.param(lambda data: data[:-3] + bytes(b ^ 0x5A for b in data[-3:]), id="flipped bytes"),
    pytest.param(lambda data: b"quon-code-cache 0\n" + data[len(code_cache.FORMAT):], id="other format"),
    pytest.param(lambda data: os.urandom(len(data)), id="garbage"),
])
def test_a_damaged_entry_is_a_miss_and_is_replaced(where, monkeypatch, damage):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    cache_dir, path = where
    make(StandIn(cache_dir), path)
    (name,) = [n for n in os.listdir(cache_dir) if not n.startswith(".")]
    entry = os.path.join(cache_dir, name)
    with open(entry, "rb") as f:
        data = f.read()
    with open(entry, "wb") as f:
        f.write(damage(data))
    s = StandIn(cache_dir)
    assert run(make(s, path))[0] == 7
    assert s.injected == 1
    hit = StandIn(cache_dir)
    make(hit, path)
    assert hit.injected == 0


def test_the_sensor_build_is_its_build_id():
    from quon.sensor import o3

    build = code_cache.sensor_build(o3.__file__)
    assert build.startswith("build-id ") and len(build) > len("build-id ") + 16
    # A file without one is named by its contents.
    assert code_cache.sensor_build(code_cache.__file__).startswith("blake2b ")


def test_each_module_keeps_its_newest_entries(where, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    cache_dir, path = where
    sources = [SOURCE + b"# version %d\n" % i for i in range(code_cache.KEEP + 2)]
    for source in sources:
        make(StandIn(cache_dir), path, source=source)
    make(StandIn(cache_dir), os.path.join(os.path.dirname(path), "other.py"))
    names = [n for n in os.listdir(cache_dir) if not n.startswith(".")]
    assert len(names) == code_cache.KEEP + 1  # and the other module's
    for i, source in reversed(list(enumerate(sources))):  # the hits first: a miss writes
        s = StandIn(cache_dir)
        make(s, path, source=source)
        assert s.injected == (1 if i < 2 else 0), i
