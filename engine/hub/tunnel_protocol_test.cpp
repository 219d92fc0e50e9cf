// The tunnel's relay messages, URLs and web-address checks (no network).
#include <gtest/gtest.h>

#include "hub/testing/payloads.hpp"
#include "hub/testing/relay_stub.hpp"
#include "hub/tunnel.hpp"
#include "hub/tunnel_factory.hpp"
#include "hub/tunnel_protocol.hpp"
#include "hub/websocket.hpp"
#include "infra/base64.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub::tunnel {
namespace {

using hub::testing::bytes_of;

// Bytes 0xa0 to 0xaf, each different, so a swapped or lost byte shows up in the URL test's UUID
// text.
Uuid app_uuid() {
  Uuid u{};
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  return u;
}

// Pins exact bytes as well as round trips: a round trip alone would still pass if encoder and
// decoder changed together, and the relay would then no longer understand the hub.
TEST(TunnelProtocol, MessagesHaveTheirIndexAndFieldsInOrder) {
  // Disconnected{worker 3, "x"}: index 1, key (1, 3), string "x".
  const Tunnel2HubMsg gone{Tunnel2HubMsg::Disconnected{ClientKey::worker(3), "x"}};
  EXPECT_EQ(gone.encode(), (std::vector<uint8_t>{1, 1, 3, 1, 'x'}));
  const Tunnel2HubMsg notice{Tunnel2HubMsg::Notice{"hi"}};
  // Index 3, length 2, then the two characters.
  EXPECT_EQ(notice.encode(), (std::vector<uint8_t>{3, 2, 'h', 'i'}));
  const Hub2TunnelMsg close{Hub2TunnelMsg::Close{ClientKey::vassal(2)}};
  // Index 1 is `Close` in this direction, followed by the key as kind 0 (vassal) and id 2. The
  // same index means `Disconnected` in the other direction.
  EXPECT_EQ(close.encode(), (std::vector<uint8_t>{1, 0, 2}));

  // One message of each alternative. The 300-byte frame has a length that does not fit in one
  // byte, and the empty reason covers length zero.
  const std::vector<Tunnel2HubMsg> all = {
      {Tunnel2HubMsg::Hello{HelloMsg{ClientKey::app(app_uuid()), "a<=>b", {1, 2, 3}}}},
      {Tunnel2HubMsg::Disconnected{ClientKey::vassal(7), ""}},
      {Tunnel2HubMsg::Data{ClientKey::worker(1), std::vector<uint8_t>(300, 9)}},
      {Tunnel2HubMsg::Notice{"relay going down"}},
  };
  for (const auto& m : all) {
    auto back = Tunnel2HubMsg::decode(m.encode());
    ASSERT_OK(back);
    EXPECT_EQ(*back, m);
  }
}

TEST(TunnelProtocol, MalformedRelayMessagesFailToDecode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each input breaks one rule. {2, 1} is a `Data` whose key stops after its kind; {2, 1, 3, 10,
  // 1, 2} promises 10 bytes and holds 2; {3, 0, 0} is a complete empty notice with one byte left
  // over; the last gives an app key a length of 15 where a UUID has 16 bytes.
  const Case cases[] = {
      {"index 4", {4, 0}},
      {"empty", {}},
      {"truncated key", {2, 1}},
      {"data longer than the input", {2, 1, 3, 10, 1, 2}},
      {"notice that is not UTF-8", {3, 2, 0xff, 0xfe}},
      {"bytes after the message", {3, 0, 0}},
      {"app key of 15 bytes", {1, 2, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
  };
  for (const auto& c : cases) {
    auto r = Tunnel2HubMsg::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Encoding) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with("Ser/de error: ")) << c.name;
  }
}

// Compares the hand-written encoding with the general one. Two equal states are needed because
// encoding advances the serial: `a` goes through `encode_send_into`, while `b` makes the frame for
// the expected message.
TEST(TunnelProtocol, SendIsEncodedAroundTheFrameOfThePayload) {
  ConnState a = ConnState::fresh("worker #3", true);
  ConnState b = ConnState::fresh("worker #3", true);
  std::vector<uint8_t> out = {0xee};  // appends
  ASSERT_OK(encode_send_into(ClientKey::worker(3), a, bytes_of("payload"), out));
  auto frame = b.encode(bytes_of("payload"));
  auto expected = Hub2TunnelMsg{Hub2TunnelMsg::Send{ClientKey::worker(3), *frame}}.encode();
  expected.insert(expected.begin(), 0xee);
  EXPECT_EQ(out, expected);
  // The frame took serial 0, so the next one is 1.
  EXPECT_EQ(a.next_serial, 1u);

  // A state of another process writes nothing.
  ConnState foreign = ConnState::fresh("x", true);
  // Any pid but the current one will do; this is what a state looks like when used on the other
  // side of a fork.
  foreign.owner_pid += 1;
  std::vector<uint8_t> none = {1, 2};
  auto r = encode_send_into(ClientKey::worker(3), foreign, bytes_of("p"), none);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Sending from another pid!"));
  // The message head is written before the state refuses, so this checks that it is taken back.
  EXPECT_EQ(none, (std::vector<uint8_t>{1, 2}));
}

// 0xfb 0xff splits into the six-bit values 62, 63 and 60, which are "-", "_" and "8" in the URL
// alphabet, plus one "=". The input thus covers both characters that differ from plain base64.
TEST(TunnelUrls, ListenerAndClientUrls) {
  EXPECT_EQ(listener_url("S-1"), "wss://daemon.quon.internal/tunnel/listen/S-1");
  // Two hello bytes give four characters ending in padding; none give an empty value.
  EXPECT_EQ(client_url("S", ClientKey::worker(3), std::vector<uint8_t>{0xfb, 0xff}),
            "wss://daemon.quon.internal/tunnel/connect/S/worker/3?hellodata=-_8=");
  EXPECT_EQ(client_url("S", ClientKey::vassal(12), {}),
            "wss://daemon.quon.internal/tunnel/connect/S/vassal/12?hellodata=");
  const std::string app = client_url("S", ClientKey::app(app_uuid()), bytes_of("abc"));
  // Three bytes fill four characters exactly, so there is no padding.
  EXPECT_EQ(app, "wss://daemon.quon.internal/tunnel/connect/S/app/a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf?hellodata=YWJj");
}

TEST(TunnelUrls, Base64Alphabets) {
  // The first three bytes are four times the six-bit value 62, "+" in one alphabet and "-" in the
  // other; the lone zero byte gives "AA==".
  const std::vector<uint8_t> b = {0xfb, 0xef, 0xbe, 0x00};
  EXPECT_EQ(infra::base64_encode(b), "++++AA==");
  EXPECT_EQ(infra::base64_url_encode(b), "----AA==");
  EXPECT_EQ(infra::base64_url_encode(bytes_of("foob")), "Zm9vYg==");
  EXPECT_EQ(infra::base64_url_encode(bytes_of("fooba")), "Zm9vYmE=");
  EXPECT_EQ(infra::base64_url_encode(bytes_of("foobar")), "Zm9vYmFy");
}

TEST(TunnelFactory, WebAddressesAndSessionIds) {
  auto tls = testing::role_tls();
  struct Case {
    const char* addr;
    const char* session;
    const char* authority;  // null: fails with `error`
    const char* error;
  };
  // The accepted addresses cover an upper-case scheme, a dropped path, a missing scheme and a
  // bracketed IPv6 host. In the refused ones 99999 lies above the highest port, 65535, and gets
  // the same text as a missing port. The bad session ids would change the path or break the
  // request line, and the error shows them quoted and escaped.
  const Case cases[] = {
      {"https://relay.example:8443", "S", "relay.example:8443", nullptr},
      {"HTTPS://relay.example:8443/base/path", "S", "relay.example:8443", nullptr},
      {"relay.example:443/x", "S", "relay.example:443", nullptr},
      {"https://[::1]:9000", "S", "[::1]:9000", nullptr},
      {"http://relay.example:80", "S", nullptr, "tunnel requires https:// (or no scheme), got http://relay.example:80"},
      {"wss://relay.example:80", "S", nullptr, "tunnel requires https:// (or no scheme), got wss://relay.example:80"},
      {"https://relay.example", "S", nullptr, "tunnel server address has no port: https://relay.example"},
      {"https://relay.example:99999", "S", nullptr, "tunnel server address has no port: https://relay.example:99999"},
      {"https://relay.example:1", "a/../b", nullptr, "invalid tunnel session id: \"a/../b\""},
      {"https://relay.example:1", "a\r\nX: y", nullptr, "invalid tunnel session id: \"a\\r\\nX: y\""},
      {"https://relay.example:1", "", nullptr, "invalid tunnel session id: \"\""},
  };
  for (const auto& c : cases) {
    auto f = TunnelFactory::create(c.addr, c.session, tls);
    if (c.authority) {
      ASSERT_OK(f) << c.addr;
      EXPECT_EQ(f->authority(), c.authority);
    } else {
      ASSERT_FALSE(f.has_value()) << c.addr;
      EXPECT_EQ(f.error().kind(), ErrorKind::Other);
      EXPECT_EQ(f.error().to_string(), c.error);
    }
  }
  // Address and session id are valid here, so the TLS check, which comes last, is reached.
  auto none = TunnelFactory::create("https://relay.example:1", "S", nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "tunnel requires TLS: no TLS client configuration");
}

// A URL with a query but no path gets "/" put before the query, as an HTTP request target needs
// one.
TEST(WsUrl, Parse) {
  auto u = WsUrl::parse("wss://h.example/tunnel/x?q=1");
  ASSERT_OK(u);
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "h.example");
  EXPECT_EQ(u->resource, "/tunnel/x?q=1");
  auto bare = WsUrl::parse("ws://h:80?x");
  ASSERT_OK(bare);
  EXPECT_FALSE(bare->tls);
  EXPECT_EQ(bare->resource, "/?x");
  // In order: a scheme that is not ws or wss, an empty host, a space, a line break that would
  // start a new header line, and no scheme at all.
  for (const char* bad : {"https://h/x", "wss:///x", "wss://h/a b", "wss://h/a\r\nX: y", "h/x"}) {
    auto r = WsUrl::parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::WebSocket) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("WebSocket error: URL error: ")) << bad;
  }
}

}  // namespace
}  // namespace quon::hub::tunnel
