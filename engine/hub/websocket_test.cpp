// The WebSocket client's framing against the stand-in relay without TLS: the
// test holds a listener WebSocket and has the relay write frames to it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "hub/testing/payloads.hpp"
#include "hub/testing/relay_stub.hpp"
#include "hub/websocket.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::RelayOptions;
using testing::RelayStub;
using testing::server_frame;

// Checks the client from outside: a test opens a listener session on a relay stub, injects
// hand-made frames with text commands, then compares what read returns and which replies the stub
// saw. The session name ties the steps together, so raw and wait-event commands must use the name
// that was passed to open. A new relay is made for each test, so names need to differ only within
// one. The fixture's read polls on WouldBlock, which keeps tests independent of how the bytes are
// split on arrival.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = std::make_unique<RelayStub>(RelayOptions{.tls = false}); }

  WebSocket open(const std::string& session, WsOptions o = {}) {
    auto ws = WebSocket::connect("ws://daemon.quon.internal/tunnel/listen/" + session, relay_->authority(), nullptr, o);
    EXPECT_OK(ws);
    return std::move(*ws);
  }

  // Reads one message, waiting up to 10 s.
  Result<WsMessage> read(WebSocket& ws) {
    for (;;) {
      auto m = ws.read();
      // Only WouldBlock is retried; a message or another error goes back to the test at once.
      if (m || !m.error().is_io(infra::ErrorKind::WouldBlock)) return m;
      // Waits for the events the client asks for, not just POLLIN, because queued output such as a
      // pong may be what is pending.
      pollfd p{ws.fd(), ws.wait_events(), 0};
      if (::poll(&p, 1, 10000) != 1) return std::unexpected(Error::io(infra::ErrorKind::TimedOut, "test waited 10 s"));
    }
  }

  void raw(const std::string& session, const std::vector<uint8_t>& bytes) {
    // The relay takes its commands as text, so the frame bytes travel as hex.
    ASSERT_EQ(relay_->command("raw listener:" + session + " " + hex(bytes)), "OK");
  }

  std::unique_ptr<RelayStub> relay_;
};

// Joins frames into one byte string for a single raw command, so the client can find several
// frames in its input buffer at once.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using hub::testing::bytes_of;

// Control frames may arrive between the fragments of a message. Messages are reported in the order
// they complete: the pong and the ping come first, then the binary message, although its first
// fragment was sent before both.
TEST_F(WebSocketTest, FragmentedMessagesWithControlFramesBetween) {
  auto ws = open("frag");
  EXPECT_FALSE(ws.is_tls());
  // The opcodes are 2 for the binary start, 0xA for a pong, 0 for a continuation and 9 for a ping.
  // Passing false leaves the message open for further fragments.
  raw("frag", cat({server_frame(2, bytes_of("one "), false), server_frame(0xA, bytes_of("p")),
                   server_frame(0, bytes_of("two "), false), server_frame(9, bytes_of("ping!")),
                   server_frame(0, bytes_of("three"), true)}));
  auto pong = read(ws);
  ASSERT_OK(pong);
  EXPECT_EQ(pong->kind, WsMessage::Kind::Pong);
  auto ping = read(ws);
  ASSERT_OK(ping);
  EXPECT_EQ(ping->kind, WsMessage::Kind::Ping);
  // The ping was answered with its payload.
  EXPECT_EQ(relay_->command("wait-event frag pong listener"), "OK");
  auto whole = read(ws);
  ASSERT_OK(whole);
  EXPECT_EQ(whole->kind, WsMessage::Kind::Binary);
  EXPECT_EQ(whole->data, bytes_of("one two three"));
}

// A relay (or the host of the hub behind it) that vanishes without closing
// the connection is found by TCP keep-alive probes, as on the direct hub.
TEST_F(WebSocketTest, ConnectionProbesAnIdlePeer) {
  auto ws = open("keepalive");
  auto opt = [&](int level, int name) {
    // Starts at -1, a value no expectation accepts, so a failed getsockopt cannot pass as a match.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(ws.fd(), level, name, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  // With these values a silent peer on an idle connection is given up after about 3 + 3 * 2 = 9 s.
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST_F(WebSocketTest, CloseIsAnsweredAndEndsReading) {
  auto ws = open("close");
  // The first two bytes are the close code, high byte first: 0x03E9 is 1001. The rest is the
  // reason.
  raw("close", server_frame(8, std::vector<uint8_t>{0x03, 0xE9, 'b', 'y', 'e'}));
  auto m = read(ws);
  ASSERT_OK(m);
  EXPECT_EQ(m->kind, WsMessage::Kind::Close);
  EXPECT_EQ(m->describe(), "Close(1001, \"bye\")");
  // Calls the client directly, without the polling helper: after a close the error must come at
  // once, not as WouldBlock.
  auto again = ws.read();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "WebSocket error: Trying to work with closed connection");
  // Sending after the close has its own error text, different from the one for reading.
  auto send = ws.send(WsMessage::Kind::Binary, bytes_of("late"));
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().to_string(), "WebSocket error: Protocol error: Sending after closing is not allowed");
}

// Each fault fails the connection: the read and every later one fail with its
// error, and the client closes with the code that says why.
TEST_F(WebSocketTest, ProtocolFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
    int close_code;
  };
  const auto close_frame = [](uint16_t code, std::vector<uint8_t> reason) {
    // The code goes in high byte first: 1000 becomes 0x03 0xE8. An empty reason gives a body of
    // just these two bytes.
    std::vector<uint8_t> body = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    body.insert(body.end(), reason.begin(), reason.end());
    return server_frame(8, body);
  };
  // Several cases sit right at a boundary: 126 bytes is one more than a control frame may carry,
  // and 999, 2999 and 5000 lie just outside accepted ranges. In 0xC3 0x28 the first byte announces
  // a two-byte character that the second does not continue, while the last case ends after such a
  // first byte.
  const Case cases[] = {
      {"continuation without a start", server_frame(0, bytes_of("x")),
       "WebSocket error: Protocol error: Continue frame but nothing to continue", 1002},
      {"new message inside a fragmented one",
       cat({server_frame(2, bytes_of("a"), false), server_frame(2, bytes_of("b"))}),
       "WebSocket error: Protocol error: Received a new data frame while a fragmented message is incomplete", 1002},
      {"fragmented control frame", server_frame(9, bytes_of("x"), false),
       "WebSocket error: Protocol error: Fragmented control frame", 1002},
      {"long control frame", server_frame(9, std::vector<uint8_t>(126, 1)),
       "WebSocket error: Protocol error: Control frame too big (payload must be 125 bytes or less)", 1002},
      {"unknown opcode", server_frame(3, bytes_of("x")), "WebSocket error: Protocol error: Unknown data frame type: 3",
       1002},
      {"close with one byte", server_frame(8, std::vector<uint8_t>{3}),
       "WebSocket error: Protocol error: Invalid close frame", 1002},
      {"fragments past the limit",
       cat({server_frame(2, std::vector<uint8_t>(60, 1), false), server_frame(0, std::vector<uint8_t>(60, 1))}),
       "WebSocket error: Space limit exceeded: Message too long: 120 > 100", 1009},
      // Close codes no peer may send: below 1000, never in a frame, reserved.
      {"close code 999", close_frame(999, {}), "WebSocket error: Protocol error: Invalid close code: 999", 1002},
      {"close code 1005", close_frame(1005, {}), "WebSocket error: Protocol error: Invalid close code: 1005", 1002},
      {"close code 1015", close_frame(1015, {}), "WebSocket error: Protocol error: Invalid close code: 1015", 1002},
      {"close code 2999", close_frame(2999, {}), "WebSocket error: Protocol error: Invalid close code: 2999", 1002},
      {"close code 5000", close_frame(5000, {}), "WebSocket error: Protocol error: Invalid close code: 5000", 1002},
      {"close reason not UTF-8", close_frame(1000, {0xC3, 0x28}),
       "WebSocket error: Protocol error: Close reason is not UTF-8", 1007},
      {"text not UTF-8", server_frame(1, std::vector<uint8_t>{'a', 0xFF}),
       "WebSocket error: Protocol error: Text message is not UTF-8", 1007},
      {"fragmented text ending inside a character",
       cat({server_frame(1, bytes_of("caf"), false), server_frame(0, std::vector<uint8_t>{0xC3})}),
       "WebSocket error: Protocol error: Text message is not UTF-8", 1007},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed connection cannot be used again, so every case gets its own session, numbered from
    // fault-0.
    const std::string session = "fault-" + std::to_string(n++);
    WsOptions o;
    // Each 60-byte fragment fits within 100 and only their sum of 120 does not, which shows that
    // the limit covers the assembled message. The 126-byte ping is over the limit too, yet must be
    // reported as an oversized control frame.
    o.max_message_len = 100;
    auto ws = open(session, o);
    raw(session, c.bytes);
    auto m = read(ws);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().to_string(), c.error);
    // The WebSocket stays failed.
    EXPECT_EQ(ws.read().error().to_string(), c.error);
    // Confirms that the client really sent a close frame with the expected code, besides reporting
    // the error locally.
    EXPECT_EQ(relay_->command(fmt::format("wait-event {} close listener {}", session, c.close_code)), "OK");
  }
}

// What a peer may send: application close codes, a UTF-8 reason, and text
// whose characters span fragments.
TEST_F(WebSocketTest, ValidCloseCodesAndUtf8AcrossFragments) {
  auto ws = open("utf8");
  const std::vector<uint8_t> e_acute = {0xC3, 0xA9};
  // The two bytes of the last character arrive in separate fragments, so neither is valid UTF-8
  // alone. The text can only be judged once the message is whole.
  raw("utf8", cat({server_frame(1, bytes_of("caf"), false), server_frame(0, {e_acute.data(), 1}, false),
                   server_frame(0, {e_acute.data() + 1, 1})}));
  auto text = read(ws);
  ASSERT_OK(text);
  EXPECT_EQ(text->kind, WsMessage::Kind::Text);
  EXPECT_EQ(text->data, bytes_of("caf\xC3\xA9"));
  // 4000 lies in the range left to applications, unlike 2999 and 5000 in the fault cases.
  raw("utf8", server_frame(8, std::vector<uint8_t>{0x0F, 0xA0, 0xC3, 0xA9}));  // 4000, "é"
  auto close = read(ws);
  ASSERT_OK(close);
  EXPECT_EQ(close->close_code, std::optional<uint16_t>(4000));
  EXPECT_EQ(relay_->command("wait-event utf8 close listener 4000"), "OK") << "the close is echoed";
}

TEST_F(WebSocketTest, UpgradeAnswersThatAreNotWebSocket) {
  // A refusal's body is kept as text; a wss URL needs a TLS configuration.
  RelayStub refusing(RelayOptions{.tls = false, .refuse_status = 503, .refuse_body_hex = hex(bytes_of("busy"))});
  auto r = WebSocket::connect("ws://daemon.quon.internal/tunnel/listen/S", refusing.authority(), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "HTTP 503: busy");
  // The missing TLS configuration is noticed before any lookup or connection, so the plain relay
  // behind this address plays no part.
  auto no_tls = WebSocket::connect("wss://daemon.quon.internal/tunnel/listen/S", relay_->authority(), nullptr);
  ASSERT_FALSE(no_tls.has_value());
  EXPECT_EQ(no_tls.error().kind(), ErrorKind::Tls);
  // The address has no port, so it is rejected as invalid input before name resolution.
  auto bad_addr = WebSocket::connect("ws://daemon.quon.internal/x", "127.0.0.1", nullptr);
  ASSERT_FALSE(bad_addr.has_value());
  EXPECT_TRUE(bad_addr.error().is_io(infra::ErrorKind::InvalidInput));
}

}  // namespace
}  // namespace quon::hub::tunnel
