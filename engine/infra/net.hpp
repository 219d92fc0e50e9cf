// Socket helpers shared by every network client of the engine: splitting a
// "host:port" authority, the text of a resolver failure and connecting a
// socket within a time-out.
//
//   split_host_port("example.com:443")  {"example.com", 443}
//   split_host_port("[::1]:9000")       {"::1", 9000}
//   split_host_port("::1:9000")         error "invalid socket address"
//   split_host_port("host:http")        error "invalid port value"
//
// An IPv6 host goes in brackets; the host must not be empty and the port is a
// decimal number from 1 to 65535.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/error.hpp"

namespace quon::infra {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

// Errors are InvalidInput, "invalid socket address" or "invalid port value".
Result<HostPort> split_host_port(std::string_view authority);

// The text of a failed getaddrinfo: the system's error text ("<strerror text>
// (os error N)", from errno, so call it straight after) for EAI_SYSTEM, the
// resolver's own text otherwise ("Name or service not known").
std::string resolver_error_text(int rc);

// Connects the non-blocking socket `fd` to `addr`, waiting at most `timeout`.
// Returns 0 once connected, else the errno of the failure: ETIMEDOUT when the
// time ran out. The socket stays non-blocking.
int connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout);

}  // namespace quon::infra
