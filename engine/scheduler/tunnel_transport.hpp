// TunnelTransport: how the scheduler reaches the hub's WebSocket relay.
//
// The master's parallel session opens its hub through the relay, and a
// scheduler client connects through it, when the environment asks for a
// tunnel. Both pass the relay's web address, the session id (the job id's
// text) and the role's TLS client configuration; the relay transport of the
// hub implements this interface, and callers that run without one refuse
// tunnels.
#pragma once

#include <memory>
#include <string_view>

#include "env/tls_config.hpp"
#include "hub/hello.hpp"
#include "hub/traits.hpp"

namespace quon::scheduler {

class TunnelTransport {
 public:
  virtual ~TunnelTransport() = default;

  // The factory of client connections through the relay at `web_addr` for
  // the session; each connection proves `secret` (none when empty); its
  // errors are the transport's own.
  virtual hub::Result<std::unique_ptr<hub::ClientConnFactory>> make_factory(
      std::string_view web_addr, std::string_view session_id, std::shared_ptr<const env::TlsClientConfig> tls,
      hub::SessionSecret secret) = 0;

  // Opens the master's listening end for the session of a factory that
  // `make_factory` returned; it requires that factory's secret.
  virtual hub::Result<std::unique_ptr<hub::Hub>> open_hub(hub::ClientConnFactory& factory) = 0;
};

}  // namespace quon::scheduler
