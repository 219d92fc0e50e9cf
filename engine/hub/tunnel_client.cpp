/*
 * Carries one client's payloads over its WebSocket, blocking the caller while it waits. A send
 * frames the payload into a reused buffer and leaves the waiting to send_on_nb_websocket; a read
 * takes whole WebSocket messages and passes them to `handle`, which unframes them.
 */
#include "hub/tunnel_client.hpp"

#include <poll.h>

#include <cerrno>

#include "infra/log.hpp"

namespace quon::hub::tunnel {

namespace {

constexpr std::string_view TUNNEL_CLIENT_LOG_TARGET = "quon_hub::tunnel::client";
constexpr size_t KEEP_OUT_BUFFER = 1 << 20;

}  // namespace

Result<void> TunnelClient::send(std::span<const uint8_t> payload) {
  out_.clear();
  if (auto r = state_.encode_into(payload, out_); !r) return r;
  auto r = send_on_nb_websocket(ws_, out_, send_stall_);
  // clear() keeps the capacity, so one huge message would hold its memory for the connection's
  // life; the swap releases buffers above 1 MiB, whether or not the send succeeded.
  if (out_.capacity() > KEEP_OUT_BUFFER) std::vector<uint8_t>().swap(out_);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<ReadResult> TunnelClient::handle(WsMessage msg) {
  switch (msg.kind) {
    case WsMessage::Kind::Binary: {
      // Has to precede the erase, which needs at least FRAME_HEADER_LEN bytes; a decoding error
      // returns from here.
      QUON_TRY(state_.decode(msg.data));
      msg.data.erase(msg.data.begin(), msg.data.begin() + FRAME_HEADER_LEN);
      return ReadResult::data(std::move(msg.data));
    }
    case WsMessage::Kind::Close: return ReadResult::closed();
    default: return std::unexpected(Error::other("Unexpected websocket message"));
  }
}

Result<ReadResult> TunnelClient::read(std::optional<Duration> timeout) {
  // A message may already sit in the WebSocket's buffers, where poll on the socket would not
  // notice it.
  auto m = ws_.read();
  if (m) return handle(std::move(*m));
  if (!m.error().is_io(infra::ErrorKind::WouldBlock)) {
    QUON_LOG_ERROR(TUNNEL_CLIENT_LOG_TARGET, "Unexpected websocket event: {}", m.error());
    ws_.close();
    return std::unexpected(std::move(m.error()));
  }
  if (timeout && *timeout <= Duration::zero()) return ReadResult::no_data();

  using Clock = WebSocket::Clock;
  std::optional<Clock::time_point> deadline;
  // Fixed once, so that signals and partial messages do not extend the wait: with 500 ms and a
  // fragment after 200, the next poll gets 300.
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    std::optional<Duration> left;
    if (deadline) left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*deadline - Clock::now()));
    pollfd p{ws_.fd(), ws_.wait_events(), 0};
    const int rc = ::poll(&p, 1, poll_timeout_ms(left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (rc == 0) return ReadResult::no_data();
    m = ws_.read();
    if (m) return handle(std::move(*m));
    if (m.error().is_io(infra::ErrorKind::WouldBlock)) {
      QUON_LOG_TRACE(TUNNEL_CLIENT_LOG_TARGET, "Message was ready for reading but received only partially");
      // Without a deadline the loop goes on until a whole message or an error arrives.
      if (deadline && Clock::now() >= *deadline) return ReadResult::no_data();
      continue;
    }
    QUON_LOG_ERROR(TUNNEL_CLIENT_LOG_TARGET, "Unexpected websocket error during read: {}", m.error());
    ws_.close();
    return std::unexpected(std::move(m.error()));
  }
}

}  // namespace quon::hub::tunnel
