// Opening a KV client from the process's role configuration.
//
//   auto kv = quon::kv::connect(role);          // the role's KV address
//   if (!kv) return kv.error();                 // Other "Connecting KV TCP: ..."
//
// The address is the environment's `kv_addr`. An `insecure` environment gets
// plain TCP; otherwise TLS 1.3 with the role's client certificate, the server
// verified against the role's CA for the address's host
// (`RoleConfig::service_client_config`; any certificate only where the role
// opts out of verification).
#pragma once

#include <memory>

#include "env/role_config.hpp"
#include "kv/kv_client.hpp"

namespace quon::kv {

// The endpoint of the role's KV service. Failing to build the TLS
// configuration is `Io`; a secure role without TLS material gets an endpoint
// without connector, which `KvClient::create` refuses.
Result<KvEndpoint> endpoint_for(const env::RoleConfig& role);

// `KvClient::create` for the role's endpoint.
Result<std::unique_ptr<KvClient>> connect_client(const env::RoleConfig& role, const KvOptions& options = {});

// The same, as the provider interface the rest of the system uses.
Result<std::unique_ptr<KvProvider>> connect(const env::RoleConfig& role, const KvOptions& options = {});

// `connect`, except in an offline environment, where there is no service and
// the result is null (savers then store nothing).
Result<std::unique_ptr<KvProvider>> connect_unless_offline(const env::RoleConfig& role);

}  // namespace quon::kv
