/*
 * Turns a role's configuration into a KV client in layers: the endpoint is derived first, the
 * client is created from it, and the outer functions widen the type or skip connecting.
 */
#include "kv/connect.hpp"

namespace quon::kv {

Result<KvEndpoint> endpoint_for(const env::RoleConfig& role) {
  KvEndpoint ep{role.env.kv_addr, role.env.insecure, {}};
  if (ep.insecure) return ep;
  auto config = QUON_TRY_MAP(role.service_client_config(), Error::io);
  if (config) {
    // Holds `config` by value, so the connector does not refer to this function's local.
    ep.tls = [config](std::string_view server_name) -> infra::Result<SslPtr> {
      auto ssl = QUON_TRY(config->new_ssl(server_name));
      return SslPtr(ssl.release());
    };
  }
  return ep;
}

Result<std::unique_ptr<KvClient>> connect_client(const env::RoleConfig& role, const KvOptions& options) {
  auto ep = QUON_TRY(endpoint_for(role));
  return KvClient::create(ep, options);
}

Result<std::unique_ptr<KvProvider>> connect(const env::RoleConfig& role, const KvOptions& options) {
  auto client = QUON_TRY(connect_client(role, options));
  return std::unique_ptr<KvProvider>(std::move(client));
}

Result<std::unique_ptr<KvProvider>> connect_unless_offline(const env::RoleConfig& role) {
  // A success holding null, so callers must test the pointer as well as the result.
  if (role.env.typ == env::EnvType::Offline) return std::unique_ptr<KvProvider>();
  return connect(role);
}

}  // namespace quon::kv
