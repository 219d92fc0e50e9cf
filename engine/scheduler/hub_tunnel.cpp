/*
 * Implements the scheduler's tunnel transport with the hub's relay classes: one method makes the
 * factory that clients connect through, the other opens a hub from such a factory.
 */
#include "scheduler/hub_tunnel.hpp"

#include "hub/tunnel_factory.hpp"
#include "hub/tunnel_hub.hpp"

namespace quon::scheduler {

hub::Result<std::unique_ptr<hub::ClientConnFactory>> HubTunnelTransport::make_factory(
    std::string_view web_addr, std::string_view session_id, std::shared_ptr<const env::TlsClientConfig> tls,
    hub::SessionSecret secret) {
  auto made = QUON_TRY(hub::tunnel::TunnelFactory::create(web_addr, std::string(session_id), std::move(tls)));
  auto factory = std::make_unique<hub::tunnel::TunnelFactory>(std::move(made));
  // `create` takes neither the options nor the secret, so both are set here, before the caller can
  // connect through the factory.
  factory->set_options(options_);
  factory->set_secret(std::move(secret));
  return factory;
}

hub::Result<std::unique_ptr<hub::Hub>> HubTunnelTransport::open_hub(hub::ClientConnFactory& factory) {
  // The pointer form of the cast gives null for another factory type instead of throwing.
  auto* tunnel = dynamic_cast<hub::tunnel::TunnelFactory*>(&factory);
  if (tunnel == nullptr) return std::unexpected(hub::Error::other("not a tunnel factory"));
  auto opened = QUON_TRY(hub::tunnel::TunnelHub::create(*tunnel));
  return std::unique_ptr<hub::Hub>(std::move(opened));
}

}  // namespace quon::scheduler
