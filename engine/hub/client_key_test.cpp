/*
 * Checks the small value types of the hub layer: client keys, hello messages, errors, poll
 * timeouts and the log line for large messages. Most tests compare against exact text or exact
 * bytes, so a change in a display form or an encoding shows up here first. Encodings are tested in
 * both directions, with malformed input built by hand or by damaging a valid message. Nothing here
 * opens a socket; the send test uses a connection that only records sizes.
 */
#include "hub/client_key.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <unordered_map>

#include "hub/error.hpp"
#include "hub/hello.hpp"
#include "hub/traits.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub {
namespace {

// The bytes run from 0xa0 to 0xaf, all different, so a swapped, shifted or dropped byte changes
// both the text and the encoding.
Uuid sample_uuid() {
  Uuid u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  return u;
}

TEST(ClientKeyTest, TextForms) {
  const std::string uuid_text = "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf";
  struct Case {
    ClientKey key;
    std::string display, pretty, split_kind, split_text;
  };
  const Case cases[] = {
      {ClientKey::worker(0), "jw0", "worker #0", "worker", "0"},
      {ClientKey::worker(3), "jw3", "worker #3", "worker", "3"},
      {ClientKey::vassal(12), "vassal12", "vassal #12", "vassal", "12"},
      {ClientKey::vassal(UINT64_MAX), "vassal18446744073709551615", "vassal #18446744073709551615", "vassal",
       "18446744073709551615"},
      {ClientKey::app(sample_uuid()), "app-" + uuid_text, "app[" + uuid_text + "]", "app", uuid_text},
  };
  // `fmt::format` goes through the key's formatter, which calls `to_string`, so both must give the
  // same display form.
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.key), c.display);
    EXPECT_EQ(c.key.pretty(), c.pretty);
    EXPECT_EQ(c.key.split().kind, c.split_kind);
    EXPECT_EQ(c.key.split().text, c.split_text);
  }
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(ClientKey::app(sample_uuid()).split().text.size(), 36u);
}

TEST(ClientKeyTest, VariantIsPartOfIdentity) {
  std::unordered_map<ClientKey, int> map;
  map[ClientKey::vassal(3)] = 1;
  map[ClientKey::worker(3)] = 2;
  // This key and vassal(0) below both hold number 0 and a nil UUID, so the variant alone keeps
  // them apart in the map.
  map[ClientKey::app(Uuid{})] = 3;
  map[ClientKey::vassal(0)] = 4;
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map[ClientKey::vassal(3)], 1);
  EXPECT_EQ(map[ClientKey::worker(3)], 2);
  map[ClientKey::worker(3)] = 5;  // an equal key replaces
  EXPECT_EQ(map.size(), 4u);
  EXPECT_NE(ClientKey::vassal(3), ClientKey::worker(3));
}

TEST(ClientKeyTest, CompactEncoding) {
  EXPECT_EQ(infra::encode(ClientKey::vassal(5)), (std::vector<uint8_t>{0, 5}));
  // 300 takes two varint bytes: the low seven bits are 0x2c, sent as 0xac with the continuation
  // bit set, and 300 >> 7 leaves 0x02.
  EXPECT_EQ(infra::encode(ClientKey::worker(300)), (std::vector<uint8_t>{1, 0xac, 0x02}));
  // Variant index 2, then the length 16 that the byte string puts in front of the UUID.
  std::vector<uint8_t> app = {2, 16};
  for (uint8_t b : sample_uuid().bytes) app.push_back(b);
  EXPECT_EQ(infra::encode(ClientKey::app(sample_uuid())), app);

  // Covers each variant once, with the smallest number and the largest, whose varint takes ten
  // bytes.
  for (const ClientKey& k : {ClientKey::vassal(0), ClientKey::worker(UINT64_MAX), ClientKey::app(sample_uuid())}) {
    auto back = infra::decode<ClientKey>(infra::encode(k));
    ASSERT_OK(back);
    EXPECT_EQ(*back, k);
  }
}

TEST(ClientKeyTest, MalformedEncodingsFail) {
  // The length prefix agrees with the bytes that follow, 15 here and 17 below, so the byte string
  // itself is well formed. Only the check for exactly 16 bytes in the key's `read` can refuse it.
  std::vector<uint8_t> app15 = {2, 15};
  app15.resize(17, 0xee);
  std::vector<uint8_t> app17 = {2, 17};
  app17.resize(19, 0xee);
  const std::vector<std::vector<uint8_t>> cases = {
      {3, 0},                                                           // variant index past App
      {1},                                                              // number missing
      {1, 0x80},                                                        // truncated varint
      app15,                                                            // App with 15 bytes
      app17,                                                            // App with 17 bytes
      {2, 16, 1, 2, 3},                                                 // App byte string cut short
      {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // varint past 64 bits
  };
  for (const auto& bytes : cases) {
    EXPECT_FALSE(infra::decode<ClientKey>(bytes)) << ::testing::PrintToString(bytes);
  }
}

TEST(HelloMsgTest, RoundTripAndLayout) {
  HelloMsg hello{ClientKey::worker(3), "10.0.0.7:53122<=>10.0.0.2:7100", {0x83, 0x02, 0x02, 0x08, 0x10}};
  const auto bytes = hello.encode();
  // Worker index 1, number 3, then 30, the length of the connection text: 14 characters, the 3 of
  // the arrow, and 13 more.
  std::vector<uint8_t> want = {1, 3, 30};
  want.insert(want.end(), hello.connection.begin(), hello.connection.end());
  // The hello data is a byte string too, so its length 5 comes first.
  want.insert(want.end(), {5, 0x83, 0x02, 0x02, 0x08, 0x10});
  EXPECT_EQ(bytes, want);
  auto back = HelloMsg::decode(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, hello);
}

TEST(HelloMsgTest, DecodeFailuresAreEncodingErrors) {
  // Key vassal 1, then a text of 2 bytes, then empty hello data. 0xc3 opens a two-byte UTF-8
  // sequence, but 0x28 is not a continuation byte, so the text is invalid while the lengths all
  // add up.
  std::vector<uint8_t> bad_utf8 = {0, 1, 2, 0xc3, 0x28, 0};
  // A complete message with one byte left over: decoding must use up the whole input.
  std::vector<uint8_t> trailing = HelloMsg{ClientKey::vassal(1), "x", {}}.encode();
  trailing.push_back(0);
  // The data length still says 3 but only 2 bytes remain.
  std::vector<uint8_t> truncated = HelloMsg{ClientKey::vassal(1), "x", {1, 2, 3}}.encode();
  truncated.pop_back();
  for (const auto& bytes : {bad_utf8, trailing, truncated}) {
    auto r = HelloMsg::decode(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Encoding);
    EXPECT_TRUE(r.error().to_string().starts_with("Ser/de error: ")) << r.error().to_string();
  }
}

TEST(HubErrorTest, DisplayAndSource) {
  struct Case {
    Error err;
    std::string display;
    std::optional<std::string> source;
  };
  // The source is the text of whatever lies beneath the outermost layer, and is absent when
  // nothing does. With two contexts on "inner", the display joins all three as "outer: middle:
  // inner" and the source drops only the first, giving "middle: inner". The same EBADF reads
  // differently by constructor: `from_errno` shows the symbolic name, `io_errno` the system text
  // with its number.
  const Case cases[] = {
      {Error::http(403, ""), "HTTP 403: ", std::nullopt},
      {Error::http(502, "bad gateway"), "HTTP 502: bad gateway", std::nullopt},
      {Error::websocket("protocol violation"), "WebSocket error: protocol violation", std::nullopt},
      {Error::tls("handshake failure"), "TLS error: handshake failure", "handshake failure"},
      {Error::io(infra::ErrorKind::NotConnected, "no such key"), "IO error: no such key", "no such key"},
      {Error::from_errno(EBADF), "Errno EBADF: Bad file descriptor", "EBADF: Bad file descriptor"},
      {Error::other("plain"), "plain", std::nullopt},
      {Error::io_errno(EBADF).context("setting tcp nodelay"), "setting tcp nodelay: Bad file descriptor (os error 9)",
       "Bad file descriptor (os error 9)"},
      {Error::other("inner").context("middle").context("outer"), "outer: middle: inner", "middle: inner"},
      {Error::encoding(infra::Error::invalid_data("invalid variant index 3 of 3 variants")),
       "Ser/de error: invalid variant index 3 of 3 variants", "invalid variant index 3 of 3 variants"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.to_string(), c.display);
    EXPECT_EQ(c.err.source(), c.source) << c.display;
  }
  // The error number survives construction in two forms: mapped to an I/O kind, and raw through
  // `os_code`.
  EXPECT_EQ(Error::io_errno(ECONNRESET).io_error()->kind(), infra::ErrorKind::ConnectionReset);
  EXPECT_EQ(Error::io_errno(EINTR).os_code(), EINTR);
  EXPECT_EQ(Error::from_errno(EBADF).os_code(), EBADF);
}

// A hub error handed to a foundation caller keeps its display text and, for
// an I/O failure, its kind.
TEST(HubErrorTest, AsFoundationErrorKeepsTextAndIoKind) {
  const infra::Error reset = Error::io_errno(ECONNRESET).to_infra();
  EXPECT_EQ(reset.kind(), infra::ErrorKind::ConnectionReset);
  EXPECT_EQ(reset.to_string(), "IO error: Connection reset by peer (os error 104)");
  // Without an I/O failure beneath it, the error becomes kind Other, and the context stays in the
  // text.
  const infra::Error other = Error::other("refused").context("client 3 connecting").to_infra();
  EXPECT_EQ(other.kind(), infra::ErrorKind::Other);
  EXPECT_EQ(other.to_string(), "client 3 connecting: refused");
}

TEST(PollTimeoutTest, WholeMillisecondsCappedAt31Bits) {
  using namespace std::chrono;
  // No timeout becomes -1, which makes poll(2) wait without limit.
  EXPECT_EQ(poll_timeout_ms(std::nullopt), -1);
  EXPECT_EQ(poll_timeout_ms(Duration::zero()), 0);
  // Fractions are dropped, not rounded: 1999 microseconds give 1 ms, and 999 give 0, a poll that
  // does not wait.
  EXPECT_EQ(poll_timeout_ms(microseconds(1999)), 1);
  EXPECT_EQ(poll_timeout_ms(microseconds(999)), 0);
  EXPECT_EQ(poll_timeout_ms(seconds(2)), 2000);
  // Thirty days are 2,592,000,000 ms, more than the 2,147,483,647 an int can hold, so the cap
  // applies.
  EXPECT_EQ(poll_timeout_ms(hours(24 * 30)), INT_MAX);
  EXPECT_EQ(poll_timeout_ms(milliseconds(INT_MAX)), INT_MAX);
  // A negative duration must become 0; passed on as a negative number, it would make poll wait
  // forever.
  EXPECT_EQ(poll_timeout_ms(milliseconds(-5)), 0);
}

// Records what is sent through it.
class RecordingConn final : public ClientConn {
 public:
  Result<void> send(std::span<const uint8_t> payload) override {
    sizes.push_back(payload.size());
    return {};
  }
  Result<ReadResult> read(std::optional<Duration>) override { return ReadResult::no_data(); }
  int as_fd() const override { return -1; }
  std::vector<size_t> sizes;
};

// Encodes as a single byte string, a varint length and then the bytes, so a test can choose the
// encoded size exactly.
struct Blob {
  std::vector<uint8_t> bytes;
  QUON_CODEC_FIELDS(bytes)
};

TEST(ClientSendMsgTest, LargeMessageLineAboveOneMebibyte) {
  RecordingConn conn;
  log::Capture cap(log::DEBUG);
  // A 3-byte varint length in front: 1,048,573 bytes encode to exactly 1 MiB.
  ASSERT_TRUE(client_send_msg(conn, Blob{std::vector<uint8_t>(1048573)}));
  EXPECT_TRUE(cap.messages().empty());
  // One byte more encodes to 1,048,577 bytes, the first size above the limit. The log line shows
  // whole kilobytes, so it still says 1024.
  ASSERT_TRUE(client_send_msg(conn, Blob{std::vector<uint8_t>(1048574)}));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Sending large message: 1024 kb"});
  EXPECT_EQ(cap.events().at(0).target, "quon_hub::traits");
  // Both messages reach the connection; the size affects logging, not sending.
  EXPECT_EQ(conn.sizes, (std::vector<size_t>{1048576, 1048577}));
}

}  // namespace
}  // namespace quon::hub
