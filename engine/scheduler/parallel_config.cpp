#include "scheduler/parallel_config.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "hub/direct_factory.hpp"
#include "hub/direct_hub.hpp"
#include "hub/net.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "scheduler/host_cores.hpp"
#include "infra/errno_text.hpp"
#include "infra/unique_fd.hpp"
#include "infra/uuid.hpp"

namespace quon::scheduler {

namespace {

constexpr std::string_view TARGET = "quon_scheduler::parallel_config";
constexpr int LISTEN_BACKLOG = 50;

std::optional<std::string> utf8_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !infra::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

using infra::os_error_text;

// The one address the machine's host name resolves to, as host text.
hub::Result<std::string> self_address() {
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
    const std::string text = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc));
    return std::unexpected(hub::Error::other(text).context("Cannot resolve self hostname"));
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
  if (iface.empty()) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> v4, v6;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || iface != a->ifa_name) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET && !v4) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      v4 = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6 && !v6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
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
  if (auto host = utf8_var(MASTER_HOST_VAR); host && !host->empty()) return *host;
  if (auto addr = default_route_address(ipv6)) return *addr;
  return self_address();
}

hub::Result<ParallelSession::Master> new_direct_master(const env::RoleConfig& role, const ParallelConfig& config,
                                                       JobRef job, bool check_serials) {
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
      const int err = errno;
      if (ipv6 && err == EAFNOSUPPORT) {  // a kernel without IPv6
        host = v4_host;
        ipv6 = false;
        continue;
      }
      return std::unexpected(hub::Error::io_errno(err).context("Cannot create master socket"));
    }
    infra::UniqueFd sock(s);
    if (::bind(s, addr->get(), addr->len) == 0) {
      fd = sock.release();
      break;
    }
    const int err = errno;
    if (err == EADDRINUSE && port < std::numeric_limits<uint16_t>::max()) {
      QUON_LOG_DEBUG(TARGET, "Worker master cannot bind to port {}, trying port {}: {}", port, port + 1,
                     os_error_text(err));
      ++port;
      continue;
    }
    if (err == EADDRNOTAVAIL && ipv6) {
      host = v4_host;
      ipv6 = false;
      continue;
    }
    QUON_LOG_ERROR(TARGET, "Cannot listen on scheduler port {} addr={}: {}", port, text, os_error_text(err));
    return std::unexpected(
        hub::Error::other(fmt::format("Cannot listen on scheduler port {}: {}", port, os_error_text(err))));
  }
  infra::UniqueFd listener(fd);
  if (::listen(fd, LISTEN_BACKLOG) != 0) {
    return std::unexpected(
        hub::Error::io_errno(errno).context("cannot listen on socket").context("cannot starting listening on socket"));
  }
  // The port actually bound (the configured one unless it was 0).
  auto local = hub::net::local_addr(fd);
  if (!local) return std::unexpected(local.error());
  const uint16_t bound_port = ntohs(local->family() == AF_INET6
                                        ? reinterpret_cast<const sockaddr_in6*>(local->get())->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(local->get())->sin_port);

  std::string announce_host;
  if (single) {
    announce_host = std::string(host);
  } else {
    auto self = reachable_address(ipv6);
    if (!self) return std::unexpected(self.error());
    announce_host = std::move(*self);
  }

  auto hub = std::make_unique<hub::direct::DirectSocketHub>(listener.release());
  hub->set_check_serials(check_serials);
  ParallelSession session;
  session.secret = hub::new_session_secret();
  hub->set_secret(session.secret);
  session.master_addr = fmt::format("{}:{}", announce_host, bound_port);
  session.node_index = config.node_index;
  session.total_nodes = config.total_nodes;
  session.job = std::move(job);
  return ParallelSession::Master{std::move(session), std::move(hub)};
}

hub::Result<ParallelSession::Master> new_tunnel_master(const env::RoleConfig& role, const ParallelConfig& config,
                                                       JobRef job, TunnelTransport* tunnel) {
  auto tls = role.build_client_config();
  if (!tls) return std::unexpected(hub::Error::other(tls.error().to_string()).context("building TLS client config"));
  if (*tls == nullptr) return std::unexpected(hub::Error::other("tunnels require TLS (not supported in insecure mode)"));
  if (tunnel == nullptr) return std::unexpected(hub::Error::other("no WebSocket tunnel transport available"));
  const std::string session_id = job.id.to_string();
  const std::string& web_addr = role.env.web_addr;
  auto factory = tunnel->make_factory(web_addr, session_id, *tls);
  if (!factory) return std::unexpected(factory.error());
  auto hub = tunnel->open_hub(**factory);
  if (!hub) return std::unexpected(hub.error().context(fmt::format("connecting to tunnel server {}", web_addr)));
  ParallelSession session;
  session.master_addr = web_addr;
  session.node_index = config.node_index;
  session.total_nodes = config.total_nodes;
  session.job = std::move(job);
  session.tunnel = true;
  return ParallelSession::Master{std::move(session), std::move(*hub)};
}

}  // namespace

infra::Result<uint64_t> get_num_from_env(std::string_view name) {
  auto value = utf8_var(name);
  if (!value) return std::unexpected(infra::Error::not_found(fmt::format("{} env var is not set", name)));
  std::string_view digits(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto not_a_number = [&] { return std::unexpected(infra::Error::invalid_input(fmt::format("{} is not a number", name))); };
  if (digits.empty()) return not_a_number();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_number();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return not_a_number();
    n = n * 10 + d;
  }
  return n;
}

uint64_t ParallelConfig::default_workers(uint64_t cores) {
  float f = static_cast<float>(cores) * 0.6f;
  f = std::max(std::ceil(f), 1.0f);
  if (f >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

ParallelConfig ParallelConfig::default_config() {
  ParallelConfig c;
  c.session_id = fmt::format("quon:standalone:{}", infra::new_uuid_v4());
  c.num_cores = available_parallelism().value_or(1);
  c.node_index = 0;
  c.total_nodes = 1;
  c.workers_per_node = default_workers(c.num_cores);
  return c;
}

infra::Result<ParallelConfig> ParallelConfig::create(std::optional<uint64_t> workers) {
  if (workers && *workers == 0) {
    return std::unexpected(infra::Error::invalid_input("workers per node must be at least 1"));
  }
  if (utf8_var("GITLAB_CI") == "true") {
    auto index = get_num_from_env("CI_NODE_INDEX");
    if (index && *index == 0) {
      QUON_LOG_WARN(TARGET, "CI_NODE_INDEX is 0 but counts from 1; running standalone");
    } else if (index) {
      auto total = get_num_from_env("CI_NODE_TOTAL");
      if (!total) return std::unexpected(total.error());
      auto pipeline = utf8_var("CI_PIPELINE_ID");
      if (!pipeline) return std::unexpected(infra::Error::not_found("CI_PIPELINE_ID env var is not set"));
      auto cores = available_parallelism();
      if (!cores) return std::unexpected(cores.error());
      if (*index > *total) {
        return std::unexpected(
            infra::Error::invalid_input(fmt::format("CI_NODE_INDEX {} is above CI_NODE_TOTAL {}", *index, *total)));
      }
      ParallelConfig c;
      c.session_id = fmt::format("quon:gitlab:pipeline:{}", *pipeline);
      c.num_cores = *cores;
      c.node_index = *index - 1;
      c.total_nodes = *total;
      c.workers_per_node = workers.value_or(*cores);
      if (c.workers_per_node > std::numeric_limits<uint64_t>::max() / c.total_nodes) {
        return std::unexpected(infra::Error::invalid_input(
            fmt::format("too many workers: {} nodes of {} workers", c.total_nodes, c.workers_per_node)));
      }
      return c;
    }
  }
  auto cores = available_parallelism();
  if (!cores) return std::unexpected(cores.error());
  ParallelConfig c = default_config();
  c.num_cores = *cores;
  c.workers_per_node = workers.value_or(default_workers(*cores));
  return c;
}

std::vector<uint64_t> ParallelConfig::calc_affinity(uint64_t worker, uint64_t first_cpu) const {
  const uint64_t slot = worker % std::max<uint64_t>(workers_per_node, 1);
  const uint64_t free = first_cpu >= num_cores ? 0 : num_cores - first_cpu;
  if (slot < free / 2) return {first_cpu + 2 * slot};
  std::vector<uint64_t> cpus;
  for (uint64_t cpu = first_cpu; cpu < num_cores; ++cpu) cpus.push_back(cpu);
  return cpus;
}

hub::Result<ParallelSession::Master> ParallelSession::new_master(const env::RoleConfig& role,
                                                                 const ParallelConfig& config, JobRef job,
                                                                 bool check_serials, TunnelTransport* tunnel) {
  if (role.env.use_web_tunnel) return new_tunnel_master(role, config, std::move(job), tunnel);
  return new_direct_master(role, config, std::move(job), check_serials);
}

std::string ParallelSession::master_addr_var() const {
  if (tunnel) return fmt::format("tunnel:{}:{}", master_addr, job.id.to_string());
  return fmt::format("direct:{}", master_addr);
}

void ParallelSession::fill_subproc_env(std::map<std::string, std::string>& env) const {
  env.insert_or_assign(std::string(MASTER_ADDR_VAR), master_addr_var());
  env.insert_or_assign(std::string(hub::SESSION_SECRET_VAR), hub::secret_to_hex(secret));
}

std::shared_ptr<hub::ClientConnFactory> ParallelSession::direct_factory(bool check_serials) const {
  return std::make_shared<hub::direct::DirectSocketFactory>(master_addr, check_serials, secret);
}

infra::Result<ParallelSession> ParallelSession::decode(std::span<const uint8_t> bytes) {
  return infra::decode<ParallelSession>(bytes);
}

}  // namespace quon::scheduler
