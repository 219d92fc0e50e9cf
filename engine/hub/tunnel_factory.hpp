// TunnelFactory: opens client connections to the hub through the relay.
//
//   auto f = TunnelFactory::create("https://relay.example:8443", job_uuid_text, role.build_client_config()...);
//   auto conn = f->connect(ClientKey::worker(3), hello_data);
//
// The web address's scheme must be https (any case) or absent; its authority
// (up to the first "/") must carry a port; the session id must be a plain
// path segment; a TLS configuration is required. A connection opens
// "/tunnel/connect/<session>/<kind>/<id>?hellodata=..." (tunnel.hpp): no hello
// message is sent, the relay builds it from the URL. With a session secret
// the connection's first frame is the secret (the hub reports the hello only
// then; tunnel_hub.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hub/hello.hpp"
#include "hub/traits.hpp"
#include "hub/tunnel.hpp"
#include "hub/tunnel_client.hpp"

namespace quon::hub::tunnel {

class TunnelFactory final : public ClientConnFactory {
 public:
  // Fails with `Other`: "tunnel requires https:// (or no scheme), got {}",
  // "tunnel server address has no port: {}", "invalid tunnel session id: {}",
  // "tunnel requires TLS: no TLS client configuration".
  static Result<TunnelFactory> create(std::string_view web_addr, std::string session_id,
                                      std::shared_ptr<const env::TlsClientConfig> tls);

  Result<std::unique_ptr<ClientConn>> connect(const ClientKey& key, std::span<const uint8_t> hello_data) override;
  // The same, returning the concrete connection.
  Result<std::unique_ptr<TunnelClient>> connect_tunnel(const ClientKey& key, std::span<const uint8_t> hello_data);

  const std::string& authority() const { return authority_; }
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<const env::TlsClientConfig>& tls() const { return tls_; }
  // The session secret every connection sends first (empty: none).
  void set_secret(SessionSecret secret) { secret_ = std::move(secret); }
  const SessionSecret& secret() const { return secret_; }
  // Time-outs of the connections this factory opens.
  void set_options(const WsOptions& options) { options_ = options; }
  const WsOptions& options() const { return options_; }

 private:
  TunnelFactory(std::string authority, std::string session_id, std::shared_ptr<const env::TlsClientConfig> tls)
      : authority_(std::move(authority)), session_id_(std::move(session_id)), tls_(std::move(tls)) {}

  std::string authority_;
  std::string session_id_;
  std::shared_ptr<const env::TlsClientConfig> tls_;
  WsOptions options_;
  SessionSecret secret_;
};

}  // namespace quon::hub::tunnel
