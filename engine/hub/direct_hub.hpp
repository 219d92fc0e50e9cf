// DirectSocketHub: the master's end of the direct TCP transport.
//
// It owns the listening socket and one `DirectSocketConn` per client that has
// said hello, keyed by `ClientKey` (a later hello with the same key replaces
// the older connection, which is closed without a close frame). All waiting
// happens in `poll`, with poll(2) over the listener, the clients and the
// caller's extra descriptors; the hub reads only from clients that poll
// reported ready or whose read buffer still holds bytes (a poll with such a
// client does not wait).
//
// One poll returns: `ExtraFd` events in list order, then the clients' events
// client by client (every frame a ready client has buffered, or its
// disconnect), then the hello of at most one newly accepted connection.
//
// Newly accepted connections have the hello time-out (5 s) to deliver their
// hello, which may be at most MAX_HELLO_LEN bytes; a connection that fails
// this, or whose hello does not decode, is dropped without an event or an
// error. So is a hello without the hub's session secret (when it has one),
// and a hello for a key whose connection is still alive (a connection whose
// peer has closed it is replaced: a restarted client reconnects). A client read that fails (serial mismatch, I/O error) fails the poll;
// events gathered earlier in that poll are returned first and the error comes
// from the next poll, so that no received message is lost.
#pragma once

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include "hub/direct_client.hpp"
#include "hub/traits.hpp"

namespace quon::hub::direct {

inline constexpr std::chrono::milliseconds HELLO_TIMEOUT{5000};

class DirectSocketHub final : public Hub {
 public:
  // Takes ownership of a listening socket (made non-blocking, so that an
  // accept after a vanished connection cannot block). No clients;
  // `check_serials` on.
  explicit DirectSocketHub(int listen_fd);
  ~DirectSocketHub() override;
  DirectSocketHub(const DirectSocketHub&) = delete;
  DirectSocketHub& operator=(const DirectSocketHub&) = delete;

  Result<std::vector<PollEvent>> poll(Duration timeout, std::span<const int> extra_fds) override;
  // An unknown key fails with `Io` NotConnected "no such key".
  Result<void> send(const ClientKey& key, std::span<const uint8_t> payload) override;
  // Writes the close frame, shuts the socket down and forgets the client;
  // returns the close-frame write's error. An unknown key is not an error.
  Result<void> close(const ClientKey& key) override;

  // Taken over by every connection accepted afterwards.
  void set_check_serials(bool on) { check_serials_ = on; }
  // Every later hello must carry this secret (empty: no check).
  void set_secret(SessionSecret secret) { secret_ = std::move(secret); }
  bool check_serials() const { return check_serials_; }
  size_t client_count() const { return clients_.size(); }
  bool has_client(const ClientKey& key) const { return clients_.contains(key); }
  int listener_fd() const { return listener_; }

  // For tests: the time a new connection has for its hello, and the read
  // stall time-out of accepted connections.
  void set_hello_timeout(std::chrono::milliseconds t) { hello_timeout_ = t; }
  void set_stall_timeout(std::chrono::milliseconds t) { stall_timeout_ = t; }

 private:
  // Accepts one connection; appends its hello. Errors are the poll's.
  Result<void> accept_one(std::vector<PollEvent>& events);
  Result<std::vector<PollEvent>> fail(Error err, std::vector<PollEvent>& events);

  int listener_;
  std::unordered_map<ClientKey, DirectSocketConn> clients_;
  bool check_serials_ = true;
  SessionSecret secret_;
  std::optional<Error> pending_error_;
  std::chrono::milliseconds hello_timeout_ = HELLO_TIMEOUT;
  std::optional<std::chrono::milliseconds> stall_timeout_;
  // Reused across polls.
  std::vector<pollfd> pfds_;
  std::vector<ClientKey> order_;
};

}  // namespace quon::hub::direct
