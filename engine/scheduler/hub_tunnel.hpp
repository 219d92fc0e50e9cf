// HubTunnelTransport: the scheduler's `TunnelTransport` over the hub's
// WebSocket relay transport (hub/tunnel_factory.hpp, hub/tunnel_hub.hpp).
//
//   HubTunnelTransport relay;
//   auto master = new_master(role, config, job, true, &relay);
//   auto client = SchedClient::create(role, key, ClientType::Pytest, &relay);
//
// `make_factory` checks the web address, session id and TLS configuration as
// `TunnelFactory::create` does; `open_hub` opens the master's listener for a
// factory this transport made (any other factory is refused with `Other`).
#pragma once

#include "hub/websocket.hpp"
#include "scheduler/tunnel_transport.hpp"

namespace quon::scheduler {

class HubTunnelTransport final : public TunnelTransport {
 public:
  HubTunnelTransport() = default;
  // Time-outs of the relay connections (connect, handshake, stalls).
  explicit HubTunnelTransport(const hub::tunnel::WsOptions& options) : options_(options) {}

  hub::Result<std::unique_ptr<hub::ClientConnFactory>> make_factory(std::string_view web_addr,
                                                                    std::string_view session_id,
                                                                    std::shared_ptr<const env::TlsClientConfig> tls,
                                                                    hub::SessionSecret secret) override;
  hub::Result<std::unique_ptr<hub::Hub>> open_hub(hub::ClientConnFactory& factory) override;

 private:
  hub::tunnel::WsOptions options_;
};

}  // namespace quon::scheduler
