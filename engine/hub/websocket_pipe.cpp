// The WebSocket's byte pipe: connecting (each resolved address in turn within
// the time-out), the TLS session over the socket with a writer that never
// raises SIGPIPE, the TLS handshake, and reading and writing bytes without
// blocking (a would-block error names the events to wait for). The framing
// and the HTTP upgrade above it are in websocket.cpp.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "hub/sockets.hpp"
#include "hub/websocket.hpp"
#include "hub/websocket_pipe.hpp"
#include "infra/net.hpp"
#include "infra/unique_fd.hpp"

namespace quon::hub::tunnel {

using detail::is_would_block;
using detail::READ_STEP_MIN;
using detail::would_block;

namespace {

// Opens the socket and moves raw bytes for the WebSocket, plain or under TLS, with one error
// convention for both. connect builds the connection through blocking steps, and these loop over
// non-blocking calls and sleep in wait_until between attempts. When io_read or io_write reports
// WouldBlock it leaves the poll events in wants_, so a caller has to wait on that value before
// another transfer overwrites it. One deadline, fixed once TCP is connected, bounds the TLS
// handshake and the upgrade together.
int remaining_ms(WebSocket::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WebSocket::Clock::now()).count();
  // A passed deadline becomes 0, which makes poll check once and return; a negative time-out would
  // make it wait without limit. The cast rounds down, so 0.9 ms left also counts as 0.
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Connects a non-blocking socket to one address within the time-out.
Result<int> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
  infra::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return std::unexpected(Error::io_errno(errno));
  // The error comes back as the return value, not through errno. On failure the UniqueFd closes
  // the socket; on success release() hands it to the caller.
  if (const int err = infra::connect_with_timeout(fd.get(), ai->ai_addr, ai->ai_addrlen, timeout); err != 0) {
    if (err == ETIMEDOUT)
      return std::unexpected(
          Error::io(infra::ErrorKind::TimedOut, fmt::format("connect timed out after {} ms", timeout.count())));
    return std::unexpected(Error::io_errno(err));
  }
  return fd.release();
}

// The TLS session's writing side: send(2) with MSG_NOSIGNAL, so that writing
// to a connection the relay has closed fails with EPIPE instead of raising
// SIGPIPE (OpenSSL's own socket BIO uses write(2)). Reads use OpenSSL's
// socket BIO.
int nosigpipe_write(BIO* b, const char* buf, int len) {
  // The descriptor itself is stored in the BIO's data pointer, put there by connect before the
  // session first writes.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // A retry flag left from an earlier call would make SSL_get_error report a hard failure as
  // WANT_WRITE.
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  // An interrupted send is marked for retry too, so io_write sees WANT_WRITE and reports
  // WouldBlock instead of an error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// OpenSSL flushes its write BIO during the handshake and takes a result of 0 as failure. Nothing
// is buffered here, so a flush simply succeeds.
long nosigpipe_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int nosigpipe_create(BIO* b) {
  // BIO_write refuses a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* nosigpipe_method() {
  // Built once, on first use, and kept for the life of the process because live BIOs point to it.
  // A failed allocation is remembered as null, which connect checks for.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket writer without SIGPIPE");
    if (m) {
      BIO_meth_set_write(m, nosigpipe_write);
      BIO_meth_set_ctrl(m, nosigpipe_ctrl);
      BIO_meth_set_create(m, nosigpipe_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

Error WebSocket::tls_failure(int ssl_error, int ret, std::string_view what) {
  // Saved first, since collecting the OpenSSL errors and formatting text may change errno.
  const int err = errno;
  if (ssl_error == SSL_ERROR_SYSCALL) {
    const std::string queued = env::ossl::take_errors("");
    if (!queued.empty()) return Error::tls(fmt::format("{}: {}", what, queued));
    // With no queued OpenSSL error and no errno to report, the peer has ended the stream in the
    // middle of the operation.
    if (ret == 0 || err == 0)
      return Error::io(infra::ErrorKind::UnexpectedEof, fmt::format("connection closed during {}", what));
    return Error::io_errno(err);
  }
  std::string text = env::ossl::take_errors();
  // A failed certificate check replaces the queued OpenSSL text, because its reason tells the user
  // more.
  if (ssl_ && SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
    text =
        fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get())));
  }
  return Error::tls(fmt::format("{}: {}", what, text));
}

Result<size_t> WebSocket::io_read(uint8_t* buf, size_t n) {
  const int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
  for (;;) {
    if (!ssl_) {
      const ssize_t r = ::recv(fd_, buf, static_cast<size_t>(want), 0);
      if (r >= 0) {
        wants_ = 0;
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wants_ = POLLIN;
        return std::unexpected(would_block());
      }
      return std::unexpected(Error::io_errno(errno));
    }
    // SSL_get_error also looks at this thread's error queue, so an old entry would misclassify the
    // result. errno is cleared as well, so that 0 after the call means no system error occurred.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl_.get(), buf, want);
    if (r > 0) {
      wants_ = 0;
      return static_cast<size_t>(r);
    }
    switch (const int e = SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ: wants_ = POLLIN; return std::unexpected(would_block());
      // Under TLS a read may first have to write protocol data, so the event to wait for need not
      // match the direction of the call.
      case SSL_ERROR_WANT_WRITE: wants_ = POLLOUT; return std::unexpected(would_block());
      // The peer's close_notify becomes 0, the same end-of-stream value that recv gives on a plain
      // socket.
      case SSL_ERROR_ZERO_RETURN: return size_t{0};
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        if (errno == 0) return size_t{0};
        [[fallthrough]];
      default: return std::unexpected(tls_failure(e, r, "reading"));
    }
  }
}

Result<size_t> WebSocket::io_write(const uint8_t* buf, size_t n) {
  const int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
  for (;;) {
    if (!ssl_) {
      const ssize_t r = ::send(fd_, buf, static_cast<size_t>(want), MSG_NOSIGNAL);
      if (r >= 0) {
        wants_ = 0;
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wants_ = POLLOUT;
        return std::unexpected(would_block());
      }
      return std::unexpected(Error::io_errno(errno));
    }
    ERR_clear_error();
    errno = 0;
    // After a WouldBlock the retry must start with the same bytes, although the buffer may have
    // moved. A positive result can be less than asked for, because partial writes are enabled.
    const int r = SSL_write(ssl_.get(), buf, want);
    if (r > 0) {
      wants_ = 0;
      return static_cast<size_t>(r);
    }
    switch (const int e = SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ: wants_ = POLLIN; return std::unexpected(would_block());
      case SSL_ERROR_WANT_WRITE: wants_ = POLLOUT; return std::unexpected(would_block());
      case SSL_ERROR_ZERO_RETURN: return size_t{0};
      case SSL_ERROR_SYSCALL:
        // Unlike in io_read, errno 0 is not treated as a normal end here: tls_failure turns it
        // into UnexpectedEof, since the bytes were not written.
        if (errno == EINTR) continue;
        [[fallthrough]];
      default: return std::unexpected(tls_failure(e, r, "writing"));
    }
  }
}

Result<void> WebSocket::wait_until(short events, Clock::time_point deadline, std::string_view what) {
  for (;;) {
    pollfd p{fd_, events, 0};
    // The time left is worked out again on each pass, so interrupting signals cannot stretch the
    // deadline.
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    // POLLERR and POLLHUP also count as ready; the caller's next transfer then reports the actual
    // error.
    if (rc > 0) return {};
    if (rc == 0) return std::unexpected(Error::io(infra::ErrorKind::TimedOut, fmt::format("timed out {}", what)));
    if (errno != EINTR) return std::unexpected(Error::io_errno(errno));
  }
}

Result<void> WebSocket::tls_handshake(Clock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl_.get());
    if (r == 1) return {};
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The events come straight from SSL_get_error, because SSL_connect is called directly here
      // and does not set wants_.
      if (auto w = wait_until(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "in the TLS handshake"); !w)
        return w;
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    return std::unexpected(tls_failure(e, r, "TLS handshake"));
  }
}

Result<void> WebSocket::write_all_until(std::span<const uint8_t> bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = io_write(bytes.data() + done, bytes.size() - done);
    if (!n) {
      if (!is_would_block(n.error())) return std::unexpected(std::move(n.error()));
      if (auto w = wait_until(wants_, deadline, "sending the WebSocket upgrade"); !w) return w;
      continue;
    }
    // Accepting 0 would make no progress and repeat the loop for ever.
    if (*n == 0) return std::unexpected(Error::io(infra::ErrorKind::WriteZero, "write returned 0"));
    done += *n;
  }
  return {};
}

Result<size_t> WebSocket::read_some_until(Clock::time_point deadline, std::string_view what) {
  for (;;) {
    auto n = fill(READ_STEP_MIN);
    // End of stream passes through as a successful 0, so the caller has to check for it.
    if (n || !is_would_block(n.error())) return n;
    QUON_TRY(wait_until(wants_, deadline, what));
  }
}

Result<WebSocket> WebSocket::connect(std::string_view url, std::string_view authority, const env::TlsClientConfig* tls,
                                     const WsOptions& options) {
  auto parsed = QUON_TRY(WsUrl::parse(url));
  if (parsed.tls && !tls) return std::unexpected(Error::tls("no TLS client configuration for a wss:// URL"));

  const auto hp = infra::split_host_port(authority);
  if (!hp)
    return std::unexpected(
        Error::io(infra::ErrorKind::InvalidInput, fmt::format("invalid address {}: expected host:port", authority)));
  const std::string port = std::to_string(hp->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(Error::io(
        infra::ErrorKind::Other,
        fmt::format("failed to look up address information for {}: {}", authority, infra::resolver_error_text(rc))));
  }
  std::optional<Error> last;
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The time-out applies to each address: two silent ones at the default 10 s take about 20 s.
    // Only the last error is reported, and only if no address connects.
    auto c = connect_one(ai, options.connect_timeout);
    if (c) {
      fd = *c;
      break;
    }
    last = std::move(c.error());
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    return std::unexpected(
        last ? std::move(*last)
             : Error::io(infra::ErrorKind::Other, fmt::format("could not resolve to any address: {}", authority)));
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Hub traffic through the relay: a relay or peer host that vanishes
  // without closing the connection is found by the keep-alive probes, as on
  // the direct transport, instead of leaving a reader waiting for ever.
  (void)net::set_keepalive(fd);

  // From here on ws owns the descriptor, so an early return closes it through the destructor.
  WebSocket ws(fd, nullptr, options.max_message_len);
  const auto deadline = Clock::now() + options.handshake_timeout;
  if (parsed.tls) {
    // The server name is the URL's host without a port.
    std::string server_name = parsed.host;
    if (auto sp = infra::split_host_port(parsed.host)) server_name = sp->host;
    auto ssl = tls->new_ssl(server_name);
    if (!ssl) return std::unexpected(Error::tls(ssl.error().to_string()));
    // ALPN names carry a length prefix: one byte of 8, then eight characters. Subtracting 1 from
    // sizeof drops the terminating zero, which leaves 9 bytes.
    static constexpr unsigned char HTTP11[] = "\x08http/1.1";
    ERR_clear_error();
    // This call returns 0 on success, the reverse of most OpenSSL functions.
    if (SSL_set_alpn_protos(ssl->get(), HTTP11, sizeof HTTP11 - 1) != 0)
      return std::unexpected(Error::tls(env::ossl::take_errors()));
    // BIO_NOCLOSE leaves the descriptor to ws; otherwise freeing the session would close it as
    // well.
    BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* wbio = nosigpipe_method() ? BIO_new(nosigpipe_method()) : nullptr;
    if (!rbio || !wbio) {
      BIO_free(rbio);
      BIO_free(wbio);
      return std::unexpected(Error::tls(env::ossl::take_errors("cannot make the socket BIOs")));
    }
    BIO_set_data(wbio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // The session takes ownership of both BIOs here; up to this point they have to be freed by
    // hand.
    SSL_set_bio(ssl->get(), rbio, wbio);
    // Partial writes let SSL_write return after a finished record, and the moving-buffer mode
    // permits a retry from a different address, as when the output queue has been reallocated.
    SSL_set_mode(ssl->get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes TCP without a close_notify is then reported as a normal end of stream
    // instead of a TLS error.
    SSL_set_options(ssl->get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    ws.ssl_ = std::move(*ssl);
    QUON_TRY(ws.tls_handshake(deadline));
  }
  QUON_TRY(ws.upgrade(parsed, deadline));
  // Clears what the handshake or upgrade last waited for, so that wait_events starts from its
  // default.
  ws.wants_ = 0;
  return ws;
}

}  // namespace quon::hub::tunnel
