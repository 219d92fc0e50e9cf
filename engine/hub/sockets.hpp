// Socket helpers of the direct transport: numeric socket addresses and their
// text form, and the socket options both ends set.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hub/error.hpp"

namespace quon::hub::net {

// A numeric socket address: an IPv4 address and port ("10.0.0.2:7100") or an
// IPv6 address in brackets and port ("[::1]:7100").
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "10.0.0.2:7100" or "[::1]:7100".
  std::string to_string() const;
};

// Parses a numeric socket address; host names are not accepted.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The local and the peer address of a socket.
Result<SocketAddr> local_addr(int fd);
Result<SocketAddr> peer_addr(int fd);

// TCP_NODELAY on.
Result<void> set_nodelay(int fd);
// SO_KEEPALIVE with the first probe after 3 s idle, then every 2 s, 3 probes.
Result<void> set_keepalive(int fd);
// SO_SNDBUF or SO_RCVBUF.
Result<void> set_buffer_size(int fd, int option, int bytes);
// Time-outs of a single blocking read and write that make no progress
// (SO_RCVTIMEO, SO_SNDTIMEO); a failed call is ignored (not a socket).
void set_io_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);
Result<void> set_nonblocking(int fd, bool on);

}  // namespace quon::hub::net
