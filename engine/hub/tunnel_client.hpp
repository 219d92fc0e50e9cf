// TunnelClient: one client's connection to the hub through the relay.
//
// Every frame (frame.hpp) travels as one binary WebSocket message. `read`
// reads without waiting first, then waits with poll(2) for the caller's
// time-out (none: without limit); a message that has only partly arrived
// gives NoData once the time-out is spent. A close message from the relay
// (the hub closed the client) gives Closed; any other message kind fails with
// `Other` "Unexpected websocket message"; a WebSocket error is logged, the
// WebSocket is closed (best effort) and the error returned. Sends wait while
// the relay is not reading, at most the send stall limit without progress.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "hub/frame.hpp"
#include "hub/traits.hpp"
#include "hub/tunnel.hpp"
#include "hub/websocket.hpp"

namespace quon::hub::tunnel {

class TunnelClient final : public ClientConn {
 public:
  TunnelClient(WebSocket ws, ConnState state) : ws_(std::move(ws)), state_(std::move(state)) {}

  // Frames the payload with the connection's state and sends it.
  Result<void> send(std::span<const uint8_t> payload) override;
  Result<ReadResult> read(std::optional<Duration> timeout) override;
  // The TCP socket. Messages already taken off it are returned by a read with
  // a zero time-out.
  int as_fd() const override { return ws_.fd(); }

  ConnState& state() { return state_; }
  WebSocket& websocket() { return ws_; }
  void set_send_stall_timeout(std::chrono::milliseconds t) { send_stall_ = t; }

 private:
  Result<ReadResult> handle(WsMessage msg);

  WebSocket ws_;
  ConnState state_;
  std::vector<uint8_t> out_;  // frame buffer, reused across sends
  std::chrono::milliseconds send_stall_ = SEND_STALL_TIMEOUT;
};

}  // namespace quon::hub::tunnel
