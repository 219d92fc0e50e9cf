/*
 * Builds the tunnel's URLs, opens its WebSockets over TLS and pushes whole messages through a
 * nonblocking WebSocket. A send hands its message over once, then alternates between poll and
 * flush until everything is written, an error occurs or the stall limit passes. The calling thread
 * is blocked meanwhile.
 */
#include "hub/tunnel.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "infra/base64.hpp"
#include "infra/errno_text.hpp"
#include "infra/log.hpp"

namespace quon::hub::tunnel {

namespace {

constexpr std::string_view TUNNEL_LOG_TARGET = "quon_hub::tunnel";
constexpr int SEND_WAIT_MS = 1000;

using infra::errno_text;

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// The id enters the path unescaped, here and in client_url, so callers need one that
// valid_session_id accepts.
std::string listener_url(std::string_view session_id) {
  return fmt::format("wss://{}/tunnel/listen/{}", TUNNEL_SERVER_NAME, session_id);
}

std::string client_url(std::string_view session_id, const ClientKey& key, std::span<const uint8_t> hello_data) {
  const auto parts = key.split();
  return fmt::format("wss://{}/tunnel/connect/{}/{}/{}?hellodata={}", TUNNEL_SERVER_NAME, session_id, parts.kind,
                     parts.text, infra::base64_url_encode(hello_data));
}

Result<WebSocket> connect_websocket(std::string_view url, std::string_view authority,
                                    const std::shared_ptr<const env::TlsClientConfig>& tls, const WsOptions& options) {
  if (!tls) return std::unexpected(Error::tls("the tunnel needs a TLS client configuration"));
  return WebSocket::connect(url, authority, tls.get(), options);
}

Result<uint64_t> send_on_nb_websocket(WebSocket& ws, std::span<const uint8_t> message,
                                      std::chrono::milliseconds stall_limit) {
  uint64_t would_block = 0;
  // The message is handed over only here; after WouldBlock the WebSocket holds the unsent rest,
  // and the loop just flushes it.
  auto r = ws.send(WsMessage::Kind::Binary, message);
  auto last_progress = WebSocket::Clock::now();
  uint64_t written = ws.bytes_written();
  while (!r && r.error().is_io(infra::ErrorKind::WouldBlock)) {
    ++would_block;
    pollfd p{ws.fd(), ws.wait_events(), 0};
    const int rc = ::poll(&p, 1, SEND_WAIT_MS);
    // Saved at once because logging may overwrite errno.
    const int err = errno;
    if (rc < 0) {
      QUON_LOG_DEBUG(TUNNEL_LOG_TARGET, "hub send would block, poll result: {}", errno_text(err));
      if (err == EINTR) continue;
      QUON_LOG_WARN(TUNNEL_LOG_TARGET, "hub send poll failed (msg_len={} would_block_count={}): {}", message.size(),
                    would_block, errno_text(err));
      Error e = Error::io_errno(err);
      ws.fail(e);
      return std::unexpected(std::move(e));
    }
    QUON_LOG_DEBUG(TUNNEL_LOG_TARGET, "hub send would block, poll result: {}", rc);
    r = ws.flush();
    const auto now = WebSocket::Clock::now();
    // Progress is counted in bytes, so a slow relay that keeps taking a few restarts the clock;
    // the limit bounds the silence, not the whole send.
    if (ws.bytes_written() != written) {
      written = ws.bytes_written();
      last_progress = now;
    } else if (!r && r.error().is_io(infra::ErrorKind::WouldBlock) && now - last_progress >= stall_limit) {
      r = std::unexpected(
          Error::io(infra::ErrorKind::TimedOut,
                    fmt::format("timed out: the tunnel server took no data for {} ms", stall_limit.count())));
      // Part of the message may already be on the wire, so nothing further can follow it on this
      // WebSocket. The new error is not WouldBlock, which also ends the loop.
      ws.fail(r.error());
    }
  }
  if (!r) {
    QUON_LOG_WARN(TUNNEL_LOG_TARGET, "hub send failed (msg_len={} would_block_count={}): {}", message.size(),
                  would_block, r.error());
    return std::unexpected(std::move(r.error()));
  }
  return would_block;
}

}  // namespace quon::hub::tunnel
