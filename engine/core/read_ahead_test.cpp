#include "core/read_ahead.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"

namespace quon::core {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t NO_SIZE_LIMIT = ~uint64_t{0};

Bytes sample(size_t n) {
  Bytes out;
  for (size_t i = 0; out.size() < n; ++i) {
    for (char c : fmt::format("{} ", i * 7919 % 100003)) {
      if (out.size() < n) out.push_back(static_cast<uint8_t>(c));
    }
  }
  return out;
}

std::unique_ptr<FrameReader> frames(const Bytes& compressed, uint64_t max_output = NO_SIZE_LIMIT) {
  auto r = FrameReader::create(CompressType::Zstd, compressed, max_output);
  EXPECT_OK(r);
  return r ? std::move(*r) : nullptr;
}

// Everything a reader gives in reads of `chunk` bytes: the bytes, then the
// error text (empty at a clean end).
struct Drained {
  Bytes bytes;
  std::string error;
};
Drained drain(graph_serde::ByteReader& reader, size_t chunk) {
  Drained d;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      d.error = n.error().to_string();
      return d;
    }
    if (*n == 0) return d;
    d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// The reader gives what the frame reader under it gives, byte for byte and
// error for error, whatever the piece size, depth and read size.
TEST(ReadAheadReader, GivesWhatTheInnerReaderGives) {
  const Bytes plain = sample(60'000);
  auto packed = compress_bytes(CompressType::Zstd, plain);
  ASSERT_OK(packed);
  const Bytes cut(packed->begin(), packed->begin() + static_cast<ptrdiff_t>(packed->size() / 2));
  auto empty = compress_bytes(CompressType::Zstd, {});
  ASSERT_OK(empty);
  struct Case {
    const char* name;
    const Bytes* compressed;
    uint64_t max_output;
  };
  const Case cases[] = {
      {"whole frame", &*packed, NO_SIZE_LIMIT},
      {"frame cut in half", &cut, NO_SIZE_LIMIT},
      {"output past its bound", &*packed, 20'000},
      {"empty frame", &*empty, NO_SIZE_LIMIT},
  };
  struct Shape {
    size_t piece, depth, chunk;
  };
  const Shape shapes[] = {{3, 2, 7}, {4096, 2, 8192}, {65536, 4, 100}, {1 << 20, 3, 8192}};
  for (const Case& c : cases) {
    auto direct = frames(*c.compressed, c.max_output);
    const Drained expected = drain(*direct, 8192);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(fmt::format("{}, piece {} depth {} reads of {}", c.name, s.piece, s.depth, s.chunk));
      ReadAheadReader reader(frames(*c.compressed, c.max_output), s.piece, s.depth);
      const Drained got = drain(reader, s.chunk);
      EXPECT_EQ(got.error, expected.error);
      // Past the output bound the inner reader drops the read that crosses
      // it, so how much comes before the error follows the sizes asked for.
      if (c.max_output == NO_SIZE_LIMIT) {
        EXPECT_EQ(got.bytes.size(), expected.bytes.size());
        EXPECT_TRUE(got.bytes == expected.bytes);
      } else {
        ASSERT_LE(got.bytes.size(), c.max_output);
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), plain.begin()));
      }
      EXPECT_EQ(reader.delivered(), got.bytes.size());
      if (got.error.empty()) {
        std::vector<uint8_t> more(16);
        auto again = reader.read(more);
        ASSERT_OK(again);
        EXPECT_EQ(*again, 0u);
      }
      reader.stop();
      EXPECT_GE(reader.inner().produced(), got.bytes.size());
    }
  }
  EXPECT_FALSE(drain(*frames(cut), 8192).error.empty());
}

// A caller that stops early (a parse error) leaves the thread waiting on a
// full ring: stopping or dropping the reader ends it.
TEST(ReadAheadReader, StopsWhenTheCallerStopsEarly) {
  const Bytes plain = sample(1 << 20);
  auto packed = compress_bytes(CompressType::Zstd, plain);
  ASSERT_OK(packed);
  for (const bool explicit_stop : {false, true}) {
    ReadAheadReader reader(frames(*packed), 1024, 2);
    std::vector<uint8_t> buf(10);
    auto n = reader.read(buf);
    ASSERT_OK(n);
    const auto len = static_cast<ptrdiff_t>(*n);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), Bytes(plain.begin(), plain.begin() + len));
    if (explicit_stop) {
      reader.stop();
      reader.stop();
    }
  }
}

}  // namespace
}  // namespace quon::core
