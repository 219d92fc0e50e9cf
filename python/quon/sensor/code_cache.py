"""Rewritten module code kept between runs.

A project module that gets syntax-tree hooks (its registries wrapped, its
classes hooked) is parsed, rewritten and compiled on every import, which for
a large module costs more than running it, and costs it again in every run.
This cache keeps the compiled code of that rewrite (before line probes, which
belong to one process) in the project's ``.quon/code-cache`` directory, with
what the rewrite recorded besides the code (the registry elements it handed
to the session as ignored): a hit gives the same code and replays the same
records, so nothing the session sees differs from a miss.

An entry is keyed by everything the rewrite depends on: the source bytes, the
path the code is compiled under, the interpreter (version, bytecode magic,
optimisation level), the sensor's build (its extension module's build id, or
its contents' hash, and the package modules that compose the rewrite), the
session's hook settings for the module
(``ast_hooks_key``: settings, module hash, registry element positions) and,
for a test module, pytest's assertion rewrite (pytest's version and its
settings). Entries are named by module path, key and interpreter tag; the
whole key is also stored in the entry and compared on reading, so a name
that collides is a miss. A module keeps its ``KEEP`` most recently written
entries (an edit and its undo both stay warm), older ones are removed when a
new one is written: the directory does not grow with edits.

An entry carries a checksum of its payload; one that is truncated, corrupt
or of another format is a miss. Writes go to a temporary file renamed into
place, so readers (other workers, other runs) never see half an entry; a
failure to write (read-only project, full disk) costs only the cache. Nothing
is written when the interpreter is told not to write bytecode.
"""
from __future__ import annotations

import functools
import hashlib
import importlib.util
import marshal
import os
import struct
import sys
import types

# Names for the type checker only (which takes any TYPE_CHECKING as true):
# typing is not imported into a program that the sensor follows.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

FORMAT = b"quon-code-cache 1\n"
# Entries kept per module and interpreter.
KEEP = 4
_DIGEST = 16
# The first bytes of an ELF file, and the note type of a GNU build id.
_ELF_MAGIC = b"\x7fELF"
_NT_GNU_BUILD_ID = 3


def _elf_build_id(data: bytes) -> bytes | None:
    """The GNU build id among the PT_NOTE segments of the 64-bit
    little-endian ELF file whose first bytes are ``data``; None when it has
    none there."""
    if data[:4] != _ELF_MAGIC or data[4] != 2 or data[5] != 1:
        return None
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + 56 > len(data):
            return None
        p_type, = struct.unpack_from("<I", data, at)
        if p_type != 4:  # PT_NOTE
            continue
        offset, = struct.unpack_from("<Q", data, at + 8)
        size, = struct.unpack_from("<Q", data, at + 32)
        end = min(offset + size, len(data))
        while offset + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", data, offset)
            name_at = offset + 12
            desc_at = name_at + (namesz + 3) // 4 * 4
            if ntype == _NT_GNU_BUILD_ID and data[name_at:name_at + namesz] == b"GNU\x00" \
                    and desc_at + descsz <= end:
                return data[desc_at:desc_at + descsz]
            offset = desc_at + (descsz + 3) // 4 * 4
    return None


@functools.lru_cache(maxsize=None)
def sensor_build(path: str) -> str:
    """The identity of the sensor's build at ``path`` (its extension module):
    the linker's build id when the file carries one in its first 64 kB, else
    a hash of its whole contents."""
    with open(path, "rb") as f:
        head = f.read(65536)
        build_id = _elf_build_id(head)
        if build_id:
            return "build-id " + build_id.hex()
        digest = hashlib.blake2b(head, digest_size=_DIGEST)
        for block in iter(functools.partial(f.read, 1 << 20), b""):
            digest.update(block)
    return "blake2b " + digest.hexdigest()


@functools.lru_cache(maxsize=None)
def _file_digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.blake2b(f.read(), digest_size=_DIGEST).hexdigest()


def _package() -> str:
    """The identity of the Python side of the rewrite: the loader that
    composes it and the module that applies pytest's rewrite."""
    from quon import pytest_compat
    from quon.sensor import loader

    return "loader %s compat %s" % (_file_digest(loader.__file__), _file_digest(pytest_compat.__file__))


def _interpreter() -> str:
    return "%s magic=%s optimize=%d" % (sys.version, importlib.util.MAGIC_NUMBER.hex(), sys.flags.optimize)


def entry_key(session: Any, path: str, source: bytes, module_hash: int, rewrite_key: str | None) -> str:
    """The key of the rewrite of ``source`` (the module ``module_hash`` at
    ``path``); ``rewrite_key`` names pytest's assertion rewrite when it takes
    part. Raises what the session raises for a module it cannot hook."""
    from quon.sensor import o3

    return "\n".join([
        "interpreter " + _interpreter(),
        "sensor " + sensor_build(o3.__file__),
        "package " + _package(),
        "path " + path,
        "source " + hashlib.blake2b(source, digest_size=_DIGEST).hexdigest(),
        "hooks " + session.ast_hooks_key(module_hash),
        "rewrite " + (rewrite_key if rewrite_key is not None else "none"),
    ])


def _digest(text: str, size: int = _DIGEST) -> str:
    return hashlib.blake2b(text.encode("utf-8", "surrogateescape"), digest_size=size).hexdigest()


def entry_path(directory: str, path: str, key: str) -> str:
    """The file of the entry of the module at ``path`` under ``key`` and
    this interpreter."""
    return os.path.join(directory, "%s-%s.%s" % (_digest(path), _digest(key, 8), sys.implementation.cache_tag))


def _prune(file: str) -> None:
    """Removes all but the ``KEEP - 1`` newest other entries of the module
    of ``file``."""
    directory, name = os.path.split(file)
    stem, _, rest = name.partition("-")
    tag = rest.partition(".")[2]
    siblings = []
    try:
        with os.scandir(directory) as it:
            for e in it:
                if e.name != name and e.name.startswith(stem + "-") and e.name.endswith("." + tag):
                    siblings.append((e.stat().st_mtime_ns, e.path))
    except OSError:
        return
    siblings.sort(reverse=True)
    for _, old in siblings[KEEP - 1:]:
        try:
            os.unlink(old)
        except OSError:
            pass


def load(file: str, key: str) -> tuple[types.CodeType, list[int]] | None:
    """The code and the ignored registry elements stored in ``file`` under
    ``key``; None when there is no such entry, or it is stale or unreadable."""
    try:
        with open(file, "rb") as f:
            data = f.read()
    except OSError:
        return None
    head = len(FORMAT) + _DIGEST
    if len(data) < head or not data.startswith(FORMAT):
        return None
    payload = data[head:]
    if hashlib.blake2b(payload, digest_size=_DIGEST).digest() != data[len(FORMAT):head]:
        return None
    try:
        stored_key, ignored, code = marshal.loads(payload)
    except (ValueError, TypeError, EOFError):
        return None
    if stored_key != key or not isinstance(code, types.CodeType) or not isinstance(ignored, tuple) \
            or not all(type(i) is int for i in ignored):
        return None
    return code, list(ignored)


def store(directory: str, file: str, key: str, code: types.CodeType, ignored: list[int]) -> None:
    """Writes the entry atomically; any failure leaves the cache as it was."""
    if sys.dont_write_bytecode:
        return
    try:
        payload = marshal.dumps((key, tuple(ignored), code))
    except ValueError:
        return  # a constant marshal cannot write: nothing to keep
    data = FORMAT + hashlib.blake2b(payload, digest_size=_DIGEST).digest() + payload
    if write_file(directory, file, data):
        _prune(file)


def write_file(directory: str, file: str, data: bytes) -> bool:
    """Writes ``file`` of the cache directory ``directory`` atomically (made
    when missing, with a ``.gitignore`` that keeps all of it out of the
    project's version control); False when it could not be written, which
    leaves the file as it was."""
    try:
        if not os.path.isdir(directory):
            os.makedirs(directory, exist_ok=True)
            # Kept out of the project's version control, as a whole.
            with open(os.path.join(directory, ".gitignore"), "w") as f:
                f.write("# made by quon\n*\n")
        # Imported when a cache entry is written, not with the sensor: a
        # program that the sensor follows and that writes no entry does not
        # get tempfile (with shutil, random, bz2 and lzma) imported.
        import tempfile

        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
        try:
            # Readable as the interpreter's own bytecode caches are (the
            # temporary file is the owner's alone).
            os.fchmod(fd, 0o644)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, file)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
    except OSError:
        return False
    return True
