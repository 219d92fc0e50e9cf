"""Who may talk to the daemon: processes of the user who runs it.

The services listen on the loopback interface, which every local user (and
every web page the user's browser opens) can reach. Without a check another
user could read and overwrite the user's results and baselines, and the
result store's SQL reaches the user's files (ClickHouse's file() functions).
So each connection's peer is looked up in the kernel's socket table
(/proc/net/tcp and tcp6: the entry whose local end is the peer's address and
whose remote end is ours carries the owner's uid) and served only when that
uid is the daemon's. On a system without that table (not Linux) the check is
skipped, with one warning.

Web requests that a browser sends on a page's behalf are refused too: they
carry an Origin header, or lack the X-ClickHouse-User header that the
result-store client always sends (a page cannot add it without a CORS
preflight, which the daemon never grants).
"""

import logging
import os
import socket
import struct

log = logging.getLogger("qorl.peers")

_TABLES = {socket.AF_INET: "/proc/net/tcp", socket.AF_INET6: "/proc/net/tcp6"}
_warned = False


def _hex_addr(host: str, port: int):
    if ":" in host:
        words = struct.unpack("<4I", socket.inet_pton(socket.AF_INET6, host))
        return socket.AF_INET6, "".join("%08X" % w for w in words) + ":%04X" % port
    (word,) = struct.unpack("<I", socket.inet_pton(socket.AF_INET, host))
    return socket.AF_INET, "%08X:%04X" % (word, port)


def peer_uid(local, peer):
    """The uid owning the peer's end of the TCP connection `local` <-> `peer`
    (each (host, port, ...)); None when the kernel table does not list it;
    -1 when there is no table to look in."""
    global _warned
    family, want_local = _hex_addr(peer[0], peer[1])
    _, want_remote = _hex_addr(local[0], local[1])
    try:
        with open(_TABLES[family], "rb") as f:
            lines = f.read().decode("ascii", "replace").splitlines()[1:]
    except OSError:
        if not _warned:
            log.warning("Cannot tell which user connects (no %s); serving every local connection", _TABLES[family])
            _warned = True
        return -1
    for line in lines:
        cols = line.split()
        if len(cols) > 7 and cols[1] == want_local and cols[2] == want_remote:
            return int(cols[7])
    return None


def same_user(local, peer) -> bool:
    uid = peer_uid(local, peer)
    return uid == -1 or uid == os.getuid()


def from_browser(headers) -> bool:
    """`headers`: the request's (name, value) pairs, names in lower case."""
    names = {k for k, _ in headers}
    return b"origin" in names or b"x-clickhouse-user" not in names
