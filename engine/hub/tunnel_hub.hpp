// TunnelHub: the master's end of the tunnel, one listener WebSocket to the
// relay for the session, and the frame state of every client the relay has
// announced (keyed by `ClientKey`; a later hello with the same key replaces
// the older state).
//
// `poll` waits with poll(2) for the listener and the caller's extra
// descriptors, then drains every message the relay has sent without waiting:
//   Hello         a new client: its state is made, `PollEvent::Hello`
//   Disconnected  the client is forgotten, `PollEvent::Disconnect` with the
//                 relay's reason
//   Data          the frame is checked with the sender's state,
//                 `PollEvent::Message`; from an unknown sender it is dropped
//                 with a warning
//   Notice        logged as a warning
// With a session secret (hub/hello.hpp) a client's hello is held back until
// its first frame, which must be the secret: then the hello is reported (and
// the frame is not); a client whose first frame is anything else is dropped
// with a warning and the relay is asked to close it. The relay builds the
// hello from the client's URL, so the secret travels inside the connection,
// never in a URL.
// Events come in that order: extra descriptors first, then the relay's
// messages in arrival order. The poll fails on a relay message that does not
// decode (`Encoding`; the listener stays open and the messages behind it are
// read by the next poll), on a bad frame (short, serial mismatch), on a close
// of the listener ("tunnel server closed"), on a message that is not binary,
// and on a listener socket that reports an error or hang-up with nothing to
// read. Events gathered before the failure are returned first and the error
// comes from the next poll, so that nothing the relay delivered is lost. The
// hub never reopens its listener.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/frame.hpp"
#include "hub/traits.hpp"
#include "hub/tunnel.hpp"
#include "hub/tunnel_factory.hpp"
#include "hub/websocket.hpp"

namespace quon::hub::tunnel {

class TunnelHub final : public Hub {
 public:
  // Opens "/tunnel/listen/<session>" at `authority` (errors of
  // connect_websocket unchanged, an invalid session id or no TLS
  // configuration as `Other`).
  static Result<std::unique_ptr<TunnelHub>> create(std::string authority, std::string session_id,
                                                   std::shared_ptr<const env::TlsClientConfig> tls,
                                                   const WsOptions& options = {});
  // With the parts (and options) of a factory.
  static Result<std::unique_ptr<TunnelHub>> create(const TunnelFactory& parts);

  Result<std::vector<PollEvent>> poll(Duration timeout, std::span<const int> extra_fds) override;
  // An unknown key fails with `Io` NotConnected "unknown client {}".
  Result<void> send(const ClientKey& key, std::span<const uint8_t> payload) override;
  // Forgets the client and asks the relay to close it, also for a key the hub
  // does not know.
  Result<void> close(const ClientKey& key) override;

  // Every later client must send this secret first (empty: no check).
  void set_secret(SessionSecret secret) { secret_ = std::move(secret); }

  size_t client_count() const { return clients_.size(); }
  bool has_client(const ClientKey& key) const { return clients_.contains(key); }
  int listener_fd() const { return ws_.fd(); }
  void set_send_stall_timeout(std::chrono::milliseconds t) { send_stall_ = t; }

 private:
  explicit TunnelHub(WebSocket ws) : ws_(std::move(ws)) {}

  // Reads the relay's messages until one read would block.
  Result<void> drain(short revents, std::vector<PollEvent>& events);
  Result<void> handle(std::span<const uint8_t> message, std::vector<PollEvent>& events);
  Result<std::vector<PollEvent>> fail(Error err, std::vector<PollEvent>& events);
  Result<void> send_to_relay(std::span<const uint8_t> message);

  // A client the relay announced whose secret has not arrived yet.
  struct Awaiting {
    HelloMsg hello;
    ConnState state;
  };
  // The client's first frame: the secret, or the client is dropped.
  Result<void> check_secret(ClientKey key, Awaiting& a, std::span<const uint8_t> frame, std::vector<PollEvent>& events);

  WebSocket ws_;
  std::unordered_map<ClientKey, ConnState> clients_;
  std::unordered_map<ClientKey, Awaiting> awaiting_;
  SessionSecret secret_;
  std::optional<Error> pending_error_;
  std::chrono::milliseconds send_stall_ = SEND_STALL_TIMEOUT;
  std::vector<uint8_t> out_;  // message buffer, reused across sends
};

}  // namespace quon::hub::tunnel
