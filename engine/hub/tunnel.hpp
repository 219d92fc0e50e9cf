// The WebSocket tunnel transport: hub traffic through a relay server.
//
// The master opens one listener WebSocket for its session (`TunnelHub`,
// tunnel_hub.hpp); every client opens its own (`TunnelClient`, made by
// `TunnelFactory`, tunnel_client.hpp and tunnel_factory.hpp). The relay pairs
// them by the session id in the URLs:
//
//   listener  wss://<server name>/tunnel/listen/<session>
//   client    wss://<server name>/tunnel/connect/<session>/<kind>/<id>?hellodata=<base64url>
//
// where kind and id are the two parts of `ClientKey::split` and the hello data
// is base64 with the URL-safe alphabet and "=" padding. The host of both URLs
// is the web service's fixed TLS server name (TUNNEL_SERVER_NAME): it is the
// name sent and verified in the TLS handshake, while the TCP connection goes
// to the configured web address. The role's TLS client configuration (TLS 1.3,
// the role's CA, its client certificate) is the tunnel's only credential;
// tunnels never run without TLS.
//
// Frames are those of the direct transport (frame.hpp); clients exchange one
// frame per binary WebSocket message with the relay, the hub one message of
// tunnel_protocol.hpp.
//
// Every wait is bounded: connecting and the handshakes by WsOptions, a send by
// its stall limit (no byte written for that long fails it with `Io` TimedOut),
// a client read by its caller's time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "env/deployment.hpp"
#include "env/tls_config.hpp"
#include "hub/client_key.hpp"
#include "hub/error.hpp"
#include "hub/websocket.hpp"

namespace quon::hub::tunnel {

// The web service's TLS server name: the host of the tunnel URLs.
inline constexpr std::string_view TUNNEL_SERVER_NAME = env::DAEMON_TLS_SERVER_NAME;

// How long a send may go without writing a byte before it fails. As the
// direct transport's write limit: a relay that stops reading for this long is
// gone.
inline constexpr std::chrono::milliseconds SEND_STALL_TIMEOUT{600'000};

// Whether `id` may stand in a tunnel URL's path: not empty, letters, digits
// and "-", ".", "_", "~" only.
bool valid_session_id(std::string_view id);

// "wss://<server name>/tunnel/listen/<session>".
std::string listener_url(std::string_view session_id);
// "wss://<server name>/tunnel/connect/<session>/<kind>/<id>?hellodata=<base64url>".
std::string client_url(std::string_view session_id, const ClientKey& key, std::span<const uint8_t> hello_data);

// Opens a WebSocket to `url` over TLS, the TCP connection going to
// `authority`: the configuration's verifier and client certificate, the URL's
// host as server name, ALPN exactly "http/1.1" (the shared configuration keeps
// its own list). Errors as WebSocket::connect.
Result<WebSocket> connect_websocket(std::string_view url, std::string_view authority,
                                    const std::shared_ptr<const env::TlsClientConfig>& tls,
                                    const WsOptions& options = {});

// Sends `message` as one binary WebSocket message, waiting in steps of up to
// one second while the socket cannot take more ("hub send would block, poll
// result: {}" at debug level). Returns how many times it had to wait. Fails
// with the poll's errno, with `Io` TimedOut when nothing was written for
// `stall_limit`, or with the WebSocket's error; failures are logged as
// warnings and leave the WebSocket failed.
Result<uint64_t> send_on_nb_websocket(WebSocket& ws, std::span<const uint8_t> message,
                                      std::chrono::milliseconds stall_limit = SEND_STALL_TIMEOUT);

}  // namespace quon::hub::tunnel
