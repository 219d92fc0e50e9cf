/*
 * Moves bytes to and from the service over a non-blocking socket, waiting in `poll` so that each
 * wait is bounded. With TLS, OpenSSL never touches the socket: it works on two memory BIOs, which
 * `feed_tls` fills from the network and `flush_tls` drains to it. `connect_tcp` makes the stream,
 * `start_tls` must come before any payload when TLS is wanted, and then `write_all` and
 * `read_exact` serve both transports. After each handshake, read or write step, pending output is
 * flushed before the outcome is acted on, because the peer may be waiting for it.
 */
#include "kv/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>

namespace quon::kv {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = Stream::Millis;

// Limits how much ciphertext gathers in memory before it is sent: a 3 MiB value goes out in 48
// chunks.
constexpr size_t TLS_WRITE_CHUNK = 64 * 1024;
constexpr size_t NET_READ_CHUNK = 64 * 1024;

infra::Error timed_out(Millis timeout, std::string_view doing) {
  return {infra::ErrorKind::TimedOut, fmt::format("timed out after {} ms {}", timeout.count(), doing)};
}

// The texts of OpenSSL's error queue (emptied), or `fallback`.
std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// Clamped at zero because `poll` takes a negative time-out as "wait for ever".
Millis remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left.count() > 0 ? left : Millis(0);
}

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// The result borrows `addr`. "kv:9000" gives "kv" and "[::1]:9000" gives "::1"; an address without
// a colon gives none.
std::optional<std::string_view> tls_host(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
  }
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return addr.substr(0, colon);
}

infra::Result<void> check_server_name(std::string_view host) {
  // `inet_pton` needs a terminated string, which a view does not promise. The 16 bytes below fit
  // an IPv6 address, the larger of the two forms.
  std::string text(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) return {};
  std::string_view name = host;
  // One trailing dot marks a fully qualified name and is allowed.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::unexpected(infra::Error::invalid_input("invalid dns name"));
  size_t start = 0;
  // `<=` gives a name that still ends in a dot a last, empty label, which is refused. "kv.." is
  // cut to "kv."; after "kv", `start` is 3, equal to the size, and the label there is empty. For
  // "kv" `start` also becomes 3, but the size is 2, so the loop ends.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::unexpected(infra::Error::invalid_input("invalid dns name"));
    for (char c : label)
      if (!is_dns_label_char(c)) return std::unexpected(infra::Error::invalid_input("invalid dns name"));
    start = dot + 1;
  }
  return {};
}

infra::Result<Stream> Stream::connect_tcp(std::string_view addr, Millis timeout) {
  auto hp = QUON_TRY(split_host_port(addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(hp.port);
  if (int rc = getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(
        infra::Error::other("failed to lookup address information: " + infra::resolver_error_text(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  // Returned as it stands when the list is empty; otherwise the failure of the last address tried
  // replaces it.
  infra::Error last = infra::Error::invalid_input("could not resolve to any addresses");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // The send and receive loops rely on `EAGAIN` to know when to wait, so the socket must be
    // non-blocking from the start.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = infra::Error::last_os_error();
      continue;
    }
    // The stream owns the descriptor from here on, so a failed attempt closes it before the next
    // address is tried. Each address gets the full `timeout`, so three silent ones can take three
    // times as long.
    Stream s(fd);
    const int err = infra::connect_with_timeout(fd, ai->ai_addr, ai->ai_addrlen, timeout);
    if (err == 0) return s;
    last = err == ETIMEDOUT ? timed_out(timeout, "connecting") : infra::Error::from_errno(err);
  }
  return std::unexpected(last);
}

// The source is left with descriptor -1, so its destructor closes nothing.
Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ssl_(std::move(other.ssl_)),
      net_in_(std::exchange(other.net_in_, nullptr)),
      net_out_(std::exchange(other.net_out_, nullptr)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    ssl_ = std::move(other.ssl_);
    net_in_ = std::exchange(other.net_in_, nullptr);
    net_out_ = std::exchange(other.net_out_, nullptr);
  }
  return *this;
}

Stream::~Stream() { close(); }

void Stream::close() {
  // `SSL_set_bio` gave the BIOs to the SSL object, so `net_in_` and `net_out_` only borrow them
  // and must be cleared, not freed.
  ssl_.reset();  // frees both memory BIOs
  net_in_ = net_out_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

infra::Result<void> Stream::wait(bool for_write, Millis timeout, std::string_view doing) {
  // A fixed deadline keeps repeated signals from stretching the wait.
  auto deadline = Clock::now() + timeout;
  pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int rc = poll(&p, 1, static_cast<int>(remaining(deadline).count()));
    // Error and hang-up events also end up here; the send or receive that follows reports them.
    if (rc > 0) return {};
    if (rc == 0) return std::unexpected(timed_out(timeout, doing));
    if (errno != EINTR) return std::unexpected(infra::Error::last_os_error());
  }
}

// `timeout` bounds each wait for buffer space, not the whole transfer, so a slow but steady peer
// is not cut off.
infra::Result<void> Stream::send_raw(const uint8_t* data, size_t len, Millis timeout) {
  while (len > 0) {
    // `MSG_NOSIGNAL` makes a closed peer an `EPIPE` error instead of a signal that would end the
    // process.
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QUON_TRY(wait(true, timeout, "writing to the KV service"));
      continue;
    }
    return std::unexpected(infra::Error::last_os_error());
  }
  return {};
}

infra::Result<size_t> Stream::recv_some(uint8_t* out, size_t len, Millis timeout) {
  for (;;) {
    ssize_t n = ::recv(fd_, out, len, 0);
    // Zero means that the peer has closed its side; callers turn it into an end-of-stream error.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QUON_TRY(wait(false, timeout, "reading from the KV service"));
      continue;
    }
    return std::unexpected(infra::Error::last_os_error());
  }
}

infra::Result<void> Stream::flush_tls(Millis timeout) {
  uint8_t buf[NET_READ_CHUNK];
  while (BIO_ctrl_pending(net_out_) > 0) {
    int n = BIO_read(net_out_, buf, sizeof buf);
    if (n <= 0) break;
    QUON_TRY(send_raw(buf, static_cast<size_t>(n), timeout));
  }
  return {};
}

infra::Result<void> Stream::feed_tls(Millis timeout, std::string_view doing) {
  uint8_t buf[NET_READ_CHUNK];
  auto n = QUON_TRY(recv_some(buf, sizeof buf, timeout));
  if (n == 0)
    return std::unexpected(infra::Error::unexpected_eof(fmt::format("KV service closed the connection {}", doing)));
  BIO_write(net_in_, buf, static_cast<int>(n));
  return {};
}

infra::Result<void> Stream::start_tls(SslPtr ssl, Millis timeout) {
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    // `BIO_free` accepts null, so it does not matter which of the two failed.
    BIO_free(in);
    BIO_free(out);
    return std::unexpected(infra::Error::other(take_openssl_errors("cannot create TLS buffers")));
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  ssl_ = std::move(ssl);
  net_in_ = in;
  net_out_ = out;
  // One deadline covers all round trips of the handshake, so a peer sending a little at a time
  // cannot prolong it.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // `SSL_get_error` also looks at the thread's error queue, so an old entry could make a
    // harmless result look like a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_.get());
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    // Flushed even when the step succeeded or failed: the client's last handshake message, or its
    // alert, may still be in the buffer.
    QUON_TRY(flush_tls(remaining(deadline)));
    if (rc == 1) return {};
    if (err == SSL_ERROR_WANT_READ) {
      if (Clock::now() >= deadline) return std::unexpected(timed_out(timeout, "in the TLS handshake"));
      auto fed = feed_tls(remaining(deadline), "during the TLS handshake");
      // The inner error would name only the time that was left, say 120 ms; this one names the
      // full limit.
      if (!fed && fed.error().kind() == infra::ErrorKind::TimedOut)
        return std::unexpected(timed_out(timeout, "in the TLS handshake"));
      QUON_TRY(std::move(fed));
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    std::string text = take_openssl_errors("TLS handshake failed");
    long verify = SSL_get_verify_result(ssl_.get());
    // Adds the reason the certificate was rejected, such as an unknown issuer.
    if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    return std::unexpected(infra::Error::other(std::move(text)));
  }
}

infra::Result<void> Stream::write_all(std::span<const uint8_t> data, Millis timeout) {
  if (!ssl_) return send_raw(data.data(), data.size(), timeout);
  while (!data.empty()) {
    size_t chunk = std::min(data.size(), TLS_WRITE_CHUNK);
    size_t written = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_.get(), data.data(), chunk, &written);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    QUON_TRY(flush_tls(timeout));
    if (rc == 1) {
      data = data.subspan(written);
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      // `data` has not moved, so the retry passes the same buffer and length, as OpenSSL requires
      // of a repeated write.
      QUON_TRY(feed_tls(timeout, "while writing"));
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    return std::unexpected(infra::Error::other(take_openssl_errors("TLS write failed")));
  }
  return {};
}

infra::Result<void> Stream::read_exact(uint8_t* out, size_t len, Millis timeout) {
  size_t got = 0;
  // Captures by reference, so the text shows the count reached when the stream ended.
  auto early_end = [&] {
    return infra::Error::unexpected_eof(fmt::format("KV service closed the connection after {} of {} bytes", got, len));
  };
  while (got < len) {
    if (!ssl_) {
      auto n = QUON_TRY(recv_some(out + got, len - got, timeout));
      if (n == 0) return std::unexpected(early_end());
      got += n;
      continue;
    }
    size_t n = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_.get(), out + got, len - got, &n);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    // Reading can also produce output, such as the answer to a key update.
    QUON_TRY(flush_tls(timeout));
    if (rc == 1) {
      got += n;
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      auto fed = feed_tls(timeout, "while reading");
      // A bare TCP close lands here and a proper TLS close in `SSL_ERROR_ZERO_RETURN` below; both
      // give the same text as plain TCP.
      if (!fed && fed.error().kind() == infra::ErrorKind::UnexpectedEof) return std::unexpected(early_end());
      QUON_TRY(std::move(fed));
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(early_end());
    return std::unexpected(infra::Error::other(take_openssl_errors("TLS read failed")));
  }
  return {};
}

}  // namespace quon::kv
