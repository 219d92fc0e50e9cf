"""The KV service's frames: a 4-byte little-endian length, then one FlatBuffers
buffer whose root is a `Request` (from the client) or a `Response` (back).
The schema is engine/kv/kv.fbs in the quon repository.

`parse_request` checks every offset, length and required field before it
reads one, and raises `FrameError` for anything that does not fit, so a
malformed frame costs only its own connection. The response encoders lay the
buffer out front to back (root offset, then each table's vtable and table,
then what the table points at), which keeps every forward offset positive.
"""

import dataclasses
import struct

PUT, GET, TRY_PUT = 1, 2, 3  # RequestUnion tags
PUT_RESPONSE, GET_RESPONSE = 1, 2  # ResponseUnion tags

# The client refuses answers over 512 MiB; a request is held a little below
# that, so whatever was stored can be read back in one answer.
MAX_REQUEST_LEN = (512 << 20) - 4096


class FrameError(Exception):
    pass


@dataclasses.dataclass
class Request:
    req_id: int
    kind: int
    namespace: int
    key: bytes
    value: bytes = b""
    metadata: bytes = b""


class _View:
    """A table of the buffer, checked against the buffer's bounds."""

    __slots__ = ("buf", "pos", "vt", "vsize", "tsize")

    def __init__(self, buf: memoryview, pos: int, what: str):
        n = len(buf)
        if pos < 0 or pos + 4 > n:
            raise FrameError("%s: table offset %d out of range" % (what, pos))
        vt = pos - struct.unpack_from("<i", buf, pos)[0]
        if vt < 0 or vt + 4 > n:
            raise FrameError("%s: vtable out of range" % what)
        vsize, tsize = struct.unpack_from("<HH", buf, vt)
        if vsize < 4 or vsize % 2 or vt + vsize > n or tsize < 4 or pos + tsize > n:
            raise FrameError("%s: malformed vtable" % what)
        self.buf, self.pos, self.vt, self.vsize, self.tsize = buf, pos, vt, vsize, tsize

    def _slot(self, slot: int, width: int) -> int:
        at = 4 + 2 * slot
        if at + 2 > self.vsize:
            return 0
        off = struct.unpack_from("<H", self.buf, self.vt + at)[0]
        if off and off + width > self.tsize:
            raise FrameError("field %d lies outside its table" % slot)
        return off

    def scalar(self, slot: int, fmt: str) -> int:
        off = self._slot(slot, struct.calcsize(fmt))
        return struct.unpack_from(fmt, self.buf, self.pos + off)[0] if off else 0

    def _target(self, slot: int):
        off = self._slot(slot, 4)
        if not off:
            return None
        at = self.pos + off
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, slot: int, what: str):
        t = self._target(slot)
        return None if t is None else _View(self.buf, t, what)

    def vector(self, slot: int, what: str):
        t = self._target(slot)
        if t is None:
            return None
        if t + 4 > len(self.buf):
            raise FrameError("%s: vector offset out of range" % what)
        count = struct.unpack_from("<I", self.buf, t)[0]
        if t + 4 + count > len(self.buf):
            raise FrameError("%s: vector of %d bytes runs past the buffer" % (what, count))
        return self.buf[t + 4:t + 4 + count]


def parse_request(buf) -> Request:
    buf = memoryview(buf)
    if len(buf) < 8:
        raise FrameError("buffer of %d bytes is too short" % len(buf))
    root = _View(buf, struct.unpack_from("<I", buf, 0)[0], "Request")
    req_id = root.scalar(0, "<Q")
    kind = root.scalar(1, "<B")
    member = root.table(2, "request")
    if member is None:
        raise FrameError("Request without its required `request`")
    if kind == GET:
        key = member.vector(1, "GetRequest.key")
        if key is None:
            raise FrameError("GetRequest without its required `key`")
        return Request(req_id, kind, member.scalar(0, "<B"), bytes(key))
    if kind not in (PUT, TRY_PUT):
        raise FrameError("unknown request type %d" % kind)
    item = member.table(1, "item")
    if item is None:
        raise FrameError("put without its required `item`")
    key = item.vector(1, "Item.key")
    value = item.vector(2, "Item.value")
    if key is None or value is None:
        raise FrameError("Item without its required `key` or `value`")
    metadata = item.vector(3, "Item.metadata")
    return Request(req_id, kind, member.scalar(0, "<B"), bytes(key), value,
                   b"" if metadata is None else metadata)


# --- encoding ---------------------------------------------------------------


class _Out:
    """A response frame under construction: the 4-byte frame length, then the
    buffer. Positions are buffer offsets (the frame length is not counted)."""

    def __init__(self):
        self.buf = bytearray(8)  # frame length, then the root offset

    def pos(self) -> int:
        return len(self.buf) - 4

    def pad(self, n: int):
        self.buf += bytes(-self.pos() % n)

    def pack(self, fmt: str, at: int, value: int):
        struct.pack_into(fmt, self.buf, at + 4, value)

    def table(self, scalars, refs, nslots):
        """Writes a vtable and its table. `scalars`: [(slot, fmt, value)],
        8-byte ones first; `refs`: [slot]. Returns the table's position and
        the positions of its reference fields, by slot."""
        layout, cursor = [], 4
        for slot, fmt, value in scalars:
            size = struct.calcsize(fmt)
            cursor += -cursor % size
            layout.append((slot, cursor, fmt, value))
            cursor += size
        ref_at = {}
        for slot in refs:
            cursor += -cursor % 4
            ref_at[slot] = cursor
            cursor += 4
        vslots = [0] * nslots
        for slot, off, _, _ in layout:
            vslots[slot] = off
        for slot, off in ref_at.items():
            vslots[slot] = off
        vtable = struct.pack("<HH", 4 + 2 * nslots, cursor) + struct.pack("<%dH" % nslots, *vslots)
        # The table starts 8-aligned, right after its vtable.
        self.buf += bytes(-(self.pos() + len(vtable)) % 8)
        vt = self.pos()
        self.buf += vtable
        pos = self.pos()
        self.buf += bytes(cursor)
        self.pack("<i", pos, pos - vt)
        for _, off, fmt, value in layout:
            self.pack(fmt, pos + off, value)
        return pos, {slot: pos + off for slot, off in ref_at.items()}

    def point(self, at: int, target: int):
        self.pack("<I", at, target - at)

    def vector(self, data, nul: bool) -> int:
        self.pad(4)
        pos = self.pos()
        self.buf += struct.pack("<I", len(data))
        self.buf += data
        if nul:
            self.buf += b"\0"
        return pos

    def frame(self, root: int) -> bytearray:
        self.pack("<I", 0, root)
        struct.pack_into("<I", self.buf, 0, len(self.buf) - 4)
        return self.buf


def _response(out: _Out, req_id: int, tag: int):
    scalars = ([(0, "<Q", req_id)] if req_id else []) + [(1, "<B", tag)]
    pos, refs = out.table(scalars, [2], 3)
    return pos, refs[2]


def put_response(req_id: int, err: str = "") -> bytearray:
    """A `PutResponse` frame; an empty `err` means the put succeeded."""
    out = _Out()
    root, member_at = _response(out, req_id, PUT_RESPONSE)
    if err:
        pos, refs = out.table([], [0], 1)
        out.point(member_at, pos)
        out.point(refs[0], out.vector(err.encode("utf-8", "replace"), nul=True))
    else:
        pos, _ = out.table([], [], 1)
        out.point(member_at, pos)
    return out.frame(root)


def get_response(req_id: int, item=None) -> bytearray:
    """A `GetResponse` frame; `item` is (timestamp, key, value, metadata), or
    None for no item."""
    out = _Out()
    root, member_at = _response(out, req_id, GET_RESPONSE)
    if item is None:
        pos, _ = out.table([], [], 1)
        out.point(member_at, pos)
        return out.frame(root)
    ts, key, value, metadata = item
    pos, refs = out.table([], [0], 1)
    out.point(member_at, pos)
    item_refs = [1, 2] + ([3] if metadata else [])
    ipos, irefs = out.table([(0, "<q", ts)] if ts else [], item_refs, 4)
    out.point(refs[0], ipos)
    out.point(irefs[1], out.vector(key, nul=False))
    out.point(irefs[2], out.vector(value, nul=False))
    if metadata:
        out.point(irefs[3], out.vector(metadata, nul=False))
    return out.frame(root)
