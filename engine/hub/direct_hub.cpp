/*
 * Serves the clients from one `poll`: listener, clients and extra descriptors are waited on
 * together and turned into events. A ready listener goes to `accept_one`, which reads and judges
 * the hello and enters the connection in `clients_`, where `send` and `close` look keys up. An
 * error met after events were gathered is parked by `fail` and delivered at the start of the next
 * `poll`. No lock guards this state.
 */
#include "hub/direct_hub.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hub/sockets.hpp"
#include "infra/log.hpp"
#include "infra/process_fds.hpp"

namespace quon::hub::direct {

namespace {

constexpr std::string_view DIRECT_HUB_LOG_TARGET = "quon_hub::direct::hub";
// Errors and hang-ups count as ready because the read that follows is what turns them into a
// disconnect or an error.
constexpr short READY = POLLIN | POLLERR | POLLHUP;

// Whether the peer of a connected socket has not closed or reset it.
bool peer_alive(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) < 0) return true;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return false;
  if (p.revents & POLLIN) {
    char b;
    // Peeking leaves the byte for the regular read. A result of 0 is end of stream; an empty or
    // interrupted read says nothing against the peer.
    const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }
  return true;
}

}  // namespace

DirectSocketHub::DirectSocketHub(int listen_fd) : listener_(listen_fd) {
  (void)net::set_nonblocking(listener_, true);
  // The master's alone: the processes it forks (its vassal, and theirs)
  // connect to it and never accept.
  infra::keep_in_this_process(listener_);
}

DirectSocketHub::~DirectSocketHub() {
  clients_.clear();
  if (listener_ >= 0) {
    // Comes before the close: a closed number can be given to another descriptor, which a stale
    // entry would then name.
    infra::forget_process_fd(listener_);
    ::close(listener_);
  }
}

// Ends a poll on an error without losing events: with none gathered the error is returned at once,
// otherwise the events go out as a success and the error waits for the next call.
Result<std::vector<PollEvent>> DirectSocketHub::fail(Error err, std::vector<PollEvent>& events) {
  if (events.empty()) return std::unexpected(std::move(err));
  pending_error_ = std::move(err);
  return std::move(events);
}

Result<std::vector<PollEvent>> DirectSocketHub::poll(Duration timeout, std::span<const int> extra_fds) {
  if (pending_error_) {
    Error err = std::move(*pending_error_);
    // A moved-from optional still holds a value, so without the reset every later poll would fail
    // too.
    pending_error_.reset();
    return std::unexpected(std::move(err));
  }

  pfds_.clear();
  order_.clear();
  // The listener is slot 0, then come the clients in `order_`, then the extras: with two clients,
  // the first extra is slot 3. `order_` holds keys, not iterators, because the client loop erases
  // entries.
  pfds_.push_back({listener_, POLLIN, 0});
  bool buffered = false;
  for (const auto& [key, conn] : clients_) {
    order_.push_back(key);
    pfds_.push_back({conn.as_fd(), POLLIN, 0});
    buffered = buffered || conn.buffered() > 0;
  }
  for (int fd : extra_fds) pfds_.push_back({fd, POLLIN, 0});

  // Bytes already in a read buffer do not make the descriptor readable, so waiting here could hold
  // back a complete frame.
  const int rc = ::poll(pfds_.data(), pfds_.size(), buffered ? 0 : poll_timeout_ms(timeout));
  if (rc < 0) {
    if (errno == EINTR) return std::vector<PollEvent>{};
    return std::unexpected(Error::io_errno(errno));
  }

  std::vector<PollEvent> events;
  const size_t extra_at = 1 + order_.size();
  for (size_t i = 0; i < extra_fds.size(); ++i) {
    if (pfds_[extra_at + i].revents & READY) events.push_back({PollEvent::ExtraFd{i}});
  }

  for (size_t i = 0; i < order_.size(); ++i) {
    auto it = clients_.find(order_[i]);
    if (it == clients_.end()) continue;
    if ((pfds_[1 + i].revents & READY) == 0 && it->second.buffered() == 0) continue;
    for (;;) {
      auto r = it->second.read(std::nullopt);
      if (!r) return fail(std::move(r.error()), events);
      if (r->is_data()) {
        events.push_back({PollEvent::Message{it->first, std::move(r->payload)}});
        if (it->second.buffered() > 0) continue;
      } else if (r->is_closed()) {
        // Copied first, since the erase destroys the entry that `it` refers to.
        ClientKey key = it->first;
        clients_.erase(it);
        events.push_back({PollEvent::Disconnect{key, std::string()}});
      }
      break;  // NoData: a signal interrupted the wait; the next poll reads it
    }
  }

  // Handled after the clients, so a disconnect seen in this poll has already freed its key for a
  // client that reconnects.
  if (pfds_[0].revents & READY) {
    if (auto r = accept_one(events); !r) return fail(std::move(r.error()), events);
  }
  return events;
}

Result<void> DirectSocketHub::accept_one(std::vector<PollEvent>& events) {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Would block, interrupted, or the connection vanished before the accept.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return {};
    return std::unexpected(Error::io_errno(err));
  }
  // Nothing owns `fd` until `conn` is built, so each failure up to there closes it by hand.
  if (auto r = net::set_nodelay(fd); !r) {
    ::close(fd);
    return std::unexpected(std::move(r.error()).context("setting tcp nodelay"));
  }
  if (auto r = net::set_keepalive(fd); !r) {
    ::close(fd);
    return std::unexpected(std::move(r.error()).context("setting TCP keepalive"));
  }
  if (auto r = net::set_buffer_size(fd, SO_RCVBUF, 10 * 1024 * 1024); !r) {
    ::close(fd);
    return std::unexpected(std::move(r.error()).context("setting recv buffer size"));
  }
  DirectSocketConn conn(fd, check_serials_);
  if (stall_timeout_) conn.set_stall_timeouts(*stall_timeout_, WRITE_STALL_TIMEOUT);

  std::string from = "unknown peer";
  if (auto peer = net::peer_addr(fd)) from = peer->to_string();

  // A peer that connects and then sends nothing, too little or too much is
  // dropped; it must not stall or fail the hub.
  const auto deadline = DirectSocketConn::Clock::now() + hello_timeout_;
  std::array<uint8_t, 4> len_bytes;
  if (auto r = conn.safe_read_exact(len_bytes, deadline); !r) {
    QUON_LOG_WARN(DIRECT_HUB_LOG_TARGET, "dropping connection from {}: reading hello: {}", from, r.error());
    return {};
  }
  const uint32_t len = static_cast<uint32_t>(len_bytes[0]) | static_cast<uint32_t>(len_bytes[1]) << 8 |
                       static_cast<uint32_t>(len_bytes[2]) << 16 | static_cast<uint32_t>(len_bytes[3]) << 24;
  // Checked before the vector is sized, so a claimed length cannot make the hub allocate more than
  // the limit.
  if (len > MAX_HELLO_LEN) {
    QUON_LOG_WARN(DIRECT_HUB_LOG_TARGET, "dropping connection from {}: hello of {} bytes exceeds the limit of {} bytes",
                  from, len, MAX_HELLO_LEN);
    conn.shutdown();
    return {};
  }
  std::vector<uint8_t> raw(len);
  // The deadline is the one used for the length: a peer that sends byte by byte gets no fresh time
  // for the body.
  if (auto r = conn.safe_read_exact(raw, deadline); !r) {
    QUON_LOG_WARN(DIRECT_HUB_LOG_TARGET, "dropping connection from {}: reading hello: {}", from, r.error());
    return {};
  }
  auto frame = DirectHello::decode(raw);
  if (!frame) {
    QUON_LOG_DEBUG(DIRECT_HUB_LOG_TARGET, "dropping connection from {}: bad hello: {}", from, frame.error());
    conn.shutdown();
    return {};
  }
  if (!secret_.empty() && !secrets_equal(frame->secret, secret_)) {
    QUON_LOG_WARN(DIRECT_HUB_LOG_TARGET, "dropping connection from {}: hello for {} without the session secret", from,
                  frame->hello.key.pretty());
    conn.shutdown();
    return {};
  }
  HelloMsg& hello = frame->hello;
  // A dead connection stays in the map until the insert below overwrites it; no `Disconnect` is
  // issued for it.
  if (auto old = clients_.find(hello.key); old != clients_.end() && peer_alive(old->second.as_fd())) {
    QUON_LOG_WARN(DIRECT_HUB_LOG_TARGET, "dropping connection from {}: {} is already connected", from,
                  hello.key.pretty());
    conn.shutdown();
    return {};
  }
  conn.handle_hello(hello);
  // Copies the key, so it must come before `hello` is moved into the event.
  clients_.insert_or_assign(hello.key, std::move(conn));
  events.push_back({PollEvent::Hello{std::move(hello)}});
  return {};
}

Result<void> DirectSocketHub::send(const ClientKey& key, std::span<const uint8_t> payload) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return std::unexpected(Error::io(infra::ErrorKind::NotConnected, "no such key"));
  return it->second.send(payload);
}

Result<void> DirectSocketHub::close(const ClientKey& key) {
  // Taken out of the map before the write, so the client is forgotten even when the close frame
  // cannot be sent; `node` keeps the connection alive until the return.
  auto node = clients_.extract(key);
  if (node.empty()) return {};
  auto r = node.mapped().send_close();
  node.mapped().shutdown();
  return r;
}

}  // namespace quon::hub::direct
