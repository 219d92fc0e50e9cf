/*
 * Checks the stored form of a discovery trace at three levels: exact bytes after decompression,
 * refusal of damaged input, and saving with and without a KV service. Most damaged values are put
 * together from small byte pieces and then compressed, so that they get past decompression and
 * fail in the parsing. The service tests run against a stub process, which also plays the failing
 * store.
 */
#include "run/discovery_trace.hpp"

#include <gtest/gtest.h>

#include "core/compress.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "kv/connect.hpp"
#include "kv/testing/stub_process.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quon::run {
namespace {

using C = DepGroupClassification;

// The golden comparison is made on decompressed bytes, so it does not depend on how zstd packs
// them.
Bytes unzip(const Bytes& b) { return *core::decompress_bytes(core::CompressType::Zstd, b, DISCOVERY_TRACE_MAX_BYTES); }
Bytes zip(const Bytes& b) { return *core::compress_bytes(core::CompressType::Zstd, b); }

Bytes le64(uint64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Has 18 bytes: the constant is built with an explicit length, so the closing zero byte is part of
// it.
const Bytes kMagic(DISCOVERY_TRACE_MAGIC.begin(), DISCOVERY_TRACE_MAGIC.end());

TEST(DiscoveryTrace, LayoutWithRepeatedNameAndRoundTrip) {
  // Both groups have the same name but separate strings, so the second must come out as a
  // reference for the bytes to match.
  DiscoveryTrace t{{{"m", 2, true, C::ExternalDeps}, {"m", 1, false, C::Broken}}};
  auto z = t.encode();
  ASSERT_OK(z);
  Bytes want = cat({kMagic,
                    le64(2),
                    // first "m": mark 2, length, text; test_count; allow_split; classification
                    {2},
                    le64(1),
                    {'m'},
                    {2, 0, 0, 0},
                    {1},
                    {2},
                    // second "m": a reference to table index 0
                    {1},
                    le64(0),
                    {1, 0, 0, 0},
                    {0},
                    {3}});
  Bytes got = unzip(*z);
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(got, " ")), fmt::format("{:02x}", fmt::join(want, " ")));
  auto back = DiscoveryTrace::decode(*z);
  ASSERT_OK(back);
  EXPECT_EQ(back->groups, t.groups);
}

TEST(DiscoveryTrace, RefusesDamagedAndForeignValues) {
  // One sound record of 16 bytes: mark, eight-byte length, 'a', four-byte count and two single
  // bytes.
  Bytes rec = cat({{2}, le64(1), {'a'}, {1, 0, 0, 0}, {0}, {0}});
  // The content is little over 1 MiB and passes the decompression bound. One written name and 64
  // references make 65 copies; 64 would equal the 64 MiB bound and still pass.
  Bytes huge_names = cat({kMagic, le64(65), {2}, le64(1 << 20), Bytes(1 << 20, 'n'), {1, 0, 0, 0}, {0}, {0}});
  for (int i = 0; i < 64; ++i) huge_names = cat({huge_names, {1}, le64(0), {1, 0, 0, 0}, {0}, {0}});
  struct Case {
    const char* name;
    Bytes stored;  // compressed
    std::string error_part;
  };
  // The count of 2 fails because the 16 bytes that follow have room for one record of at least 15.
  // The bad reference is itself a record of 15 bytes, so it gets past the count check and fails on
  // the empty table.
  std::vector<Case> cases = {
      {"not zstd", Bytes{'h', 'e', 'l', 'l', 'o'}, ""},
      {"foreign header", zip(cat({Bytes(18, 'x'), le64(0)})), "header \"QUON_DISCOVERY_V1\" missing"},
      {"short header", zip(Bytes(kMagic.begin(), kMagic.begin() + 10)), "header"},
      {"huge count", zip(cat({kMagic, le64(~0ull), rec})), "records claimed"},
      {"count past records", zip(cat({kMagic, le64(2), rec})), "records claimed"},
      {"bad reference", zip(cat({kMagic, le64(1), {1}, le64(0), {1, 0, 0, 0}, {0}, {0}})), "text reference 0"},
      {"text past input", zip(cat({kMagic, le64(1), {2}, le64(1000), {'a'}, {1, 0, 0, 0}, {0}, {0}})),
       "input ends inside a group name"},
      {"bad mark", zip(cat({kMagic, le64(1), {7}, le64(1), {'a'}, {1, 0, 0, 0}, {0}, {0}})), "bad text mark 7"},
      {"bool 2", zip(cat({kMagic, le64(1), {2}, le64(1), {'a'}, {1, 0, 0, 0}, {2}, {0}})), "bool byte 2"},
      {"classification 4", zip(cat({kMagic, le64(1), {2}, le64(1), {'a'}, {1, 0, 0, 0}, {0}, {4}})),
       "classification 4"},
      {"trailing", zip(cat({kMagic, le64(1), rec, {0}})), "1 trailing bytes"},
      {"name not UTF-8", zip(cat({kMagic, le64(1), {2}, le64(2), {0xC3, 0x28}, {1, 0, 0, 0}, {0}, {0}})),
       "group name 0 is not UTF-8"},
      // 64 MiB of zeros after the header: a small value that expands past any trace.
      {"bomb", zip(cat({kMagic, Bytes(DISCOVERY_TRACE_MAX_BYTES, 0)})), "decompressed data exceeds 67108864 bytes"},
      // One 1 MiB name referred to by 64 more records copies past the bound.
      {"names copied past the bound", zip(huge_names), "group names past 67108864 bytes"},
  };
  for (const auto& c : cases) {
    auto r = DiscoveryTrace::decode(c.stored);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.name << ": " << r.error().message();
  }
  // The intact record is accepted, so the cases above fail for their own fault.
  EXPECT_OK(DiscoveryTrace::decode(zip(cat({kMagic, le64(1), rec}))));
}

TEST(DiscoveryTrace, SaveOfflineLogsButStoresNothing) {
  env::RoleConfig role;  // offline environment: no KV client is opened
  ASSERT_EQ(role.env.typ, env::EnvType::Offline);
  const jobs::Uuid id{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(discovery_trace_key(id), "discovery_12345678-9abc-def0-0123-456789abcdef");
  {
    log::Capture cap;
    // Returns before it encodes or connects, hence no event.
    ASSERT_TRUE(DiscoveryTrace{}.save(role, id));
    EXPECT_TRUE(cap.events().empty());
  }
  log::Capture cap;
  DiscoveryTrace t{{{"tests.test_a", 4, true, C::NoDependencies}}};
  ASSERT_OK(t.save(role, id));
  // Encoding the same groups again gives the same size, so the log line can be predicted exactly.
  auto size = t.encode()->size();
  EXPECT_TRUE(cap.contains(
      fmt::format("Discovery trace saved: job=12345678-9abc-def0-0123-456789abcdef entries=1 size={}", size)))
      << (cap.messages().empty() ? "" : cap.messages()[0]);
}

TEST(DiscoveryTrace, SavedToTheKvServiceAndReadBack) {
  kv::testing::KvStub stub;
  ASSERT_NE(stub.port(), 0) << "the stand-in KV service did not start";
  const env::RoleConfig role = kv::testing::role_for(stub.addr(), true);
  jobs::Uuid id;
  id.bytes[0] = 0xab;
  id.bytes[15] = 0x01;
  // The third group repeats the first one's name with other values, so the reading back covers a
  // text reference beside differing fields.
  DiscoveryTrace t{{{"tests/test_a.py", 4, true, C::NoDependencies},
                    {"tests/test_b.py", 2, false, C::Broken},
                    {"tests/test_a.py", 1, false, C::InProcDeps}}};
  ASSERT_OK(t.save(role, id));

  // A second client reads the value, so it must have reached the service and not just the client
  // that saved it.
  auto kv = kv::connect(role);
  ASSERT_OK(kv);
  const std::string key = discovery_trace_key(id);
  auto stored =
      (*kv)->get_owned(kv::NS_PROGRAM_GRAPHS, kv::Bytes(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, *t.encode());
  auto back = DiscoveryTrace::decode(*stored);
  ASSERT_OK(back);
  EXPECT_EQ(back->groups, t.groups);
}

TEST(DiscoveryTrace, KvFailuresCarryTheirContext) {
  DiscoveryTrace t{{{"m", 1, true, C::ExternalDeps}}};
  jobs::Uuid id;
  // Nothing listens on the port, so the save fails while connecting and the put is not reached.
  auto r = t.save(kv::testing::role_for("127.0.0.1:" + std::to_string(kv::testing::closed_port()), true), id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("creating kv client for discovery trace: ")) << r.error().to_string();

  // Here the connection works and the put is refused, which yields the other context with the
  // service's text kept in the chain.
  kv::testing::KvStub refusing({"--fault", "put-error", "--error-text", "quota exceeded"});
  r = t.save(kv::testing::role_for(refusing.addr(), true), id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("saving discovery trace to kv store: ")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("quota exceeded"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace quon::run
