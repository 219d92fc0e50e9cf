"""Who may talk to the daemon: processes of the user who runs it.

The services listen on the loopback interface, which every local user (and
every web page the user's browser opens) can reach. Without a check another
user could read and overwrite the user's results and baselines, and the
result store's SQL reaches the user's files (ClickHouse's file() functions).
So each connection's peer socket is looked up in the kernel and served only
when its owner is the daemon's user.

The lookup asks the kernel for the one socket whose local end is the peer's
address and whose remote end is ours (a sock_diag request over netlink, as
`ss` makes): an exact lookup in the connection table, in microseconds,
whatever the address family of the peer's socket (an IPv6 socket that
reached our IPv4 listener through a v4-mapped address is found too) and
however many other connections come and go meanwhile. Reading
/proc/net/tcp instead walks the whole table in pieces: tens of milliseconds
on a busy machine, and an entry can be skipped while the table changes. It
is only the fallback where netlink cannot be asked (then both tables are
read, v4-mapped entries included). On a system with neither (not Linux) the
check is skipped, with one warning.

A socket the kernel no longer has (the client went away, or closed and left
an ownerless TIME_WAIT entry) counts as not the user's: nobody waits for the
answer.

Web requests that a browser sends on a page's behalf are refused too: they
carry an Origin header, or lack the X-ClickHouse-User header that the
result-store client always sends (a page cannot add it without a CORS
preflight, which the daemon never grants).
"""

import errno
import ipaddress
import logging
import os
import socket
import struct

log = logging.getLogger("qorl.peers")

NO_TABLE = -1  # peer_uid when the system offers no way to tell

# linux/netlink.h, linux/sock_diag.h, linux/inet_diag.h
_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_NLMSG_ERROR = 2
_NLMSG_HDR = struct.Struct("=IHHII")  # length, type, flags, seq, pid
_NOCOOKIE = 0xFFFFFFFF
_ALL_STATES = 0xFFFFFFFF
_TCP_LISTEN = 10
# inet_diag_msg: family, state, timer, retrans, then inet_diag_sockid (ports
# in network order, addresses as 16 bytes, interface, cookie), then expires,
# rqueue, wqueue, uid, inode.
_DIAG_MSG = struct.Struct("=BBBB2s2s16s16sIIIIIIII")

_PROC_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")
_warned = False


def _addr16(host: str) -> bytes:
    """The address as the 16 bytes of an IPv6 address (IPv4 v4-mapped)."""
    ip = ipaddress.ip_address(host.split("%", 1)[0])
    if ip.version == 4:
        ip = ipaddress.IPv6Address("::ffff:" + str(ip))
    return ip.packed


def _is_v4(a16: bytes) -> bool:
    return a16[:12] == b"\0" * 10 + b"\xff\xff"


def _diag_addr(a16: bytes, family: int) -> bytes:
    return a16[12:] + bytes(12) if family == socket.AF_INET else a16


def _from_diag_addr(raw: bytes, family: int) -> bytes:
    return _addr16(socket.inet_ntop(socket.AF_INET, raw[:4])) if family == socket.AF_INET else raw


def _netlink_uid(local, peer):
    """The owner's uid of the peer's socket by sock_diag, or None when the
    kernel has no such connection. Raises OSError when netlink cannot be
    asked."""
    src, dst = _addr16(peer[0]), _addr16(local[0])
    family = socket.AF_INET if _is_v4(src) and _is_v4(dst) else socket.AF_INET6
    req = (struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, _ALL_STATES)
           + struct.pack(">HH", peer[1], local[1])
           + _diag_addr(src, family) + _diag_addr(dst, family)
           + struct.pack("=III", 0, _NOCOOKIE, _NOCOOKIE))
    msg = _NLMSG_HDR.pack(_NLMSG_HDR.size + len(req), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 1, 0) + req
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC, _NETLINK_SOCK_DIAG) as nl:
        nl.settimeout(5)
        nl.sendto(msg, (0, 0))
        data = nl.recv(8192)
    if len(data) < _NLMSG_HDR.size:
        raise OSError(errno.EPROTO, "short sock_diag answer")
    length, kind, _, _, _ = _NLMSG_HDR.unpack_from(data)
    body = data[_NLMSG_HDR.size:length]
    if kind == _NLMSG_ERROR:
        (code,) = struct.unpack_from("=i", body)
        if -code == errno.ENOENT:
            return None
        raise OSError(-code, "sock_diag: " + os.strerror(-code))
    if kind != _SOCK_DIAG_BY_FAMILY or len(body) < _DIAG_MSG.size:
        raise OSError(errno.EPROTO, "unexpected sock_diag answer (type %d)" % kind)
    f = _DIAG_MSG.unpack_from(body)
    got_family, state, sport, dport, got_src, got_dst, uid = f[0], f[1], f[4], f[5], f[6], f[7], f[14]
    # Only the connection itself counts, not a listener that a lookup by
    # address falls back to when the connection is gone.
    if (state == _TCP_LISTEN or sport != struct.pack(">H", peer[1]) or dport != struct.pack(">H", local[1])
            or _from_diag_addr(got_src, got_family) != src or _from_diag_addr(got_dst, got_family) != dst):
        return None
    return uid


def _proc_column(a16: bytes, port: int, wide: bool):
    """An address and port as a /proc/net/tcp (`wide`: tcp6) column shows
    them: each 32-bit word of the address as a host-order hex number. None
    when an IPv6 address cannot appear in the IPv4 table."""
    if not wide:
        if not _is_v4(a16):
            return None
        a16 = a16[12:]
    words = struct.unpack("=%dI" % (len(a16) // 4), a16)
    return "".join("%08X" % w for w in words) + ":%04X" % port


def _proc_uid(local, peer):
    """The owner's uid from /proc/net/tcp and tcp6, None when not listed;
    raises OSError when neither table can be read."""
    readable = False
    for table, wide in zip(_PROC_TABLES, (False, True)):
        want_local = _proc_column(_addr16(peer[0]), peer[1], wide)
        want_remote = _proc_column(_addr16(local[0]), local[1], wide)
        try:
            with open(table, "rb") as f:
                lines = f.read().decode("ascii", "replace").splitlines()[1:]
        except OSError:
            continue
        readable = True
        if want_local is None or want_remote is None:
            continue
        for line in lines:
            cols = line.split()
            if len(cols) > 7 and cols[1] == want_local and cols[2] == want_remote and cols[3] != "0A":
                return int(cols[7])
    if not readable:
        raise OSError(errno.ENOENT, "no %s" % " or ".join(_PROC_TABLES))
    return None


def peer_uid(local, peer):
    """The uid owning the peer's end of the TCP connection `local` <-> `peer`
    (each (host, port, ...)); None when the kernel has no such connection;
    NO_TABLE when the system offers no way to tell."""
    global _warned
    try:
        return _netlink_uid(local, peer)
    except OSError as e:
        netlink_error = e
    try:
        return _proc_uid(local, peer)
    except OSError:
        pass
    if not _warned:
        log.warning("Cannot tell which user connects (sock_diag: %s; no /proc/net/tcp); serving every local "
                    "connection", netlink_error)
        _warned = True
    return NO_TABLE


def same_user(local, peer) -> bool:
    uid = peer_uid(local, peer)
    return uid == NO_TABLE or uid == os.getuid()


def from_browser(headers) -> bool:
    """`headers`: the request's (name, value) pairs, names in lower case."""
    names = {k for k, _ in headers}
    return b"origin" in names or b"x-clickhouse-user" not in names
