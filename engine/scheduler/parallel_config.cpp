/*
 * Opens the hub a master runs on and fills in the session that tells other nodes how to reach it.
 * The role's use_web_tunnel picks between a bound TCP socket and a hub opened through the given
 * transport. On the direct route the bind loop settles host, family and port first, because the
 * announced address needs the family that worked and the port really bound. Both routes draw a new
 * session secret and store it in the session; direct_factory later reads the address and the
 * secret back from there.
 */
#include "scheduler/parallel_config.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "hub/direct_factory.hpp"
#include "hub/direct_hub.hpp"
#include "hub/sockets.hpp"
#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/net.hpp"
#include "infra/unique_fd.hpp"

namespace quon::scheduler {

using jobs::JobRef;
using jobs::ParallelConfig;
using jobs::ParallelSession;

namespace {

constexpr std::string_view PARALLEL_CONFIG_LOG_TARGET = "quon_scheduler::parallel_config";
// Bounds the connections the kernel queues until the hub accepts them; it is no limit on the
// number of workers.
constexpr int LISTEN_BACKLOG = 50;

// Unset and invalid UTF-8 both give nullopt, while a variable set to nothing gives an empty string
// that the caller has to test for. The name is copied because getenv needs a terminating NUL,
// which a string_view does not promise.
std::optional<std::string> utf8_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !infra::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

using infra::os_error_text;

// The one address the machine's host name resolves to, as host text.
hub::Result<std::string> self_address() {
  // Zeroed and one byte longer than the size passed on, so the name stays NUL-terminated even when
  // it is cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return std::unexpected(hub::Error::io_errno(errno).context("Cannot get self hostname"));
  }
  const std::string host = infra::from_utf8_lossy(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return std::unexpected(hub::Error::other(infra::resolver_error_text(rc)).context("Cannot resolve self hostname"));
  }
  std::vector<std::string> addrs;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    std::string text;
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      text = buf;
    } else if (ai->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      // The brackets keep the address apart from a port appended later: ::1 with port 7100 becomes
      // [::1]:7100.
      text = fmt::format("[{}]", buf);
    } else {
      continue;
    }
    // The resolver may list one address once per protocol.
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  if (addrs.empty()) {
    return std::unexpected(hub::Error::other(fmt::format("Hostname {} resolved to no address", host)));
  }
  // Nothing here can tell which of several addresses other nodes can reach, so this is an error
  // and not a pick. An IPv4 and an IPv6 address of the same host count as two.
  if (addrs.size() > 1) {
    return std::unexpected(
        hub::Error::other(fmt::format("Multiple IP addresses for hostname {}: [{}]", host, fmt::join(addrs, ", "))));
  }
  return addrs.front();
}

// The address of the interface that holds the IPv4 default route
// (/proc/net/route), or for IPv6 listeners the first global address of that
// interface, else its IPv4 one.
std::optional<std::string> default_route_address(bool ipv6) {
  std::ifstream routes("/proc/net/route");
  std::string line, iface;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, dest;
    if (fields >> name >> dest && dest == "00000000") {
      iface = name;
      break;
    }
  }
  // Also taken when the file could not be opened: the reads fail and no name is set.
  if (iface.empty()) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> v4, v6;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface entry may have no address, so the null test must come before the family is
    // read.
    if (a->ifa_addr == nullptr || iface != a->ifa_name) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET && !v4) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      v4 = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6 && !v6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // A link-local address is usable only with an interface scope, which the text does not
      // carry, and loopback would lead another machine to itself. Skipping leaves v6 unset, so a
      // later address of the interface can still fill it.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      v6 = fmt::format("[{}]", buf);
    }
  }
  ::freeifaddrs(list);
  if (ipv6 && v6) return v6;
  return v4 ? v4 : v6;
}

// What other nodes reach this master by: QUON_MASTER_HOST, else the address
// of the default-route interface, else the one address the host name
// resolves to.
hub::Result<std::string> reachable_address(bool ipv6) {
  // An empty value counts as unset. The host goes into the announced address as it stands, so an
  // IPv6 literal must bring its own brackets.
  if (auto host = utf8_var(MASTER_HOST_VAR); host && !host->empty()) return *host;
  if (auto addr = default_route_address(ipv6)) return *addr;
  return self_address();
}

// Each failed turn of the bind loop either raises the port by one or switches once from IPv6 to
// IPv4, keeping the port reached so far, so the loop ends. With 7100 taken on [::1] the next try
// is [::1]:7101.
hub::Result<MasterHub> new_direct_master(const env::RoleConfig& role, const ParallelConfig& config, JobRef job,
                                         bool check_serials) {
  const bool single = config.total_nodes < 2;
  const std::string_view v6_host = single ? "[::1]" : "[::]";
  const std::string_view v4_host = single ? "127.0.0.1" : "0.0.0.0";
  std::string_view host = v6_host;
  bool ipv6 = true;
  uint16_t port = role.env.master_default_port;

  int fd = -1;
  for (;;) {
    const std::string text = fmt::format("{}:{}", host, port);
    auto addr = hub::net::parse_socket_addr(text);
    if (!addr) return std::unexpected(hub::Error::other(fmt::format("invalid socket address {}", text)));
    const int s = ::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      if (ipv6 && err == EAFNOSUPPORT) {  // a kernel without IPv6
        host = v4_host;
        ipv6 = false;
        continue;
      }
      return std::unexpected(hub::Error::io_errno(err).context("Cannot create master socket"));
    }
    // Closes the socket on each retry and error path; a successful bind releases it.
    infra::UniqueFd sock(s);
    if (::bind(s, addr->get(), addr->len) == 0) {
      fd = sock.release();
      break;
    }
    const int err = errno;
    // Without the upper bound, 65535 would wrap to 0, which asks the kernel for a port of its
    // choice.
    if (err == EADDRINUSE && port < std::numeric_limits<uint16_t>::max()) {
      QUON_LOG_DEBUG(PARALLEL_CONFIG_LOG_TARGET, "Worker master cannot bind to port {}, trying port {}: {}", port,
                     port + 1, os_error_text(err));
      ++port;
      continue;
    }
    // The kernel can create IPv6 sockets but the address is not configured, as when IPv6 is
    // disabled on the interfaces.
    if (err == EADDRNOTAVAIL && ipv6) {
      host = v4_host;
      ipv6 = false;
      continue;
    }
    QUON_LOG_ERROR(PARALLEL_CONFIG_LOG_TARGET, "Cannot listen on scheduler port {} addr={}: {}", port, text,
                   os_error_text(err));
    return std::unexpected(
        hub::Error::other(fmt::format("Cannot listen on scheduler port {}: {}", port, os_error_text(err))));
  }
  // Owned again, so that the error returns below close the descriptor.
  infra::UniqueFd listener(fd);
  if (::listen(fd, LISTEN_BACKLOG) != 0) {
    return std::unexpected(
        hub::Error::io_errno(errno).context("cannot listen on socket").context("cannot starting listening on socket"));
  }
  // The port actually bound (the configured one unless it was 0).
  auto local = QUON_TRY(hub::net::local_addr(fd));
  const uint16_t bound_port =
      ntohs(local.family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(local.get())->sin6_port
                                       : reinterpret_cast<const sockaddr_in*>(local.get())->sin_port);

  std::string announce_host;
  if (single) {
    announce_host = std::string(host);
  } else {
    // The listener is bound to the wildcard address, which names no machine to connect to, so an
    // address of this host has to be found.
    auto self = QUON_TRY(reachable_address(ipv6));
    announce_host = std::move(self);
  }

  auto hub = std::make_unique<hub::direct::DirectSocketHub>(listener.release());
  hub->set_check_serials(check_serials);
  ParallelSession session;
  // The session and the hub must hold the same secret: clients take theirs from the session, and
  // the hub checks it in their hello.
  session.secret = hub::new_session_secret();
  hub->set_secret(session.secret);
  session.master_addr = fmt::format("{}:{}", announce_host, bound_port);
  session.node_index = config.node_index;
  session.total_nodes = config.total_nodes;
  session.job = std::move(job);
  return MasterHub{std::move(session), std::move(hub)};
}

hub::Result<MasterHub> new_tunnel_master(const env::RoleConfig& role, const ParallelConfig& config, JobRef job,
                                         TunnelTransport* tunnel) {
  auto tls = role.build_client_config();
  if (!tls) return std::unexpected(hub::Error::from_infra(tls.error()).context("building TLS client config"));
  // The configuration call can succeed and still yield a null pointer; that is the insecure mode.
  if (*tls == nullptr)
    return std::unexpected(hub::Error::other("tunnels require TLS (not supported in insecure mode)"));
  if (tunnel == nullptr) return std::unexpected(hub::Error::other("no WebSocket tunnel transport available"));
  // Read before `job` is moved into the session below.
  const std::string session_id = job.id.to_string();
  const std::string& web_addr = role.env.web_addr;
  hub::SessionSecret secret = hub::new_session_secret();
  auto factory = QUON_TRY(tunnel->make_factory(web_addr, session_id, *tls, secret));
  auto hub = QUON_TRY_CTX(tunnel->open_hub(*factory), fmt::format("connecting to tunnel server {}", web_addr));
  ParallelSession session;
  session.master_addr = web_addr;
  session.node_index = config.node_index;
  session.total_nodes = config.total_nodes;
  session.job = std::move(job);
  session.tunnel = true;
  session.secret = std::move(secret);
  return MasterHub{std::move(session), std::move(hub)};
}

}  // namespace

// The direct route ignores `tunnel`, and the tunnel route ignores `check_serials`.
hub::Result<MasterHub> new_master(const env::RoleConfig& role, const ParallelConfig& config, JobRef job,
                                  bool check_serials, TunnelTransport* tunnel) {
  if (role.env.use_web_tunnel) return new_tunnel_master(role, config, std::move(job), tunnel);
  return new_direct_master(role, config, std::move(job), check_serials);
}

// Meant for a session from the direct route, where master_addr is host:port; a tunnel session
// keeps the web address in that field.
std::shared_ptr<hub::ClientConnFactory> direct_factory(const ParallelSession& session, bool check_serials) {
  return std::make_shared<hub::direct::DirectSocketFactory>(session.master_addr, check_serials, session.secret);
}

}  // namespace quon::scheduler
