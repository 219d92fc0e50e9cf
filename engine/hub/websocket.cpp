/*
 * Runs the client end of a WebSocket connection over a socket descriptor, with or without TLS.
 * WsUrl::parse splits the address, upgrade does the HTTP handshake, and after that read and send
 * exchange frames. Input collects in rx_, with rx_pos_ marking what is already parsed; output
 * collects in tx_, with tx_pos_ marking what has gone out, so either direction can stop at a
 * would-block and go on in a later call. The first lasting error is kept in failed_ and returned
 * by later reads and sends. Pings and close frames are answered from inside read.
 */
#include "hub/websocket.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "hub/websocket_pipe.hpp"
#include "infra/base64.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/sha1.hpp"

namespace quon::hub::tunnel {

using detail::is_would_block;
using detail::READ_STEP_MIN;
using detail::would_block;

namespace {

// Opcodes with bit 3 (0x8) set are control frames; parse_buffered relies on that bit to choose
// which rules a frame must meet.
constexpr uint8_t OP_CONTINUATION = 0x0;
constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_CLOSE = 0x8;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

// Caps how far one read can grow rx_. The length in a frame header is only the peer's claim, so
// the buffer grows in steps as bytes really arrive.
constexpr size_t READ_STEP_MAX = 1 << 20;
// Buffers above this size are released once empty.
constexpr size_t KEEP_BUFFER = 4 << 20;

// Fixed by RFC 6455: both ends append it to the key before hashing, so any change here makes
// upgrade refuse every answer.
constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Error protocol(std::string_view what) { return Error::websocket(fmt::format("Protocol error: {}", what)); }

// The close codes of a failed connection (RFC 6455 7.4.1) beside 1002, the
// protocol error.
constexpr uint16_t CLOSE_INVALID_DATA = 1007;
constexpr uint16_t CLOSE_TOO_BIG = 1009;

// The codes a close frame may carry (RFC 6455 7.4): 1000-1003, 1007-1011 and
// the later registered 1012-1014, and 3000-4999 for libraries and
// applications. 1004, 1005, 1006 and 1015 never travel in a frame; the rest
// below 3000 is reserved.
bool is_valid_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A view, not a copy: it is valid only as long as the bytes behind it stay in place.
std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ASCII only and independent of the locale, which is what header names and URL schemes need; bytes
// above 0x7F pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Returns a view into the argument, so the parsed headers still point into the text they were cut
// from.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // With "keep-alive, Upgrade" the first round compares "keep-alive", the second drops the leading
  // space and matches "upgrade". Without a comma, substr(0, npos) takes the whole rest and the
  // loop ends after that item.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string WsMessage::describe() const {
  switch (kind) {
    case Kind::Text: return fmt::format("Text({} bytes)", data.size());
    case Kind::Binary: return fmt::format("Binary({} bytes)", data.size());
    case Kind::Ping: return fmt::format("Ping({} bytes)", data.size());
    case Kind::Pong: return fmt::format("Pong({} bytes)", data.size());
    case Kind::Close: {
      if (!close_code) return "Close(none)";
      // The reason is held in data without the two code bytes, which parse_buffered has already
      // moved into close_code.
      std::string reason(data.begin(), data.end());
      return fmt::format("Close({}, \"{}\")", *close_code, reason);
    }
  }
  return {};
}

Result<WsUrl> WsUrl::parse(std::string_view url) {
  // Host and resource go unescaped into the request that upgrade writes, where a space, CR or LF
  // would end the request line or header early.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected(Error::websocket("URL error: invalid character in URL"));
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(Error::websocket("URL error: URL has no scheme"));
  WsUrl out;
  const std::string_view scheme = url.substr(0, sep);
  if (iequals(scheme, "wss")) {
    out.tls = true;
  } else if (!iequals(scheme, "ws")) {
    return std::unexpected(Error::websocket(fmt::format("URL error: unsupported URL scheme: {}", scheme)));
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  out.host = std::string(rest.substr(0, end));
  if (out.host.empty()) return std::unexpected(Error::websocket("URL error: no host name in the URL"));
  std::string_view resource = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment is dropped because it is meaningful only to the client and is not part of an HTTP
  // request target.
  if (const size_t hash = resource.find('#'); hash != std::string_view::npos) resource = resource.substr(0, hash);
  // A request target must start with a slash, so an empty path or a bare query gets one put in
  // front.
  if (!resource.starts_with('/')) out.resource.push_back('/');
  out.resource.append(resource);
  return out;
}

WebSocket::WebSocket(int fd, env::ossl::SslPtr ssl, size_t max_message_len)
    : fd_(fd), ssl_(std::move(ssl)), max_message_len_(max_message_len) {}

// The source gives up its descriptor (-1), so its destructor closes nothing, and its positions
// return to 0 to match the buffers moved away.
WebSocket::WebSocket(WebSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      ssl_(std::move(o.ssl_)),
      max_message_len_(o.max_message_len_),
      rx_(std::move(o.rx_)),
      rx_pos_(std::exchange(o.rx_pos_, 0)),
      partial_kind_(std::exchange(o.partial_kind_, std::nullopt)),
      partial_(std::move(o.partial_)),
      tx_(std::move(o.tx_)),
      tx_pos_(std::exchange(o.tx_pos_, 0)),
      written_(o.written_),
      wants_(o.wants_),
      close_sent_(o.close_sent_),
      close_received_(o.close_received_),
      failed_(std::move(o.failed_)) {}

// Destroys this object and builds a new one in its place, so the member list lives only in the
// move constructor. That constructor must stay noexcept: a throw after the destructor call would
// leave no live object here. The self check matters because the destructor closes the descriptor.
WebSocket& WebSocket::operator=(WebSocket&& o) noexcept {
  if (this != &o) {
    this->~WebSocket();
    new (this) WebSocket(std::move(o));
  }
  return *this;
}

// Frees the TLS object before closing the descriptor, so it does not outlive the socket it runs
// on. No close frame is sent and output still queued in tx_ is lost; call close first for an
// orderly end.
WebSocket::~WebSocket() {
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Only the first error is kept: later ones are usually consequences of it, and callers should keep
// seeing the cause.
void WebSocket::fail(Error err) {
  if (!failed_) failed_ = std::move(err);
}

std::string WebSocket::alpn() const {
  if (!ssl_) return {};
  const unsigned char* p = nullptr;
  unsigned len = 0;
  // The protocol name is not null-terminated, so the string has to be built with its length. With
  // nothing negotiated the length is 0 and the result is empty.
  SSL_get0_alpn_selected(ssl_.get(), &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// A non-zero wants_ replaces the usual events entirely. Otherwise POLLOUT is asked for only while
// there is something to write, since an idle socket is nearly always writable and poll would
// return at once each time.
short WebSocket::wait_events() const {
  if (wants_ != 0) return wants_;
  return static_cast<short>(POLLIN | (wants_write() ? POLLOUT : 0));
}

// Grows rx_ by the clamped step, reads straight into the new tail, then cuts it back to what
// arrived. On an error the size returns to the old one, so a would-block leaves a half-received
// frame untouched.
Result<size_t> WebSocket::fill(size_t want) {
  want = std::clamp(want, READ_STEP_MIN, READ_STEP_MAX);
  const size_t old = rx_.size();
  rx_.resize(old + want);
  auto r = io_read(rx_.data() + old, want);
  rx_.resize(old + (r ? *r : 0));
  return r;
}

// Drops consumed input. Must not run while a span into rx_ is still in use, as parse_buffered's
// payload is.
void WebSocket::compact_input() {
  if (rx_pos_ == rx_.size()) {
    rx_.clear();
    rx_pos_ = 0;
    if (rx_.capacity() > KEEP_BUFFER) std::vector<uint8_t>().swap(rx_);
  } else if (rx_pos_ > READ_STEP_MIN && rx_pos_ * 2 > rx_.size()) {
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(rx_pos_));
    rx_pos_ = 0;
  }
}

namespace {

// A frame header in the input: its size, or nothing when incomplete.
struct FrameHead {
  bool fin;
  uint8_t rsv;
  uint8_t opcode;
  bool masked;
  size_t header_len;
  uint64_t len;
};

// Reads the header without consuming it, so it can be repeated as more bytes arrive. For example
// 81 7E 01 2C is a final text frame: 7E (126) says a 16-bit length follows, 0x012C = 300, and
// header_len is 4.
std::optional<FrameHead> parse_head(std::span<const uint8_t> in) {
  if (in.size() < 2) return {};
  FrameHead h{(in[0] & 0x80) != 0,
              static_cast<uint8_t>(in[0] & 0x70),
              static_cast<uint8_t>(in[0] & 0x0F),
              (in[1] & 0x80) != 0,
              2,
              static_cast<uint64_t>(in[1] & 0x7F)};
  if (h.len == 126) {
    if (in.size() < 4) return {};
    h.len = uint64_t{in[2]} << 8 | in[3];
    h.header_len = 4;
  } else if (h.len == 127) {
    if (in.size() < 10) return {};
    h.len = 0;
    for (int i = 0; i < 8; ++i) h.len = h.len << 8 | in[2 + i];
    h.header_len = 10;
  }
  if (h.masked) h.header_len += 4;
  return h;
}

}  // namespace

// Tells whether to call read before waiting in poll: bytes already taken off the socket, in rx_ or
// inside the TLS object, no longer make the descriptor readable. A partial frame in rx_ does not
// count, as it needs more from the socket.
bool WebSocket::has_buffered_input() const {
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
  const auto in = std::span(rx_).subspan(rx_pos_);
  const auto h = parse_head(in);
  return h && in.size() - h->header_len >= h->len;
}

// Returns the next message in rx_, or nullopt when more bytes are needed. The header is checked
// before the payload has arrived, so a bad or oversized frame is refused early. Fragments are
// gathered in partial_ across calls, while control frames between them are returned at once and
// leave partial_ alone.
Result<std::optional<WsMessage>> WebSocket::parse_buffered() {
  for (;;) {
    const auto in = std::span(rx_).subspan(rx_pos_);
    const auto h = parse_head(in);
    if (!h) return std::nullopt;
    if (h->rsv != 0) return std::unexpected(protocol("Reserved bits are non-zero"));
    if (h->masked) return std::unexpected(protocol("Received a masked frame from server"));
    // RFC 6455 requires the top bit of the 64-bit length to be 0. This also keeps the sum for
    // total below from wrapping.
    if (h->header_len == 10 && (h->len >> 63) != 0) return std::unexpected(protocol("Invalid frame length"));
    const bool control = (h->opcode & 0x8) != 0;
    if (control) {
      if (h->opcode != OP_CLOSE && h->opcode != OP_PING && h->opcode != OP_PONG)
        return std::unexpected(protocol(fmt::format("Unknown control frame type: {}", h->opcode)));
      if (!h->fin) return std::unexpected(protocol("Fragmented control frame"));
      if (h->len > 125) return std::unexpected(protocol("Control frame too big (payload must be 125 bytes or less)"));
    } else {
      if (h->opcode != OP_CONTINUATION && h->opcode != OP_TEXT && h->opcode != OP_BINARY)
        return std::unexpected(protocol(fmt::format("Unknown data frame type: {}", h->opcode)));
      if (h->opcode == OP_CONTINUATION && !partial_kind_)
        return std::unexpected(protocol("Continue frame but nothing to continue"));
      if (h->opcode != OP_CONTINUATION && partial_kind_)
        return std::unexpected(protocol("Received a new data frame while a fragmented message is incomplete"));
      // The limit covers the message, not just the frame: with a limit of 1000, 900 bytes gathered
      // and a fragment of 200, total is 1100 and is refused. A message of exactly the limit
      // passes.
      const uint64_t total = (partial_kind_ ? partial_.size() : 0) + h->len;
      if (h->len > max_message_len_ || total > max_message_len_) {
        fault_code_ = CLOSE_TOO_BIG;
        return std::unexpected(
            Error::websocket(fmt::format("Space limit exceeded: Message too long: {} > {}", total, max_message_len_)));
      }
    }
    // Masked frames were refused above, so the input holds at least header_len bytes here and the
    // subtraction cannot wrap.
    if (in.size() - h->header_len < h->len) return std::nullopt;

    const auto payload = in.subspan(h->header_len, static_cast<size_t>(h->len));
    // Only the position moves; the bytes stay in rx_, so payload remains valid until read calls
    // compact_input.
    rx_pos_ += h->header_len + payload.size();
    switch (h->opcode) {
      case OP_PING:
        // Nothing may follow our close frame, so a ping that arrives after it is reported but not
        // answered.
        if (!close_sent_) {
          queue(OP_PONG, payload);
          (void)flush();  // what does not go out now goes with the next read or send
        }
        return WsMessage{WsMessage::Kind::Ping, {payload.begin(), payload.end()}, std::nullopt};
      case OP_PONG: return WsMessage{WsMessage::Kind::Pong, {payload.begin(), payload.end()}, std::nullopt};
      case OP_CLOSE: {
        // The body is either empty or starts with a two-byte code, so a single byte cannot be
        // valid.
        if (payload.size() == 1) return std::unexpected(protocol("Invalid close frame"));
        WsMessage m{WsMessage::Kind::Close, {}, std::nullopt};
        if (payload.size() >= 2) {
          // Big-endian: 03 E8 gives 3 * 256 + 232 = 1000.
          m.close_code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
          if (!is_valid_close_code(*m.close_code))
            return std::unexpected(protocol(fmt::format("Invalid close code: {}", *m.close_code)));
          if (!infra::is_valid_utf8(as_chars(payload.subspan(2)))) {
            fault_code_ = CLOSE_INVALID_DATA;
            return std::unexpected(protocol("Close reason is not UTF-8"));
          }
          m.data.assign(payload.begin() + 2, payload.end());
        }
        close_received_ = true;
        if (!close_sent_) {
          // Echoes the server's code, or 1000 (03 E8) when it sent none. If we closed first, the
          // server's frame is already the answer and nothing more goes out.
          const uint8_t echo[2] = {payload.size() >= 2 ? payload[0] : uint8_t{0x03},
                                   payload.size() >= 2 ? payload[1] : uint8_t{0xE8}};
          queue(OP_CLOSE, echo);
          close_sent_ = true;
          (void)flush();
        }
        return m;
      }
      default: break;
    }
    // A text message is checked once whole: a character may span fragments.
    auto checked = [&](WsMessage m) -> Result<std::optional<WsMessage>> {
      if (m.kind == WsMessage::Kind::Text && !infra::is_valid_utf8(as_chars(m.data))) {
        fault_code_ = CLOSE_INVALID_DATA;
        return std::unexpected(protocol("Text message is not UTF-8"));
      }
      return m;
    };
    // For a continuation this value is not used; the kind comes from partial_kind_, set by the
    // first fragment.
    const auto kind = h->opcode == OP_TEXT ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    if (h->opcode != OP_CONTINUATION) {
      if (h->fin) return checked(WsMessage{kind, {payload.begin(), payload.end()}, std::nullopt});
      partial_kind_ = kind;
      partial_.assign(payload.begin(), payload.end());
      continue;
    }
    partial_.insert(partial_.end(), payload.begin(), payload.end());
    if (h->fin) {
      WsMessage m{*partial_kind_, std::move(partial_), std::nullopt};
      partial_kind_.reset();
      // A moved-from vector has an unspecified content, so it is emptied explicitly before the
      // next fragmented message.
      partial_ = {};
      return checked(std::move(m));
    }
  }
}

// Delivers one message, parsing what is buffered before touching the socket. A would-block error
// is not kept: frames in progress stay in rx_ and partial_, and the caller can try again. After
// the server's close frame has been delivered, further calls fail.
Result<WsMessage> WebSocket::read() {
  if (failed_) return std::unexpected(*failed_);
  if (close_received_) return std::unexpected(Error::websocket("Trying to work with closed connection"));
  // Sends what an earlier call left over, such as a pong, so a caller that only reads still gets
  // it out. A full socket does not stop the reading.
  if (wants_write()) {
    if (auto f = flush(); !f && !is_would_block(f.error())) return std::unexpected(std::move(f.error()));
  }
  for (;;) {
    auto m = parse_buffered();
    if (!m) {
      // Failing the connection: the server learns why from the close code.
      close(fault_code_);
      // Has to come after close, which skips its flush once failed_ is set; the close frame would
      // otherwise stay in tx_.
      fail(m.error());
      return std::unexpected(std::move(m.error()));
    }
    if (*m) {
      compact_input();
      return std::move(**m);
    }
    compact_input();
    size_t need = READ_STEP_MIN;
    // The missing part of the frame: with header_len 4, len 300 and 104 bytes buffered, need is
    // 200. It is above 0, since parse_buffered would have taken a complete frame. fill clamps it
    // to the step limits.
    if (auto h = parse_head(std::span(rx_).subspan(rx_pos_))) need = h->header_len + h->len - (rx_.size() - rx_pos_);
    auto n = fill(need);
    if (!n) {
      if (!is_would_block(n.error())) fail(n.error());
      return std::unexpected(std::move(n.error()));
    }
    // The stream ended without a close frame, because after one this call would have returned at
    // the top.
    if (*n == 0) {
      Error e = protocol("Connection reset without closing handshake");
      fail(e);
      return std::unexpected(std::move(e));
    }
  }
}

// Appends one masked frame to tx_ without sending it. FIN is always set, so outgoing messages are
// never fragmented. The payload must not point into tx_, which may be reallocated here.
void WebSocket::queue(uint8_t opcode, std::span<const uint8_t> payload) {
  if (tx_pos_ == tx_.size()) {
    tx_.clear();
    tx_pos_ = 0;
  }
  // Largest header: 2 bytes, an 8-byte length and a 4-byte mask.
  uint8_t head[14];
  size_t n = 0;
  head[n++] = static_cast<uint8_t>(0x80 | opcode);
  const uint64_t len = payload.size();
  // The shortest length form is required: 125 fits in the second byte, while 300 goes out as FE 01
  // 2C.
  if (len < 126) {
    head[n++] = static_cast<uint8_t>(0x80 | len);
  } else if (len <= 0xFFFF) {
    head[n++] = 0x80 | 126;
    head[n++] = static_cast<uint8_t>(len >> 8);
    head[n++] = static_cast<uint8_t>(len);
  } else {
    head[n++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[n++] = static_cast<uint8_t>(len >> (8 * i));
  }
  uint8_t mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) {
    // The mask only has to be unpredictable to scripts in browsers; a
    // failing random source must not stop the transport.
    const uint64_t t = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ written_;
    std::memcpy(mask, &t, 4);
  }
  std::memcpy(head + n, mask, 4);
  n += 4;
  tx_.insert(tx_.end(), head, head + n);
  const size_t start = tx_.size();
  tx_.resize(start + payload.size());
  uint8_t* out = tx_.data() + start;
  // The mask is doubled to 8 bytes to work a word at a time. Copying with memcpy both ways keeps
  // the byte order of the machine out of it and allows unaligned data.
  uint64_t mask8;
  std::memcpy(&mask8, mask, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&mask8) + 4, mask, 4);
  size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, payload.data() + i, 8);
    v ^= mask8;
    std::memcpy(out + i, &v, 8);
  }
  // i is a multiple of 8 here, so the mask goes on in phase: of 13 bytes, the last five use mask
  // bytes 0, 1, 2, 3, 0.
  for (; i < payload.size(); ++i) out[i] = payload[i] ^ mask[i & 3];
}

// Writes until tx_ is empty or the socket takes no more. On a would-block, tx_pos_ keeps the place
// and the next call goes on from there; other errors are lasting, as part of a frame may already
// be out.
Result<void> WebSocket::flush() {
  if (failed_) return std::unexpected(*failed_);
  while (tx_pos_ < tx_.size()) {
    auto n = io_write(tx_.data() + tx_pos_, tx_.size() - tx_pos_);
    if (!n) {
      if (!is_would_block(n.error())) fail(n.error());
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      Error e = Error::io(infra::ErrorKind::ConnectionReset, "Connection reset while sending");
      fail(e);
      return std::unexpected(std::move(e));
    }
    tx_pos_ += *n;
    written_ += *n;
  }
  tx_.clear();
  tx_pos_ = 0;
  if (tx_.capacity() > KEEP_BUFFER) std::vector<uint8_t>().swap(tx_);
  return {};
}

// The frame is queued before flushing, so a would-block error means it is still in tx_ and will go
// out later; sending the payload again would duplicate it. For Close the payload is used as given,
// so a code must already be its first two bytes.
Result<void> WebSocket::send(WsMessage::Kind kind, std::span<const uint8_t> payload) {
  if (failed_) return std::unexpected(*failed_);
  if (close_sent_) return std::unexpected(protocol("Sending after closing is not allowed"));
  uint8_t op = OP_BINARY;
  switch (kind) {
    case WsMessage::Kind::Text: op = OP_TEXT; break;
    case WsMessage::Kind::Binary: op = OP_BINARY; break;
    case WsMessage::Kind::Ping: op = OP_PING; break;
    case WsMessage::Kind::Pong: op = OP_PONG; break;
    case WsMessage::Kind::Close:
      op = OP_CLOSE;
      close_sent_ = true;
      break;
  }
  queue(op, payload);
  return flush();
}

// Queues at most one close frame; a repeated call only tries to flush what is left. Errors are not
// returned, but a lasting one is kept in failed_ by flush.
void WebSocket::close(uint16_t code) {
  if (!close_sent_) {
    const uint8_t body[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    queue(OP_CLOSE, body);
    close_sent_ = true;
  }
  if (!failed_) (void)flush();
}

// Must run before the first read, on an empty rx_: the answer is searched for from the start of
// the buffer.
Result<void> WebSocket::upgrade(const WsUrl& url, Clock::time_point deadline) {
  uint8_t nonce[16];
  // Unlike the frame mask, the key has no fallback, so without random bytes the handshake is given
  // up.
  if (RAND_bytes(nonce, sizeof nonce) != 1)
    return std::unexpected(Error::websocket("cannot make a Sec-WebSocket-Key: no random bytes"));
  const std::string key = infra::base64_encode(nonce);
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
      "13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      url.resource, url.host, key);
  if (auto w = write_all_until({reinterpret_cast<const uint8_t*>(request.data()), request.size()}, deadline); !w)
    return w;

  size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    auto n = QUON_TRY(read_some_until(deadline, "waiting for the WebSocket upgrade answer"));
    if (n == 0)
      return std::unexpected(
          Error::io(infra::ErrorKind::UnexpectedEof, "connection closed during the WebSocket handshake"));
    // Searches from the start each round because the blank line may be split between two reads.
    const std::string_view text(reinterpret_cast<const char*>(rx_.data()), rx_.size());
    head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos && rx_.size() > MAX_HTTP_HEAD)
      return std::unexpected(
          Error::websocket(fmt::format("HTTP error: answer head longer than {} bytes", MAX_HTTP_HEAD)));
  }
  // The loop checks the size only while the end is not found, so a long head that arrives with its
  // end is caught here.
  if (head_end > MAX_HTTP_HEAD)
    return std::unexpected(
        Error::websocket(fmt::format("HTTP error: answer head longer than {} bytes", MAX_HTTP_HEAD)));
  // Copied because the erase below moves the bytes in rx_, while the header views must stay valid
  // to the end of the function.
  const std::string head(reinterpret_cast<const char*>(rx_.data()), head_end);
  // What follows the blank line stays in rx_: the start of the body of a refusal, or first frames
  // the server sent right behind its answer.
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(head_end + 4));

  // Status line: HTTP/1.x SSS reason
  const size_t line_end = head.find("\r\n");
  const std::string_view status_line = std::string_view(head).substr(0, line_end);
  unsigned status = 0;
  // Twelve characters reach the end of the code: in "HTTP/1.1 101" the space is at 8 and the
  // digits at 9 to 11.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ')
    return std::unexpected(Error::websocket("HTTP error: malformed status line"));
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return std::unexpected(Error::websocket("HTTP error: malformed status line"));
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view rest =
      line_end == std::string::npos ? std::string_view() : std::string_view(head).substr(line_end + 2);
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // If a name occurs more than once, the first one counts.
  auto header = [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [k, v] : headers)
      if (iequals(k, name)) return v;
    return std::nullopt;
  };

  if (status != 101) {
    // The refusal's body: as long as Content-Length says, else up to the end
    // of the stream; at most MAX_HTTP_BODY bytes and within the deadline.
    size_t limit = MAX_HTTP_BODY;
    // Fewer than 10 digits keeps the value at 999999999 or less, so stoul cannot overflow and
    // throw. A value that is empty, longer or not a number leaves the limit at MAX_HTTP_BODY.
    if (auto cl = header("Content-Length");
        cl && !cl->empty() && cl->size() < 10 && cl->find_first_not_of("0123456789") == std::string_view::npos) {
      limit = std::min<size_t>(std::stoul(std::string(*cl)), MAX_HTTP_BODY);
    }
    while (rx_.size() < limit) {
      auto n = read_some_until(deadline, "reading the HTTP answer");
      // A read error or timeout only ends the body; the HTTP status is still reported with what
      // has arrived.
      if (!n || *n == 0) break;
    }
    if (rx_.size() > limit) rx_.resize(limit);
    std::string body;
    // A body that is not valid UTF-8 is left out, and the error then carries the status with an
    // empty body.
    if (infra::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(rx_.data()), rx_.size())))
      body.assign(rx_.begin(), rx_.end());
    return std::unexpected(Error::http(static_cast<uint16_t>(status), std::move(body)));
  }

  const auto up = header("Upgrade");
  if (!up || !iequals(*up, "websocket"))
    return std::unexpected(protocol("No \"Upgrade: websocket\" in the server's answer"));
  const auto conn = header("Connection");
  // Connection is a list, so the token is searched for in it, while Upgrade above must match as a
  // whole.
  if (!conn || !has_token(*conn, "upgrade"))
    return std::unexpected(protocol("No \"Connection: upgrade\" in the server's answer"));
  // The server must return base64(SHA-1(key + WS_GUID)), which ties the answer to this request.
  // The comparison is exact, since case matters in base64.
  const auto digest = infra::sha1(key + std::string(WS_GUID));
  const std::string expected = infra::base64_encode(digest);
  const auto accept = header("Sec-WebSocket-Accept");
  if (!accept || *accept != expected)
    return std::unexpected(protocol("Key mismatch in \"Sec-WebSocket-Accept\" header"));
  rx_pos_ = 0;
  return {};
}

}  // namespace quon::hub::tunnel
