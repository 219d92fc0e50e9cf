/*
 * Round-trips program graphs through a stub KV service and checks the stored bytes, the log
 * messages and the error texts. A test builds a graph with `GraphBuilder`, stores it either
 * through `PGraph::save` or as hand-made bytes through `KvFixture::put`, then loads it into a
 * fresh arena. Successful loads are compared field by field by `GraphMatcher`, and failed ones by
 * their context chain. Hand-made values must keep the stored layout, a fingerprint followed by the
 * graph stream inside one Zstandard frame, or the load stops at an earlier step than the one under
 * test.
 */
#include "core/baseline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/compress.hpp"
#include "core/testing/large_graph.hpp"
#include "core/testing/serde_fixture.hpp"
#include "infra/hex.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "kv/connect.hpp"
#include "kv/testing/stub_process.hpp"

namespace quon::core {
namespace {

using testing::GraphBuilder;
using testing::GraphMatcher;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a view into `id`, not a copy, so the id must outlive the KV call that uses the key.
std::span<const uint8_t> key_of(const jobs::Uuid& id) { return id.bytes; }

std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stand-in KV service over plain TCP and a role that points at it.
struct KvFixture {
  kv::testing::KvStub stub;
  // Initialised from `stub.addr()`, so it has to stay declared after `stub`.
  env::RoleConfig role = kv::testing::role_for(stub.addr(), true);

  std::unique_ptr<kv::KvProvider> client() {
    auto c = kv::connect(role);
    EXPECT_OK(c);
    // A failed connection is recorded as a test failure and yields null.
    return c ? std::move(*c) : nullptr;
  }
  // Stores `value` as the baseline of `id`, bypassing `save`.
  void put(const jobs::Uuid& id, std::span<const uint8_t> value) {
    auto r = client()->put(kv::NS_PROGRAM_GRAPHS, key_of(id), value, {});
    ASSERT_OK(r);
  }
};

TEST(BaselineTest, SavedGraphLoadsBackEqual) {
  KvFixture kv;
  ASSERT_NE(kv.stub.port(), 0);
  GraphBuilder b;
  testing::sample_graph(b);
  const jobs::Uuid job_id = b.graph.job->id;

  auto saver = kv.client();
  // Capturing starts once the client is connected, so the exact count of one message below covers
  // the save alone.
  log::Capture logs(log::DEBUG);
  auto saved = b.graph.save(saver.get(), job_id);
  ASSERT_OK(saved);
  auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The size is an integer division by 1024, so a value of 700 bytes, say, prints as 0kb; growing
  // the sample graph past 1023 compressed bytes breaks this prefix.
  EXPECT_THAT(messages[0], StartsWith("Baseline saved, compressed=0kb time="));
  EXPECT_EQ(logs.events()[0].level, log::INFO);
  EXPECT_EQ(logs.events()[0].target, "quon_engine::core::pgraph");

  // The stored value: one Zstandard frame holding the fingerprint, then the
  // graph; empty metadata.
  auto client = kv.client();
  std::vector<uint8_t> value;
  // Starts non-empty so that the check for empty metadata fails if the callback never runs.
  std::string metadata = "unset";
  ASSERT_OK(client->get(kv::NS_PROGRAM_GRAPHS, key_of(job_id), [&](const kv::ItemView& item) {
    value.assign(item.value.begin(), item.value.end());
    metadata.assign(item.metadata.begin(), item.metadata.end());
  }));
  EXPECT_EQ(metadata, "");
  auto content = decompress_bytes(CompressType::Zstd, value, MAX_GRAPH_STREAM_BYTES);
  ASSERT_OK(content);
  ASSERT_GE(content->size(), 32u);
  EXPECT_TRUE(std::equal(PROGRAM_TYPE_HASH().begin(), PROGRAM_TYPE_HASH().end(), content->begin()));

  auto loaded = PGraph::load_by_job_id(infra::StableAlloc::create(), *client, job_id);
  ASSERT_OK(loaded);
  GraphMatcher().graph(b.graph, *loaded);
  // A value this small is below the read-ahead threshold, so the counts come from the
  // `FrameReader` itself. They must equal the full compressed and decompressed sizes, which shows
  // that the load consumed the whole frame.
  EXPECT_TRUE(logs.contains(fmt::format("Decompressed program: {} -> {}", value.size(), content->size())))
      << ::testing::PrintToString(logs.messages());
}

// Many compressed blocks, read while they are decompressed.
TEST(BaselineTest, LargeGraphLoadsBackEqual) {
  KvFixture kv;
  GraphBuilder b;
  // The load uses its second thread only from 65536 compressed bytes (64 << 10) up, so shrinking
  // this project could turn the test into a repeat of the small case.
  testing::add_project(b, 5000);
  ASSERT_OK(b.graph.save(kv.client().get(), b.graph.job->id));
  auto loaded = PGraph::load_by_job_id(infra::StableAlloc::create(), *kv.client(), b.graph.job->id);
  ASSERT_OK(loaded);
  GraphMatcher().graph(b.graph, *loaded);
}

TEST(BaselineTest, OfflineSaveStoresNothingAndSucceeds) {
  KvFixture kv;
  GraphBuilder b;
  testing::sample_graph(b);
  log::Capture logs(log::INFO);
  // With a null provider `save` still normalises, compresses and logs, and skips just the put, so
  // the success message is expected here too.
  ASSERT_OK(b.graph.save(nullptr, b.graph.job->id));
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_THAT(logs.messages()[0], StartsWith("Baseline saved, compressed=0kb time="));
  EXPECT_EQ(kv.client()->get_owned(kv::NS_PROGRAM_GRAPHS, key_of(b.graph.job->id)).error().kind(),
            kv::ErrorKind::NotFound);
}

TEST(BaselineTest, SaveFailuresStoreNothingAndLogNoSuccess) {
  GraphBuilder b;
  testing::sample_graph(b);
  {
    kv::testing::KvStub refusing({"--fault", "put-error", "--error-text", "quota exceeded"});
    auto client = kv::connect(kv::testing::role_for(refusing.addr(), true));
    ASSERT_OK(client);
    log::Capture logs(log::INFO);
    // The put comes after compression but before the log call, so its error returns early and the
    // capture stays empty.
    auto r = b.graph.save(client->get(), b.graph.job->id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "saving program to kv store: PutError: quota exceeded");
    EXPECT_TRUE(logs.messages().empty());
  }
}

TEST(BaselineTest, LoadFailures) {
  KvFixture kv;
  GraphBuilder b;
  testing::sample_graph(b);
  graph_serde::SerializeSession ws;
  const std::vector<uint8_t> stream = testing::stream_bytes(b.graph, ws);
  const infra::Blake3Digest& fp = PROGRAM_TYPE_HASH();
  infra::Blake3Digest other = fp;
  // Flipping the bits of one byte keeps the header at 32 bytes, so it reads in full and fails only
  // at the comparison.
  other[0] ^= 0xFF;
  auto zstd = [](const std::vector<uint8_t>& content) { return *compress_bytes(CompressType::Zstd, content); };

  // Values cut short: a small graph's single block gives nothing before its
  // end; a large graph's first blocks give the header and part of the graph.
  ASSERT_OK(b.graph.save(kv.client().get(), b.graph.job->id));
  std::vector<uint8_t> saved = *kv.client()->get_owned(kv::NS_PROGRAM_GRAPHS, key_of(b.graph.job->id));
  // Keeps the first two thirds, rounded down: 900 bytes would become 600.
  std::vector<uint8_t> cut_small(saved.begin(), saved.begin() + saved.size() * 2 / 3);
  GraphBuilder large;
  testing::add_project(large, 5000);
  ASSERT_OK(large.graph.save(kv.client().get(), large.graph.job->id));
  saved = *kv.client()->get_owned(kv::NS_PROGRAM_GRAPHS, key_of(large.graph.job->id));
  std::vector<uint8_t> cut_large(saved.begin(), saved.begin() + saved.size() * 2 / 3);
  const std::string garbage = "this is not a zstd frame at all";

  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> value;  // none: nothing stored
    std::string error;                          // exact, or the start when it ends in ": "
  };
  // Together the rows stop the load at the KV fetch, the header read, the fingerprint comparison
  // and the graph stream. With 20 bytes of content, `read_exact` gets 20 of the 32 it needs and
  // its next read returns 0, which is the error. Garbage also fails at the header, because
  // creating the frame reader does not yet decode anything.
  const Case cases[] = {
      {"missing", std::nullopt, "loading program from KV store: Item not found in KV server"},
      {"schema mismatch", zstd(concat({other, stream})),
       fmt::format("Program schema mismatch, expected={} actual={}", infra::to_hex(fp), infra::to_hex(other))},
      {"shorter than the header", zstd(std::vector<uint8_t>(fp.begin(), fp.begin() + 20)), "reading program header: "},
      {"not a frame", std::vector<uint8_t>(garbage.begin(), garbage.end()), "reading program header: "},
      {"small value cut short", cut_small, "reading program header: zstd frame is incomplete"},
      {"large value cut short", cut_large, "deserializing baseline: "},
      {"header without graph", zstd(concat({fp})), "deserializing baseline: "},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::Uuid id;
    // The first id byte runs 1, 2, 3 and so on, giving each row its own key, so no row reads a
    // value that another one stored.
    id.bytes[0] = ++n;
    if (c.value) kv.put(id, *c.value);
    auto client = kv.client();
    auto r = PGraph::load_by_job_id(infra::StableAlloc::create(), *client, id);
    ASSERT_FALSE(r.has_value());
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(r.error().to_string(), StartsWith(c.error));
      // The text must be longer than the prefix, so an outer context with an empty inner error
      // does not pass.
      EXPECT_GT(r.error().to_string().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(BaselineTest, BytesAfterTheGraphAreIgnored) {
  KvFixture kv;
  GraphBuilder b;
  testing::sample_graph(b);
  graph_serde::SerializeSession ws;
  std::vector<uint8_t> stream = testing::stream_bytes(b.graph, ws);
  const std::string extra = "trailing bytes";
  std::vector<uint8_t> content = concat({PROGRAM_TYPE_HASH(), stream});
  // The extra bytes go inside the compressed content, after the graph. The load stops reading once
  // the graph is complete and does not check for the end of the frame.
  content.insert(content.end(), extra.begin(), extra.end());
  kv.put(b.graph.job->id, *compress_bytes(CompressType::Zstd, content));
  auto loaded = PGraph::load_by_job_id(infra::StableAlloc::create(), *kv.client(), b.graph.job->id);
  ASSERT_OK(loaded);
  GraphMatcher().graph(b.graph, *loaded);
}

}  // namespace
}  // namespace quon::core
