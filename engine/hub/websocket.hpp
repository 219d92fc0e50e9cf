// WebSocket: the client end of one WebSocket connection (RFC 6455) over TCP,
// with or without TLS, driven from the owner's thread on a non-blocking socket.
//
//   auto ws = WebSocket::connect(url, "relay.example:443", tls_config.get(), {});
//   ws->send(WsMessage::Kind::Binary, bytes);       // queue and flush
//   auto m = ws->read();                            // Io WouldBlock: nothing complete yet
//
// `connect` blocks, within bounded time-outs, for the TCP connect (each
// resolved address in turn), the TLS handshake and the HTTP upgrade; the
// socket is non-blocking from then on, with TCP_NODELAY and keep-alive (as
// the direct transport: 3 s idle, 2 s interval, 3 probes). Reads never wait: `read` returns one
// complete message or an `Io` error of kind WouldBlock; a message that has
// partly arrived stays buffered until the rest comes. Writes queue a masked
// frame and write as much as the socket takes; the rest stays queued and goes
// out with the next `flush`, `send` or `read`.
//
// Messages are binary, text, ping, pong or close. A ping is answered with a
// pong and reported; a close is answered with a close and reported, after
// which reads fail. Frames from the server must be unmasked and use no
// reserved bits or opcodes; control frames must be short and whole; a close
// carries a code a peer may send and a UTF-8 reason, a text message UTF-8. A
// frame that breaks a rule fails the connection, which the client closes with
// the code that says why (1002 protocol error, 1007 not UTF-8, 1009 too big).
// A message longer than the limit fails as soon as its header says so, before
// anything is allocated for it; the input buffer grows by at most one read
// step (1 MiB) beyond the bytes that have arrived.
//
// Errors: `Io` for socket failures, `Tls` for TLS failures, `Http` when the
// server answers the upgrade with another status (its body as text, empty
// when it is not UTF-8), `WebSocket` for protocol faults.
//
// The framing and the HTTP upgrade are in websocket.cpp; the byte pipe under
// them (connecting, TLS, non-blocking reads and writes) in websocket_pipe.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env/ossl.hpp"
#include "env/tls_config.hpp"
#include "hub/error.hpp"

namespace quon::hub::tunnel {

// The longest message read from a WebSocket. Frames carry a 32-bit payload
// length, and the messages of a run (results, collected tests with their
// coverage) are compressed well below this.
inline constexpr size_t MAX_MESSAGE_LEN = size_t{256} << 20;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{30'000};
// The longest HTTP head of the upgrade answer, and the most of a refusal's
// body that is kept.
inline constexpr size_t MAX_HTTP_HEAD = 64 * 1024;
inline constexpr size_t MAX_HTTP_BODY = 64 * 1024;

struct WsOptions {
  // Per resolved address.
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  // The TLS handshake and the HTTP upgrade together.
  std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT;
  size_t max_message_len = MAX_MESSAGE_LEN;
};

struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  // The payload; for a close, the reason's bytes.
  std::vector<uint8_t> data;
  // The status code of a close that carried one.
  std::optional<uint16_t> close_code;

  // "Binary(12 bytes)", "Ping(0 bytes)", "Close(1000, \"bye\")", "Close(none)".
  std::string describe() const;
};

// A parsed ws:// or wss:// URL.
struct WsUrl {
  bool tls = false;
  std::string host;      // for the Host header
  std::string resource;  // path and query, at least "/"

  // Fails with `WebSocket` "URL error: ..." for another scheme, an empty host
  // or characters that have no place in a request line.
  static Result<WsUrl> parse(std::string_view url);
};

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `authority` ("host:port", "[v6]:port") and upgrades to
  // WebSocket with the request of `url`. With `tls` the session uses the
  // configuration's verifier and client certificate for the URL's host as
  // server name, offering exactly the ALPN protocol "http/1.1" (the shared
  // configuration is not changed); a wss URL without `tls` fails.
  static Result<WebSocket> connect(std::string_view url, std::string_view authority, const env::TlsClientConfig* tls,
                                   const WsOptions& options = {});

  WebSocket(WebSocket&& other) noexcept;
  WebSocket& operator=(WebSocket&& other) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Closes the socket without a closing handshake.
  ~WebSocket();

  // One complete message, or `Io` WouldBlock. Queued output is flushed first
  // as far as the socket takes it.
  Result<WsMessage> read();
  // Queues one unfragmented message (masked) and flushes. `Io` WouldBlock
  // means the message is queued and part of it is still to be written.
  Result<void> send(WsMessage::Kind kind, std::span<const uint8_t> payload);
  // Writes queued output: `Io` WouldBlock when some remains; a write of 0
  // bytes fails with ConnectionReset "Connection reset while sending".
  Result<void> flush();
  // Bytes written to the socket so far (progress of a blocked sender).
  uint64_t bytes_written() const { return written_; }
  // Best effort: queues a close (code 1000 unless given), flushes once
  // without waiting, ignores every error.
  void close(uint16_t code = 1000);

  int fd() const { return fd_; }
  // Whether output is queued.
  bool wants_write() const { return tx_pos_ < tx_.size(); }
  // The poll(2) events a blocked operation waits for: what the TLS layer
  // asked for last, else readability (and writability with queued output).
  short wait_events() const;
  // Whether input that a read has already taken off the socket may hold a
  // message: a complete frame in the buffer, or TLS records not yet decrypted.
  bool has_buffered_input() const;
  // After a fatal error every operation fails with it again.
  void fail(Error err);
  bool failed() const { return failed_.has_value(); }
  // Whether the socket is under TLS, and the ALPN protocol it agreed on.
  bool is_tls() const { return ssl_ != nullptr; }
  std::string alpn() const;

 private:
  WebSocket(int fd, env::ossl::SslPtr ssl, size_t max_message_len);

  // Reads what the socket has into the input buffer: bytes read, 0 at end of
  // stream, or an error (WouldBlock included).
  Result<size_t> fill(size_t want);
  Result<size_t> io_read(uint8_t* buf, size_t n);
  Result<size_t> io_write(const uint8_t* buf, size_t n);
  Error tls_failure(int ssl_error, int ret, std::string_view what);
  // A complete message from the buffer, nothing when more input is needed,
  // or a protocol error.
  Result<std::optional<WsMessage>> parse_buffered();
  void queue(uint8_t opcode, std::span<const uint8_t> payload);
  void compact_input();

  // The blocking steps of `connect`.
  Result<void> tls_handshake(Clock::time_point deadline);
  Result<void> write_all_until(std::span<const uint8_t> bytes, Clock::time_point deadline);
  Result<size_t> read_some_until(Clock::time_point deadline, std::string_view what);
  Result<void> upgrade(const WsUrl& url, Clock::time_point deadline);
  Result<void> wait_until(short events, Clock::time_point deadline, std::string_view what);

  int fd_ = -1;
  env::ossl::SslPtr ssl_;
  size_t max_message_len_ = MAX_MESSAGE_LEN;
  // Input: bytes [rx_pos_, rx_.size()) are unparsed.
  std::vector<uint8_t> rx_;
  size_t rx_pos_ = 0;
  // A fragmented message being assembled.
  std::optional<WsMessage::Kind> partial_kind_;
  std::vector<uint8_t> partial_;
  // Output: bytes [tx_pos_, tx_.size()) are queued.
  std::vector<uint8_t> tx_;
  size_t tx_pos_ = 0;
  uint64_t written_ = 0;
  // What the socket or the TLS layer last waited for (POLLIN or POLLOUT).
  short wants_ = 0;
  bool close_sent_ = false;
  // The close code sent when a received frame fails the connection.
  uint16_t fault_code_ = 1002;
  bool close_received_ = false;
  std::optional<Error> failed_;
};

}  // namespace quon::hub::tunnel
