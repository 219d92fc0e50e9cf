// The WebSocket client's framing against the stand-in relay without TLS: the
// test holds a listener WebSocket and has the relay write frames to it.
#include <poll.h>

#include <gtest/gtest.h>

#include "hub/testing/relay_stub.hpp"
#include "hub/websocket.hpp"

namespace quon::hub::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::RelayOptions;
using testing::RelayStub;
using testing::server_frame;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = std::make_unique<RelayStub>(RelayOptions{.tls = false}); }

  WebSocket open(const std::string& session, WsOptions o = {}) {
    auto ws = WebSocket::connect("ws://daemon.quon.internal/tunnel/listen/" + session, relay_->authority(), nullptr, o);
    EXPECT_TRUE(ws.has_value()) << ws.error().to_string();
    return std::move(*ws);
  }

  // Reads one message, waiting up to 10 s.
  Result<WsMessage> read(WebSocket& ws) {
    for (;;) {
      auto m = ws.read();
      if (m || !m.error().is_io(IoKind::WouldBlock)) return m;
      pollfd p{ws.fd(), ws.wait_events(), 0};
      if (::poll(&p, 1, 10000) != 1) return std::unexpected(Error::io(IoKind::TimedOut, "test waited 10 s"));
    }
  }

  void raw(const std::string& session, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(relay_->command("raw listener:" + session + " " + hex(bytes)), "OK");
  }

  std::unique_ptr<RelayStub> relay_;
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(WebSocketTest, FragmentedMessagesWithControlFramesBetween) {
  auto ws = open("frag");
  EXPECT_FALSE(ws.is_tls());
  raw("frag", cat({server_frame(2, bytes_of("one "), false), server_frame(0xA, bytes_of("p")),
                   server_frame(0, bytes_of("two "), false), server_frame(9, bytes_of("ping!")),
                   server_frame(0, bytes_of("three"), true)}));
  auto pong = read(ws);
  ASSERT_TRUE(pong.has_value()) << pong.error().to_string();
  EXPECT_EQ(pong->kind, WsMessage::Kind::Pong);
  auto ping = read(ws);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->kind, WsMessage::Kind::Ping);
  // The ping was answered with its payload.
  EXPECT_EQ(relay_->command("wait-event frag pong listener"), "OK");
  auto whole = read(ws);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->kind, WsMessage::Kind::Binary);
  EXPECT_EQ(whole->data, bytes_of("one two three"));
}

TEST_F(WebSocketTest, CloseIsAnsweredAndEndsReading) {
  auto ws = open("close");
  raw("close", server_frame(8, std::vector<uint8_t>{0x03, 0xE9, 'b', 'y', 'e'}));
  auto m = read(ws);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, WsMessage::Kind::Close);
  EXPECT_EQ(m->describe(), "Close(1001, \"bye\")");
  auto again = ws.read();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "WebSocket error: Trying to work with closed connection");
  auto send = ws.send(WsMessage::Kind::Binary, bytes_of("late"));
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().to_string(), "WebSocket error: Protocol error: Sending after closing is not allowed");
}

TEST_F(WebSocketTest, ProtocolFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"continuation without a start", server_frame(0, bytes_of("x")),
       "WebSocket error: Protocol error: Continue frame but nothing to continue"},
      {"new message inside a fragmented one", cat({server_frame(2, bytes_of("a"), false), server_frame(2, bytes_of("b"))}),
       "WebSocket error: Protocol error: Received a new data frame while a fragmented message is incomplete"},
      {"fragmented control frame", server_frame(9, bytes_of("x"), false),
       "WebSocket error: Protocol error: Fragmented control frame"},
      {"long control frame", server_frame(9, std::vector<uint8_t>(126, 1)),
       "WebSocket error: Protocol error: Control frame too big (payload must be 125 bytes or less)"},
      {"unknown opcode", server_frame(3, bytes_of("x")), "WebSocket error: Protocol error: Unknown data frame type: 3"},
      {"close with one byte", server_frame(8, std::vector<uint8_t>{3}),
       "WebSocket error: Protocol error: Invalid close frame"},
      {"fragments past the limit", cat({server_frame(2, std::vector<uint8_t>(60, 1), false),
                                        server_frame(0, std::vector<uint8_t>(60, 1))}),
       "WebSocket error: Space limit exceeded: Message too long: 120 > 100"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "fault-" + std::to_string(n++);
    WsOptions o;
    o.max_message_len = 100;
    auto ws = open(session, o);
    raw(session, c.bytes);
    auto m = read(ws);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().to_string(), c.error);
    // The WebSocket stays failed.
    EXPECT_EQ(ws.read().error().to_string(), c.error);
  }
}

TEST_F(WebSocketTest, UpgradeAnswersThatAreNotWebSocket) {
  // A refusal's body is kept as text; a wss URL needs a TLS configuration.
  RelayStub refusing(RelayOptions{.tls = false, .refuse_status = 503, .refuse_body_hex = hex(bytes_of("busy"))});
  auto r = WebSocket::connect("ws://daemon.quon.internal/tunnel/listen/S", refusing.authority(), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "HTTP 503: busy");
  auto no_tls = WebSocket::connect("wss://daemon.quon.internal/tunnel/listen/S", relay_->authority(), nullptr);
  ASSERT_FALSE(no_tls.has_value());
  EXPECT_EQ(no_tls.error().kind(), ErrorKind::Tls);
  auto bad_addr = WebSocket::connect("ws://daemon.quon.internal/x", "127.0.0.1", nullptr);
  ASSERT_FALSE(bad_addr.has_value());
  EXPECT_TRUE(bad_addr.error().is_io(IoKind::InvalidInput));
}

}  // namespace
}  // namespace quon::hub::tunnel
