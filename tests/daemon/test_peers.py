"""The owner lookup of a connection's peer (qorl/peers.py): by netlink and by
the /proc tables, for every kind of loopback connection the daemon accepts."""

import socket
import struct
import sys

import pytest

from conftest import QORL_SRC

sys.path.insert(0, str(QORL_SRC))
from qorl import peers  # noqa: E402

LOOKUPS = {"netlink": peers._netlink_uid, "proc": peers._proc_uid}
# (listener family, address), (client family, address it connects to)
CONNECTIONS = {
    "ipv4": ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET, "127.0.0.1")),
    "ipv6": ((socket.AF_INET6, "::1"), (socket.AF_INET6, "::1")),
    # An IPv6 socket reaching an IPv4 listener: the kernel lists it with
    # the IPv6 sockets, the server sees a plain IPv4 peer.
    "v4-mapped": ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::ffff:127.0.0.1")),
}


@pytest.fixture(params=sorted(CONNECTIONS))
def connection(request):
    (lfam, laddr), (cfam, caddr) = CONNECTIONS[request.param]
    srv = socket.socket(lfam)
    srv.bind((laddr, 0))
    srv.listen()
    client = socket.socket(cfam)
    client.connect((caddr, srv.getsockname()[1]))
    server, peer = srv.accept()
    yield srv, client, server.getsockname(), peer
    for s in (client, server, srv):
        s.close()


@pytest.mark.parametrize("lookup", sorted(LOOKUPS))
def test_own_connection_is_found(connection, lookup):
    _, _, local, peer = connection
    assert LOOKUPS[lookup](local, peer) == peers.os.getuid()
    assert peers.same_user(local, peer)


@pytest.mark.parametrize("lookup", sorted(LOOKUPS))
def test_gone_connection_and_listener_are_not_found(connection, lookup):
    srv, client, local, peer = connection
    # The listener's address is no connection's peer, though a lookup by
    # address alone would reach it.
    assert LOOKUPS[lookup](("127.0.0.1", 1), srv.getsockname()[:2]) is None
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()  # reset: the client's socket is gone at once
    assert LOOKUPS[lookup](local, peer) is None
