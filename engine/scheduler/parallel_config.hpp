// Opening the master's hub for a run over nodes. The value types of the run's
// layout (`ParallelConfig`, `ParallelSession`) are in jobs/parallel.hpp.
//
// `new_master` opens the master's hub: a TCP listener, or the relay when the
// environment asks for a web tunnel.
//
// Log target "quon_scheduler::parallel_config".
#pragma once

#include <memory>
#include <string_view>

#include "env/role_config.hpp"
#include "hub/traits.hpp"
#include "jobs/parallel.hpp"
#include "scheduler/tunnel_transport.hpp"

namespace quon::scheduler {

// A host (or address) other nodes reach this machine by, for the master's announce.
inline constexpr std::string_view MASTER_HOST_VAR = "QUON_MASTER_HOST";

// The master's hub and the session that announces it.
struct MasterHub {
  jobs::ParallelSession session;
  std::unique_ptr<hub::Hub> hub;
};

// Opens the master's hub and describes it.
//
// Direct (the environment's use_web_tunnel off): binds a TCP listener from
// the environment's master_default_port upward (next port while the address
// is in use; from the IPv6 host to its IPv4 fallback when IPv6 is not
// available), on loopback ("[::1]", else "127.0.0.1") for one node, on every
// address ("[::]", else "0.0.0.0") for more; announces the loopback host, or
// for more nodes a reachable one: QUON_MASTER_HOST when set, else the
// address of the interface that holds the default route, with the bound
// port. The hub checks frame serials when `check_serials` is on, and
// requires the new session secret in every hello.
//
// Tunnel: needs the role's TLS material ("tunnels require TLS (not
// supported in insecure mode)") and `tunnel`; announces the web address.
hub::Result<MasterHub> new_master(const env::RoleConfig& role, const jobs::ParallelConfig& config, jobs::JobRef job,
                                  bool check_serials, TunnelTransport* tunnel = nullptr);

// The factory through which this node's vassal and workers reach a direct
// master, with the session's secret.
std::shared_ptr<hub::ClientConnFactory> direct_factory(const jobs::ParallelSession& session, bool check_serials);

}  // namespace quon::scheduler
