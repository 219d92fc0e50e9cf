// The byte stream under the KV client: a TCP connection, optionally with TLS
// on top, where every connect, read and write waits at most a time-out.
//
//   auto s = Stream::connect_tcp("kv.example:9000", 10s);
//   s->start_tls(std::move(ssl), 10s);            // the handshake
//   s->write_all(frame, 30s);
//   s->read_exact(buf, n, 30s);
//
// TLS runs over memory buffers that this class moves to and from the socket,
// so one poll loop serves both kinds of stream, writes never raise SIGPIPE,
// and a large write is encrypted piece by piece rather than all at once.
// Dropping a stream closes the socket without further traffic (no TLS
// close_notify). A time-out is an error of kind TimedOut; the peer closing
// early is UnexpectedEof.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "infra/error.hpp"
#include "infra/net.hpp"

namespace quon::kv {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Makes the TLS connection object for one server name (a DNS name or an IP
// address literal): TLS 1.3, the client certificate, SNI and the server
// certificate check belong to it.
using TlsConnector = std::function<infra::Result<SslPtr>(std::string_view server_name)>;

// "host:port" or "[v6 address]:port" (infra/net.hpp).
using infra::HostPort;
using infra::split_host_port;

// The TLS host of an address: the text inside its brackets for "[v6]..."
// and otherwise the text before the first ":"; none without a ":".
std::optional<std::string_view> tls_host(std::string_view addr);

// Checks that `host` can serve as a TLS server name: an IPv4 or IPv6 address
// literal, or a DNS name (labels of letters, digits, "-" and "_", 1 to 63
// bytes each, not starting or ending with "-", 253 bytes in all, an optional
// final ".").
infra::Result<void> check_server_name(std::string_view host);

class Stream {
 public:
  using Millis = std::chrono::milliseconds;

  // Resolves `addr` and tries each address in turn, each for at most
  // `timeout`; the last failure is returned.
  static infra::Result<Stream> connect_tcp(std::string_view addr, Millis timeout);

  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  // Runs the TLS client handshake over the connection, within `timeout` in
  // all; afterwards reads and writes go through `ssl`.
  infra::Result<void> start_tls(SslPtr ssl, Millis timeout);
  bool is_tls() const { return ssl_ != nullptr; }

  // Writes all of `data`; each wait for the socket lasts at most `timeout`.
  infra::Result<void> write_all(std::span<const uint8_t> data, Millis timeout);
  // Reads exactly `len` bytes into `out`; each wait lasts at most `timeout`.
  infra::Result<void> read_exact(uint8_t* out, size_t len, Millis timeout);

  int fd() const { return fd_; }

 private:
  explicit Stream(int fd) : fd_(fd) {}
  void close();

  // Waits until the socket is readable (or writable) or the time is up.
  infra::Result<void> wait(bool for_write, Millis timeout, std::string_view doing);
  infra::Result<void> send_raw(const uint8_t* data, size_t len, Millis timeout);
  // Reads what the socket has (at least one byte), or fails; 0 means EOF.
  infra::Result<size_t> recv_some(uint8_t* out, size_t len, Millis timeout);
  // Sends what TLS has queued for the socket.
  infra::Result<void> flush_tls(Millis timeout);
  // Hands TLS the next bytes from the socket; EOF gives UnexpectedEof.
  infra::Result<void> feed_tls(Millis timeout, std::string_view doing);

  int fd_ = -1;
  SslPtr ssl_;
  BIO* net_in_ = nullptr;   // socket -> TLS (owned by ssl_)
  BIO* net_out_ = nullptr;  // TLS -> socket (owned by ssl_)
};

}  // namespace quon::kv
