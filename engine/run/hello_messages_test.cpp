/*
 * Pins the byte layout of the hello replies and the coverage message, and checks that damaged
 * input is refused. The expected bytes are built by hand next to the encoder's output, so a change
 * made alike to writer and reader still fails. Rejection tests start from a valid message and
 * alter one thing.
 */
#include "run/hello_messages.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"

namespace quon::run {
namespace {

using Bytes = std::vector<uint8_t>;

// The config's bytes come from its own writer, so the layout test fixes where the config sits in
// the reply, not its inner format.
Bytes run_config_bytes(const live::RunConfig& rc) {
  Bytes b;
  infra::CodecWriter w(b);
  live::write_run_config(rc, w);
  return b;
}

AppHelloReply sample() {
  AppHelloReply m;
  m.closing = true;
  for (uint8_t i = 0; i < 16; ++i) m.job_id.bytes[i] = i;
  graph_serde::ModuleHash h;
  h.hash.fill(0xAB);
  m.module_hashes.insert(h);
  return m;
}

Bytes encode_reply(const AppHelloReply& m) {
  Bytes b;
  infra::CodecWriter w(b);
  write_app_hello_reply(m, w);
  return b;
}

TEST(HelloMessages, WorkerHelloReply) {
  EXPECT_EQ(encode_worker_hello_reply(false), Bytes{0});
  EXPECT_EQ(encode_worker_hello_reply(true), Bytes{1});
  EXPECT_EQ(decode_worker_hello_reply(Bytes{1}), true);
  EXPECT_FALSE(decode_worker_hello_reply(Bytes{2}));
  EXPECT_FALSE(decode_worker_hello_reply(Bytes{}));
  EXPECT_FALSE(decode_worker_hello_reply(Bytes{0, 0}));
}

TEST(HelloMessages, AppHelloReplyLayoutAndRoundTrip) {
  AppHelloReply m = sample();
  Bytes want{1};
  Bytes rc = run_config_bytes(m.run_config);
  want.insert(want.end(), rc.begin(), rc.end());
  want.push_back(16);
  for (uint8_t i = 0; i < 16; ++i) want.push_back(i);
  want.push_back(1);
  want.insert(want.end(), 16, 0xAB);
  Bytes got = encode_reply(m);
  EXPECT_EQ(got, want);
  auto back = decode_app_hello_reply(got);
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);
}

TEST(HelloMessages, AppHelloReplyRejects) {
  Bytes good = encode_reply(sample());
  // Counted from the end, since the config before it has no fixed length here: 1 length byte, 16
  // id bytes, then 17 for the hash count and one hash.
  size_t uuid_at = good.size() - 1 - 16 - 17;  // the UUID's length byte

  Bytes short_uuid = good;
  short_uuid[uuid_at] = 15;
  // Drops the last id byte, so the 15 now claimed matches the bytes present and only the size
  // check can object.
  short_uuid.erase(short_uuid.begin() + static_cast<ptrdiff_t>(uuid_at) + 16);
  auto r = decode_app_hello_reply(short_uuid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job id of 15 bytes, expected 16");

  Bytes many = good;
  // 127 hashes would need 2032 bytes, but 16 remain.
  many[good.size() - 17] = 0x7F;  // 127 hashes claimed, one present
  auto m = decode_app_hello_reply(many);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), infra::ErrorKind::UnexpectedEof);

  Bytes bad_bool = good;
  bad_bool[0] = 2;
  EXPECT_FALSE(decode_app_hello_reply(bad_bool));

  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(decode_app_hello_reply(trailing));

  // Every proper prefix must fail, the empty one included.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_app_hello_reply(std::span<const uint8_t>(good.data(), n))) << "cut at " << n;
  }
}

TEST(HelloMessages, App2MasterCoverage) {
  App2MasterMsg msg = AppCoverage{"test:t", {0x28, 0xB5}};
  // Variant index 0, then each field behind its length: 6 for "test:t" and 2 for the collector.
  Bytes want{0, 6, 't', 'e', 's', 't', ':', 't', 2, 0x28, 0xB5};
  EXPECT_EQ(infra::encode(msg), want);
  auto back = infra::decode<App2MasterMsg>(want);
  ASSERT_OK(back);
  EXPECT_EQ(*back, msg);
  Bytes bad_index = want;
  bad_index[0] = 1;
  EXPECT_FALSE(infra::decode<App2MasterMsg>(bad_index));
  for (size_t n = 0; n < want.size(); ++n) {
    EXPECT_FALSE(infra::decode<App2MasterMsg>(std::span<const uint8_t>(want.data(), n))) << "cut at " << n;
  }
}

}  // namespace
}  // namespace quon::run
