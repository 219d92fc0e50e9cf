/*
 * Converts numeric socket addresses to and from text and wraps the getsockname, getpeername,
 * setsockopt and fcntl calls on a descriptor that the caller keeps owning. An address lives in a
 * zeroed sockaddr_storage, viewed as sockaddr_in or sockaddr_in6 according to its family, with the
 * port in network byte order. A failed system call comes back as an error built from the last OS
 * error, except in set_io_timeouts, which reports nothing.
 */
#include "hub/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quon::hub::net {

std::string SocketAddr::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  // Also reached by a default-constructed address, whose family is 0; the text has no colon, so
  // parse_socket_addr refuses it.
  return fmt::format("<address family {}>", family());
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon separates the port because an IPv6 host has colons of its own: "[::1]:7100"
  // splits into "[::1]" and "7100".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Five digits are at most 99999, so from_chars below cannot overflow and its result needs no
  // check; the range test then refuses 65536 to 99999. Port 0 is accepted.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port > 65535) return std::nullopt;

  SocketAddr addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a view into the text is not.
    const std::string inner(host.substr(1, host.size() - 2));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    if (inet_pton(AF_INET6, inner.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    addr.len = sizeof(sockaddr_in6);
    return addr;
  }
  const std::string h(host);
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.storage);
  if (inet_pton(AF_INET, h.c_str(), &in->sin_addr) != 1) return std::nullopt;
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  addr.len = sizeof(sockaddr_in);
  return addr;
}

Result<SocketAddr> local_addr(int fd) {
  SocketAddr a;
  // The length goes in as the buffer's capacity and comes back as the size of the address.
  a.len = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) {
    return std::unexpected(Error::io(infra::Error::last_os_error()));
  }
  return a;
}

Result<SocketAddr> peer_addr(int fd) {
  SocketAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) {
    return std::unexpected(Error::io(infra::Error::last_os_error()));
  }
  return a;
}

namespace {

Result<void> set_int(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
    return std::unexpected(Error::io(infra::Error::last_os_error()));
  }
  return {};
}

}  // namespace

Result<void> set_nodelay(int fd) { return set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

Result<void> set_keepalive(int fd) {
  // A silent peer is given up after about 3 + 3 * 2 = 9 s. The first option that fails ends the
  // sequence, and those already set stay set.
  if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, 3); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, 2); !r) return r;
  return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
}

Result<void> set_buffer_size(int fd, int option, int bytes) { return set_int(fd, SOL_SOCKET, option, bytes); }

void set_io_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  auto tv = [](std::chrono::milliseconds t) {
    timeval v{};
    // 1500 ms becomes 1 s and 500000 us. Zero gives an all-zero timeval, which the socket takes as
    // no time-out at all.
    v.tv_sec = static_cast<time_t>(t.count() / 1000);
    v.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    return v;
  };
  const timeval r = tv(read), w = tv(write);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

Result<void> set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(Error::io(infra::Error::last_os_error()));
  // Changes only O_NONBLOCK and keeps the other status flags; the second fcntl is skipped when the
  // flag already has the wanted state.
  const int want = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0)
    return std::unexpected(Error::io(infra::Error::last_os_error()));
  return {};
}

}  // namespace quon::hub::net
