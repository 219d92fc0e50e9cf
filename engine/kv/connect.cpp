#include "kv/connect.hpp"

namespace quon::kv {

Result<KvEndpoint> endpoint_for(const env::RoleConfig& role) {
  KvEndpoint ep{role.env.kv_addr, role.env.insecure, {}};
  if (ep.insecure) return ep;
  auto config = role.service_client_config();
  if (!config) return std::unexpected(Error::io(std::move(config.error())));
  if (*config) {
    ep.tls = [config = *config](std::string_view server_name) -> infra::Result<SslPtr> {
      auto ssl = config->new_ssl(server_name);
      if (!ssl) return std::unexpected(std::move(ssl.error()));
      return SslPtr(ssl->release());
    };
  }
  return ep;
}

Result<std::unique_ptr<KvClient>> connect_client(const env::RoleConfig& role, const KvOptions& options) {
  auto ep = endpoint_for(role);
  if (!ep) return std::unexpected(std::move(ep.error()));
  return KvClient::create(*ep, options);
}

Result<std::unique_ptr<KvProvider>> connect(const env::RoleConfig& role, const KvOptions& options) {
  auto client = connect_client(role, options);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::unique_ptr<KvProvider>(std::move(*client));
}

Result<std::unique_ptr<KvProvider>> connect_unless_offline(const env::RoleConfig& role) {
  if (role.env.typ == env::EnvType::Offline) return std::unique_ptr<KvProvider>();
  return connect(role);
}

}  // namespace quon::kv
