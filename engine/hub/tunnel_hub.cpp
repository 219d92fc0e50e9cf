/*
 * Runs the hub's listener: turns relay messages into poll events and outgoing payloads into relay
 * messages, all over one WebSocket. `poll` waits, `drain` reads until a read would block, `handle`
 * decodes one message and updates the client maps, and `check_secret` moves a client from
 * `awaiting_` to `clients_`. A `ConnState` holds the serials of one client, so it must see that
 * client's frames once each and in order. Nothing here locks, so calls on one hub must not
 * overlap.
 */
#include "hub/tunnel_hub.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "hub/tunnel_protocol.hpp"
#include "infra/debug_quote.hpp"
#include "infra/errno_text.hpp"
#include "infra/log.hpp"

namespace quon::hub::tunnel {

namespace {

constexpr std::string_view TUNNEL_HUB_LOG_TARGET = "quon_hub::tunnel::hub";
// poll(2) reports these bits even though POLLIN alone is requested.
constexpr short BAD = POLLERR | POLLHUP | POLLNVAL;
// 1 MiB: the largest capacity `out_` may keep between sends.
constexpr size_t HUB_KEEP_OUT_BUFFER = 1 << 20;

// Joins the names of the set bits in table order for the log: POLLIN with POLLHUP gives "POLLIN |
// POLLHUP", and no known bit gives "(empty)".
std::string revents_text(short revents) {
  std::string out;
  const std::pair<short, const char*> names[] = {{POLLIN, "POLLIN"},   {POLLPRI, "POLLPRI"}, {POLLOUT, "POLLOUT"},
                                                 {POLLERR, "POLLERR"}, {POLLHUP, "POLLHUP"}, {POLLNVAL, "POLLNVAL"}};
  for (const auto& [bit, name] : names) {
    if ((revents & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out.empty() ? "(empty)" : out;
}

}  // namespace

Result<std::unique_ptr<TunnelHub>> TunnelHub::create(std::string authority, std::string session_id,
                                                     std::shared_ptr<const env::TlsClientConfig> tls,
                                                     const WsOptions& options) {
  if (!valid_session_id(session_id))
    return std::unexpected(Error::other("invalid tunnel session id: " + infra::debug_quote(session_id)));
  if (!tls) return std::unexpected(Error::other("tunnel requires TLS: no TLS client configuration"));
  const std::string url = listener_url(session_id);
  auto ws = QUON_TRY(connect_websocket(url, authority, tls, options));
  QUON_LOG_INFO(TUNNEL_HUB_LOG_TARGET, "Listener connected to tunnel server at {}, url={}", authority, url);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TunnelHub>(new TunnelHub(std::move(ws)));
}

Result<std::unique_ptr<TunnelHub>> TunnelHub::create(const TunnelFactory& parts) {
  auto hub = create(parts.authority(), parts.session_id(), parts.tls(), parts.options());
  // The secret must be in place before the first `poll`; a hello handled earlier would be reported
  // without the check.
  if (hub) (*hub)->set_secret(parts.secret());
  return hub;
}

// Decides when the caller learns of an error: at once if there are no events to hand over,
// otherwise the events go out as a success and the error waits for the next `poll`.
Result<std::vector<PollEvent>> TunnelHub::fail(Error err, std::vector<PollEvent>& events) {
  if (events.empty()) return std::unexpected(std::move(err));
  pending_error_ = std::move(err);
  return std::move(events);
}

Result<std::vector<PollEvent>> TunnelHub::poll(Duration timeout, std::span<const int> extra_fds) {
  // Reported before the socket is touched, and cleared, so the poll after this one reads on from
  // where the failed one stopped.
  if (pending_error_) {
    Error err = std::move(*pending_error_);
    pending_error_.reset();
    return std::unexpected(std::move(err));
  }

  std::vector<pollfd> pfds;
  pfds.reserve(1 + extra_fds.size());
  // The listener has index 0, so extra descriptor i sits at i + 1 in `pfds`.
  pfds.push_back({ws_.fd(), POLLIN, 0});
  for (int fd : extra_fds) pfds.push_back({fd, POLLIN, 0});
  // Messages already taken off the socket do not make it readable again.
  const bool buffered = ws_.has_buffered_input();
  // With input already buffered the call must not block, but it still runs with a zero time-out to
  // pick up the extra descriptors.
  const int rc = ::poll(pfds.data(), pfds.size(), buffered ? 0 : poll_timeout_ms(timeout));
  if (rc < 0) {
    const int err = errno;
    if (err == EINTR) {
      QUON_LOG_DEBUG(TUNNEL_HUB_LOG_TARGET, "listener poll: EINTR (signal), returning empty events");
      return std::vector<PollEvent>{};
    }
    const char* name = infra::errno_name(err);
    QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "listener poll: errno {} — propagating",
                  name ? name : std::to_string(err).c_str());
    return std::unexpected(Error::io_errno(err));
  }

  std::vector<PollEvent> events;
  for (size_t i = 0; i < extra_fds.size(); ++i) {
    // Hang-up and error count as events too, so the caller gets to read the end of its descriptor.
    // The event carries the index in `extra_fds`, not the descriptor number.
    if (pfds[1 + i].revents & (POLLIN | POLLERR | POLLHUP)) events.push_back({PollEvent::ExtraFd{i}});
  }
  const short revents = pfds[0].revents;
  if (revents & BAD)
    QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "listener socket revents={} — peer gone, draining", revents_text(revents));
  if (revents != 0 || buffered) {
    if (auto r = drain(revents, events); !r) return fail(std::move(r.error()), events);
  }
  return events;
}

// Returns success once a read would block; any other outcome but an interrupted read ends it with
// an error. Events appended before the error stay in `events`, where `fail` finds them.
Result<void> TunnelHub::drain(short revents, std::vector<PollEvent>& events) {
  // Extra descriptors may already have added events; counting from here keeps them from passing
  // for relay traffic in the dead-listener test below.
  const size_t before = events.size();
  for (;;) {
    auto m = ws_.read();
    if (!m) {
      const Error& e = m.error();
      if (e.is_io(infra::ErrorKind::WouldBlock)) {
        // After a hang-up poll(2) returns at once every time, so reporting success with nothing
        // drained would make the caller spin. If something was drained, that goes out first and a
        // later poll ends here.
        if ((revents & BAD) && events.size() == before) {
          QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET,
                        "listener WouldBlock with revents={} and no events drained — treating as dead tunnel",
                        revents_text(revents));
          return std::unexpected(
              Error::io(infra::ErrorKind::UnexpectedEof,
                        fmt::format("tunnel listener half-closed (revents={})", revents_text(revents))));
        }
        return {};
      }
      if (e.is_io(infra::ErrorKind::Interrupted)) {
        QUON_LOG_DEBUG(TUNNEL_HUB_LOG_TARGET, "listener websocket read: EINTR, retrying");
        continue;
      }
      QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "listener websocket read failed: {}", e);
      return std::unexpected(std::move(m.error()));
    }
    switch (m->kind) {
      case WsMessage::Kind::Binary:
        if (auto r = handle(m->data, events); !r) return r;
        break;
      case WsMessage::Kind::Close:
        QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "tunnel server closed listener websocket: frame={}", m->describe());
        return std::unexpected(Error::io(infra::ErrorKind::UnexpectedEof, "tunnel server closed"));
      default:
        QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "unexpected websocket message from tunnel server: {}", m->describe());
        return std::unexpected(Error::io(infra::ErrorKind::Other, "unexpected websocket message from tunnel"));
    }
  }
}

Result<void> TunnelHub::handle(std::span<const uint8_t> message, std::vector<PollEvent>& events) {
  auto msg = QUON_TRY(Tunnel2HubMsg::decode(message));
  if (auto* hello = std::get_if<Tunnel2HubMsg::Hello>(&msg.value)) {
    // Copied, because the hello that holds it is moved away below.
    const ClientKey key = hello->hello.key;
    ConnState state = ConnState::fresh(key.pretty(), true);
    if (!secret_.empty()) {
      awaiting_.insert_or_assign(key, Awaiting{std::move(hello->hello), std::move(state)});
      return {};
    }
    clients_.insert_or_assign(key, std::move(state));
    events.push_back({PollEvent::Hello{std::move(hello->hello)}});
  } else if (auto* gone = std::get_if<Tunnel2HubMsg::Disconnected>(&msg.value)) {
    // A client that never proved the secret was never reported.
    if (awaiting_.erase(gone->client) != 0) return {};
    QUON_LOG_INFO(TUNNEL_HUB_LOG_TARGET, "client {} disconnected: {}", gone->client, gone->reason);
    clients_.erase(gone->client);
    events.push_back({PollEvent::Disconnect{gone->client, std::move(gone->reason)}});
  } else if (auto* data = std::get_if<Tunnel2HubMsg::Data>(&msg.value)) {
    // Looked up before `clients_`, because the first frame of a waiting client is its secret and
    // must not become a message.
    if (auto a = awaiting_.find(data->from); a != awaiting_.end()) {
      const ClientKey key = a->first;
      // Moved out before the erase, which destroys the entry that `a` points to. Whatever the
      // check decides, the client is no longer waiting.
      Awaiting waiting = std::move(a->second);
      awaiting_.erase(a);
      return check_secret(key, waiting, data->data, events);
    }
    auto it = clients_.find(data->from);
    if (it == clients_.end()) {
      QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "message from unknown client {}, ignoring", data->from);
      return {};
    }
    // Checks the frame and advances the expected serial; the payload it returns is not used. A
    // frame shorter than its header fails here, which keeps the erase below within range.
    QUON_TRY(it->second.decode(data->data));
    // Cuts the header off in place, so the same buffer becomes the event's payload.
    data->data.erase(data->data.begin(), data->data.begin() + FRAME_HEADER_LEN);
    events.push_back({PollEvent::Message{data->from, std::move(data->data)}});
  } else if (auto* notice = std::get_if<Tunnel2HubMsg::Notice>(&msg.value)) {
    QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "tunnel server: {}", notice->text);
  }
  return {};
}

// Decoding the secret uses up the client's first serial, so the same state must move on to
// `clients_`: a fresh one would expect serial 0 again and reject the next frame. A wrong secret is
// not itself a poll error; the result is that of the close, which fails if the relay cannot be
// reached.
Result<void> TunnelHub::check_secret(ClientKey key, Awaiting& a, std::span<const uint8_t> frame,
                                     std::vector<PollEvent>& events) {
  auto secret = a.state.decode(frame);
  if (!secret || !secrets_equal(*secret, secret_)) {
    QUON_LOG_WARN(TUNNEL_HUB_LOG_TARGET, "dropping client {}: hello without the session secret", key);
    return close(key);
  }
  clients_.insert_or_assign(key, std::move(a.state));
  events.push_back({PollEvent::Hello{std::move(a.hello)}});
  return {};
}

Result<void> TunnelHub::send_to_relay(std::span<const uint8_t> message) {
  QUON_TRY(send_on_nb_websocket(ws_, message, send_stall_));
  return {};
}

// Builds the whole relay message in `out_` before anything is written, so an encoding failure
// sends nothing.
Result<void> TunnelHub::send(const ClientKey& key, std::span<const uint8_t> payload) {
  auto it = clients_.find(key);
  if (it == clients_.end())
    return std::unexpected(Error::io(infra::ErrorKind::NotConnected, fmt::format("unknown client {}", key)));
  out_.clear();
  if (auto r = encode_send_into(key, it->second, payload, out_); !r) return r;
  auto r = send_to_relay(out_);
  // clear() keeps the capacity, so one large payload would hold its memory for the hub's lifetime;
  // swapping with an empty vector releases it.
  if (out_.capacity() > HUB_KEEP_OUT_BUFFER) std::vector<uint8_t>().swap(out_);
  return r;
}

// `key` is read again after the erase, so it must not refer to the key stored inside `clients_`.
Result<void> TunnelHub::close(const ClientKey& key) {
  QUON_LOG_INFO(TUNNEL_HUB_LOG_TARGET, "sending close for client {}", key);
  clients_.erase(key);
  return send_to_relay(Hub2TunnelMsg{Hub2TunnelMsg::Close{key}}.encode());
}

}  // namespace quon::hub::tunnel
