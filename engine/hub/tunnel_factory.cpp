/*
 * Checks the parts of a tunnel connection once, then opens client WebSockets from them. `create`
 * tests scheme, authority, session id and TLS configuration in that order and reports the first
 * that fails; of the web address it keeps just the authority, so a path is dropped.
 * `connect_tunnel` builds the URL, connects and sends the session secret, if one is set, before
 * the caller gets the connection; `connect` wraps it and widens the pointer type.
 */
#include "hub/tunnel_factory.hpp"

#include "infra/debug_quote.hpp"
#include "infra/log.hpp"
#include "infra/net.hpp"
#include "infra/url.hpp"

namespace quon::hub::tunnel {

namespace {

constexpr std::string_view TUNNEL_FACTORY_LOG_TARGET = "quon_hub::tunnel::factory";

bool is_https(std::string_view scheme) {
  static constexpr std::string_view HTTPS = "https";
  if (scheme.size() != HTTPS.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != HTTPS[i]) return false;
  }
  return true;
}

}  // namespace

Result<TunnelFactory> TunnelFactory::create(std::string_view web_addr, std::string session_id,
                                            std::shared_ptr<const env::TlsClientConfig> tls) {
  if (auto scheme = infra::get_url_scheme(web_addr); scheme && !is_https(*scheme))
    return std::unexpected(Error::other(fmt::format("tunnel requires https:// (or no scheme), got {}", web_addr)));
  const std::string_view authority = infra::get_url_authority(web_addr);
  // The split serves as a test and its parts are dropped, since the authority is stored whole with
  // its port. Port 99999 fails here like a missing one.
  if (!infra::split_host_port(authority))
    return std::unexpected(Error::other(fmt::format("tunnel server address has no port: {}", web_addr)));
  if (!valid_session_id(session_id))
    return std::unexpected(Error::other("invalid tunnel session id: " + infra::debug_quote(session_id)));
  if (!tls) return std::unexpected(Error::other("tunnel requires TLS: no TLS client configuration"));
  return TunnelFactory(std::string(authority), std::move(session_id), std::move(tls));
}

Result<std::unique_ptr<TunnelClient>> TunnelFactory::connect_tunnel(const ClientKey& key,
                                                                    std::span<const uint8_t> hello_data) {
  const std::string url = client_url(session_id_, key, hello_data);
  auto ws = QUON_TRY(connect_websocket(url, authority_, tls_, options_));
  QUON_LOG_INFO(TUNNEL_FACTORY_LOG_TARGET, "Client {} connected to tunnel server at {}, url={}", key, authority_, url);
  auto client = std::make_unique<TunnelClient>(std::move(ws), ConnState::fresh(key.pretty(), true));
  // Sent before the client is returned, so no payload of the caller can get ahead of the secret.
  // If the send fails, the client is destroyed and the caller gets the error alone.
  if (!secret_.empty()) {
    QUON_TRY(client->send(secret_));
  }
  return client;
}

Result<std::unique_ptr<ClientConn>> TunnelFactory::connect(const ClientKey& key, std::span<const uint8_t> hello_data) {
  auto c = QUON_TRY(connect_tunnel(key, hello_data));
  return std::unique_ptr<ClientConn>(std::move(c));
}

}  // namespace quon::hub::tunnel
