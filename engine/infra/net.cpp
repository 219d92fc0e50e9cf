/*
 * Splits an authority into host and port, words resolver failures and connects a non-blocking
 * socket before a deadline. The parser settles the host before the port, so when both are wrong
 * the address error is reported. Connecting starts the attempt once, polls for writability and
 * then asks the socket for the outcome.
 */
#include "infra/net.hpp"

#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "infra/errno_text.hpp"

namespace quon::infra {

Result<HostPort> split_host_port(std::string_view authority) {
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
      return std::unexpected(Error::invalid_input("invalid socket address"));
    // For "[::1]:9000" the bracket closes at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(Error::invalid_input("invalid socket address"));
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // An IPv6 address without brackets is ambiguous.
    if (host.find(':') != std::string_view::npos)
      return std::unexpected(Error::invalid_input("invalid socket address"));
  }
  if (host.empty()) return std::unexpected(Error::invalid_input("invalid socket address"));
  // Five digits give at most 99999, so the sum below cannot overflow; "000080" is refused for its
  // length.
  if (port.empty() || port.size() > 5) return std::unexpected(Error::invalid_input("invalid port value"));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(Error::invalid_input("invalid port value"));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::unexpected(Error::invalid_input("invalid port value"));
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string resolver_error_text(int rc) {
  return rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
}

int connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (::connect(fd, addr, len) == 0) return 0;
  // An interrupted connect goes on in the background, so it is awaited like one in progress
  // instead of being called again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    // A negative time-out would make poll wait forever, so a passed deadline becomes 0, which
    // still checks once.
    const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    break;
  }
  // A failed attempt also ends the poll; only SO_ERROR tells it from success.
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

}  // namespace quon::infra
