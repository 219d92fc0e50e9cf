/*
 * Pins the byte layout of source-root references in a graph stream and how they are read back.
 * Expected streams are assembled by hand with Bytes, while write and read each use a new session,
 * so ordinals start from zero on every call. Reading hands out records from the global registry,
 * which is why the fixture initializes it first and why results can be compared by address.
 */
#include "env/roots/source_root_serde.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;

// Bytes of a stream, built by hand.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u8(uint8_t b) {
    v.push_back(b);
    return *this;
  }
  Bytes& u64(uint64_t n) {
    // Lowest byte first: 7 becomes 07 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return *this;
  }
  // A string is mark 2, an 8-byte length and the raw bytes, so "a/b" takes 12 bytes.
  Bytes& str(std::string_view s) {
    u8(2).u64(s.size());
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
};

template <class T>
std::vector<uint8_t> write(const T& value) {
  SerializeSession session;
  std::vector<uint8_t> out;
  graph_serde::VecWriter w(out);
  graph_serde::Sink sink(w);
  auto r = graph_serde::serialize(value, session, sink);
  EXPECT_OK(r);
  // Flushed before returning, so that out holds the entire stream.
  EXPECT_OK(sink.flush());
  return out;
}

template <class T>
infra::Result<T> read(const std::vector<uint8_t>& bytes) {
  DeserializeSession session(infra::StableAlloc::create());
  graph_serde::SpanReader r(bytes);
  graph_serde::Source in(r);
  return graph_serde::deserialize<T>(session, in);
}

class SourceRootSerdeTest : public ::testing::Test {
 protected:
  void SetUp() override { SourceRootRegistry::init(); }
  SourceRootRegistry& reg() { return SourceRootRegistry::global(); }
};

TEST_F(SourceRootSerdeTest, EachRootIsWrittenOnceThenByOrdinal) {
  SourceRootRef uri = reg().intern(SourceRoot::uri("a/b"));
  // Ordinals follow first appearance: the URI is 0, System 1, DepsDir 2, Unknowns 3. The closing
  // System is therefore written as a reference to 1.
  const std::vector<SourceRootRef> roots = {uri,           reg().system(), uri, uri, reg().deps_dir(), reg().unknowns(),
                                            reg().system()};
  const std::vector<uint8_t> bytes = write(roots);
  Bytes expected;
  // The vector's element count comes first, then one entry per element, repeats included.
  expected.u64(7);
  expected.u8(2).u8(2).str("a/b");
  expected.u8(2).u8(0);
  expected.u8(1).u64(0);
  expected.u8(1).u64(0);
  expected.u8(2).u8(1);
  expected.u8(2).u8(3);
  expected.u8(1).u64(1);
  EXPECT_EQ(bytes, expected.v);

  auto back = read<std::vector<SourceRootRef>>(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, roots);
}

TEST_F(SourceRootSerdeTest, ReadRootsAreInterned) {
  // A URI this process has not met yet: reading interns it, and two reads
  // (two sessions) give the one record.
  Bytes b;
  // Two elements: a new URI root, then a reference to ordinal 0, which is that same root.
  b.u64(2).u8(2).u8(2).str("serde/new-uri").u8(1).u64(0);
  auto first = read<std::vector<SourceRootRef>>(b.v);
  auto second = read<std::vector<SourceRootRef>>(b.v);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], (*first)[1]);
  EXPECT_EQ((*first)[0], (*second)[0]);
  EXPECT_EQ((*first)[0], reg().intern(SourceRoot::uri("serde/new-uri")));
}

TEST_F(SourceRootSerdeTest, CorruptInput) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // In the first case three roots fill ordinals 0 to 2, so 3 is one past the end. Variant 4 is
  // likewise one past the last kind. Messages are compared whole, including the trailing space
  // after the length.
  Case cases[] = {
      {"ordinal equal to the cache length", std::move(Bytes().u64(4).u8(2).u8(0).u8(2).u8(1).u8(2).u8(3).u8(1).u64(3)),
       "Cache SourceRoot id=3 not found, len=3 "},
      {"reference before any root", std::move(Bytes().u64(1).u8(1).u64(0)), "Cache SourceRoot id=0 not found, len=0 "},
      {"bad mark", std::move(Bytes().u64(1).u8(3)), "Deserialize struct ref: unexpected mark: 3"},
      {"bad variant", std::move(Bytes().u64(1).u8(2).u8(4)), "Deserialize enum: unexpected mark: 4"},
  };
  for (Case& c : cases) {
    auto r = read<std::vector<SourceRootRef>>(c.bytes.v);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // Input that ends inside a root.
  auto r = read<std::vector<SourceRootRef>>(Bytes().u64(1).u8(2).u8(2).u8(2).u64(10).v);
  // The string announces 10 bytes but the stream stops right after the length.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), infra::ErrorKind::UnexpectedEof);
}

TEST_F(SourceRootSerdeTest, SchemaDescriptionIsTheNameOnly) {
  EXPECT_EQ(graph_serde::type_description<SourceRootRef>(), "SourceRoot");
  EXPECT_EQ(graph_serde::type_description<std::vector<SourceRootRef>>(), "array(SourceRoot)");
}

}  // namespace
}  // namespace quon::env
