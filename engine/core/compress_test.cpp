#include "core/compress.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4frame.h>

#include "core/testing/serde_fixture.hpp"
#include "infra/codec.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::core {
namespace {

using graph_serde::SerializeSession;
using testing::GraphBuilder;
using ::testing::HasSubstr;
using testing::ReadSession;
using Bytes = std::vector<uint8_t>;

constexpr CompressType BOTH[] = {CompressType::Zstd, CompressType::Lz4};
constexpr uint64_t UNBOUNDED = ~uint64_t{0};

std::string type_name(CompressType t) { return t == CompressType::Zstd ? "zstd" : "lz4"; }

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }

// Bytes that compress somewhat: a repeating text with a counter in it.
Bytes sample_bytes(size_t n) {
  Bytes out;
  out.reserve(n);
  for (size_t i = 0; out.size() < n; ++i) {
    const std::string line = fmt::format("line {} of the sample\n", i % 1000);
    for (char c : line) {
      if (out.size() == n) break;
      out.push_back(static_cast<uint8_t>(c));
    }
  }
  return out;
}

// The payload of the sample graph, written with a fresh session.
Bytes graph_payload(CompressType type) {
  GraphBuilder b;
  testing::sample_graph(b);
  SerializeSession ws;
  auto bytes = compress(b.graph, ws, type);
  EXPECT_OK(bytes);
  return bytes ? *bytes : Bytes{};
}

TEST(CompressTest, GraphPayloadReadsBackFieldByField) {
  for (CompressType type : BOTH) {
    SCOPED_TRACE(type_name(type));
    GraphBuilder b;
    testing::sample_graph(b);
    SerializeSession ws;
    auto bytes = compress(b.graph, ws, type);
    ASSERT_OK(bytes);

    ReadSession rs;
    auto back = decompress<PGraph>(rs.s, *bytes, type);
    ASSERT_OK(back);
    testing::GraphMatcher m;
    m.graph(b.graph, *back);
  }
}

TEST(CompressTest, FramesCarryThePayloadSettings) {
  const Bytes zstd = graph_payload(CompressType::Zstd);
  ASSERT_GE(zstd.size(), 6u);
  EXPECT_EQ(prefix(zstd, 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  EXPECT_EQ(zstd[4] & 0xE4, 0) << "no content size, no single segment, no checksum";

  const Bytes lz4 = graph_payload(CompressType::Lz4);
  ASSERT_GE(lz4.size(), 11u);
  EXPECT_EQ(prefix(lz4, 4), (Bytes{0x04, 0x22, 0x4D, 0x18}));
  EXPECT_EQ(lz4[4], 0x60) << "version 1, independent blocks, no checksums, no content size";
  EXPECT_EQ(lz4[5], 0x40) << "64 KiB blocks through the 8192-byte sink";
  EXPECT_EQ(Bytes(lz4.end() - 4, lz4.end()), (Bytes{0, 0, 0, 0}));

  // compress_bytes: the block size follows the size of the one write.
  const std::pair<size_t, uint8_t> blocks[] = {{0, 0x40}, {65536, 0x40}, {65537, 0x50}, {262144, 0x50}, {262145, 0x70}};
  for (const auto& [size, bd] : blocks) {
    auto frame = compress_bytes(CompressType::Lz4, sample_bytes(size));
    ASSERT_OK(frame);
    EXPECT_EQ((*frame)[4], 0x60);
    EXPECT_EQ((*frame)[5], bd) << size;
  }
}

TEST(CompressTest, BytesRoundTrip) {
  for (CompressType type : BOTH) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{300000}}) {
      SCOPED_TRACE(fmt::format("{} {}", type_name(type), size));
      const Bytes input = sample_bytes(size);
      auto frame = compress_bytes(type, input);
      ASSERT_OK(frame);
      auto back = decompress_bytes(type, *frame, UNBOUNDED);
      ASSERT_OK(back);
      EXPECT_EQ(*back, input);
    }
  }
}

TEST(CompressTest, ConcatenatedFramesDecompressInTurn) {
  for (CompressType type : BOTH) {
    SCOPED_TRACE(type_name(type));
    const Bytes a = sample_bytes(70000), b = sample_bytes(10);
    Bytes frames;
    for (const Bytes* part : {&a, &b, &a}) {
      auto f = compress_bytes(type, *part);
      ASSERT_OK(f);
      frames.insert(frames.end(), f->begin(), f->end());
    }
    auto empty = compress_bytes(type, {});
    frames.insert(frames.end(), empty->begin(), empty->end());
    auto back = decompress_bytes(type, frames, UNBOUNDED);
    ASSERT_OK(back);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), a.begin(), a.end());
    EXPECT_EQ(*back, expected);
  }
}

// A thread compresses frame after frame with one LZ4 context: each frame is
// the one a fresh context makes (nothing of an earlier frame, of another block
// size, or of a writer dropped in the middle of its frame carries over).
TEST(CompressTest, FramesInTurnOnOneThreadAreThoseOfAFreshCompressor) {
  const std::vector<size_t> sizes = {5000, 300000, 10, 5 << 20, 0, 70000, 5000};
  auto fresh = [](const Bytes& input) {
    Bytes frame;
    std::thread([&] { frame = *compress_bytes(CompressType::Lz4, input); }).join();
    return frame;
  };
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(fmt::format("frame {} of {} bytes", i, sizes[i]));
    const Bytes input = sample_bytes(sizes[i]);
    if (i == 3) {
      // A writer dropped before its frame ended.
      Bytes partial;
      auto w = detail::payload_writer(CompressType::Lz4, partial);
      ASSERT_OK(w);
      ASSERT_OK(w->writer().write_all(sample_bytes(200000)));
    }
    auto frame = compress_bytes(CompressType::Lz4, input);
    ASSERT_OK(frame);
    EXPECT_EQ(*frame, fresh(input));
    auto back = decompress_bytes(CompressType::Lz4, *frame, UNBOUNDED);
    ASSERT_OK(back);
    EXPECT_EQ(*back, input);
  }
}

// However a frame's bytes come in, its blocks are those of the library's
// one-shot frame of the same bytes and block size: a full block every block
// size, the rest in the last one (and a flush ends a block where it stands).
TEST(CompressTest, FramesWrittenInPiecesHaveTheOneShotFramesBlocks) {
  struct Case {
    size_t size, first;  // the frame's bytes, its first write (which sets the block size)
    LZ4F_blockSizeID_t block;
  };
  const Case cases[] = {{0, 0, LZ4F_max64KB},           {5000, 1, LZ4F_max64KB},
                        {65536, 65536, LZ4F_max64KB},   {200000, 8192, LZ4F_max64KB},
                        {200000, 70000, LZ4F_max256KB}, {size_t{3} << 20, 300000, LZ4F_max4MB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, first write {}", c.size, c.first));
    const Bytes input = sample_bytes(c.size);
    Bytes frame;
    {
      auto w = detail::payload_writer(CompressType::Lz4, frame);
      ASSERT_OK(w);
      size_t at = 0;
      for (size_t piece = c.first; at < input.size(); piece = 1 + (piece * 7 + 3) % 20000) {
        const size_t n = std::min(piece, input.size() - at);
        ASSERT_OK(w->writer().write_all(std::span(input).subspan(at, n)));
        at += n;
      }
      ASSERT_OK(w->finish());
    }
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.blockSizeID = c.block;
    Bytes one_shot(LZ4F_compressFrameBound(input.size(), &prefs));
    const size_t n = LZ4F_compressFrame(one_shot.data(), one_shot.size(), input.data(), input.size(), &prefs);
    ASSERT_FALSE(LZ4F_isError(n)) << LZ4F_getErrorName(n);
    one_shot.resize(n);
    EXPECT_EQ(frame, one_shot);
  }

  // A flush ends the block where it stands: the frame decodes to the same bytes.
  Bytes frame;
  {
    auto w = detail::payload_writer(CompressType::Lz4, frame);
    ASSERT_OK(w);
    ASSERT_OK(w->writer().write_all(sample_bytes(3000)));
    ASSERT_OK(w->writer().flush());
    ASSERT_OK(w->writer().write_all(sample_bytes(70000)));
    ASSERT_OK(w->finish());
  }
  auto back = decompress_bytes(CompressType::Lz4, frame, UNBOUNDED);
  ASSERT_OK(back);
  Bytes expected = sample_bytes(3000);
  const Bytes more = sample_bytes(70000);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(*back, expected);
}

// A payload cut anywhere, or with a damaged frame header, fails: no partial value.
TEST(CompressTest, TruncatedOrDamagedPayloadsFail) {
  for (CompressType type : BOTH) {
    const Bytes full = graph_payload(type);
    const size_t n = full.size();
    const size_t cuts[] = {0, 1, 3, 4, 5, 7, 12, n / 4, n / 2, n - 9, n - 5, n - 4, n - 3, n - 1};
    for (size_t cut : cuts) {
      SCOPED_TRACE(fmt::format("{} cut at {} of {}", type_name(type), cut, n));
      const Bytes part = prefix(full, cut);
      ReadSession rs;
      auto back = decompress<PGraph>(rs.s, part, type);
      EXPECT_FALSE(back);
      EXPECT_FALSE(decompress_bytes(type, part, UNBOUNDED));
    }
    for (size_t at : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(fmt::format("{} damaged at {}", type_name(type), at));
      Bytes bad = full;
      bad[at] ^= 0x55;
      ReadSession rs;
      auto back = decompress<PGraph>(rs.s, bad, type);
      ASSERT_FALSE(back);
      EXPECT_THAT(back.error().to_string(), HasSubstr(type_name(type)));
    }
  }
}

TEST(CompressTest, FrameEndMissingAfterACompleteValueFails) {
  const Bytes full = graph_payload(CompressType::Lz4);
  ReadSession rs;
  auto back = decompress<PGraph>(rs.s, prefix(full, full.size() - 4), CompressType::Lz4);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().to_string(), "lz4 frame is incomplete");
}

// The standard command-line decoders read what we write.
TEST(CompressTest, StandardToolsDecodeOurFrames) {
  quon::testing::TempDir tmp("quon-compress");
  const std::filesystem::path& dir = tmp.path();
  auto write_file = [](const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  auto read_file = [](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  };

  GraphBuilder g;
  testing::sample_graph(g);
  SerializeSession plain_session;
  const Bytes stream = testing::stream_bytes(g.graph, plain_session);
  const Bytes raw = sample_bytes(300000);

  for (CompressType type : BOTH) {
    const std::string tool = type_name(type);
    SerializeSession ws;
    auto payload = compress(g.graph, ws, type);
    ASSERT_OK(payload);
    auto frame = compress_bytes(type, raw);
    ASSERT_OK(frame);
    const std::pair<const Bytes*, const Bytes*> cases[] = {{&*payload, &stream}, {&*frame, &raw}};
    for (const auto& [compressed, expected] : cases) {
      SCOPED_TRACE(tool);
      write_file(dir / "in", *compressed);
      const std::string cmd = fmt::format("{} -q -d -c {} > {}", tool, (dir / "in").string(), (dir / "out").string());
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      EXPECT_EQ(read_file(dir / "out"), *expected);
    }
  }
}

// A Zstandard frame header without a content size: magic, descriptor 0, and the
// window descriptor of 2^window_log bytes.
Bytes zstd_frame_header(int window_log) {
  return Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<uint8_t>((window_log - 10) << 3)};
}

// A block that repeats one byte `size` times (an RLE block: four bytes).
void append_rle_block(Bytes& out, uint32_t size, bool last) {
  const uint32_t header = (size << 3) | (1u << 1) | (last ? 1u : 0u);
  out.insert(out.end(),
             {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header >> 16), 0});
}

// 32 KiB of RLE blocks that expand to 1 GiB of zeros, after `head` stored as is.
Bytes zstd_bomb(const Bytes& head = {}) {
  constexpr uint32_t BLOCK = 128 * 1024;
  Bytes out = zstd_frame_header(17);
  if (!head.empty()) {
    const uint32_t raw = static_cast<uint32_t>(head.size()) << 3;  // a raw block, not the last
    out.insert(out.end(), {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw >> 16)});
    out.insert(out.end(), head.begin(), head.end());
  }
  const size_t blocks = (size_t{1} << 30) / BLOCK;
  for (size_t i = 0; i < blocks; ++i) append_rle_block(out, BLOCK, i + 1 == blocks);
  return out;
}

TEST(CompressTest, OutputIsBoundedByWhatTheCallerExpects) {
  const Bytes bomb = zstd_bomb();
  ASSERT_LE(bomb.size(), 33u * 1024);
  constexpr uint64_t LIMIT = 1 << 20;
  auto bytes = decompress_bytes(CompressType::Zstd, bomb, LIMIT);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().to_string(), "decompressed data exceeds 1048576 bytes");
  EXPECT_EQ(bytes.error().kind(), infra::ErrorKind::InvalidData);

  // A graph payload whose value is complete but whose frame expands on and on
  // past the value.
  GraphBuilder g;
  testing::sample_graph(g);
  SerializeSession ws;
  const Bytes stream = testing::stream_bytes(g.graph, ws);
  ReadSession rs;
  auto graph = decompress<PGraph>(rs.s, zstd_bomb(stream), CompressType::Zstd, LIMIT);
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().to_string(), "decompressed data exceeds 1048576 bytes");

  auto lz4 = compress_bytes(CompressType::Lz4, Bytes(4 << 20, 0));
  ASSERT_OK(lz4);
  auto out = decompress_bytes(CompressType::Lz4, *lz4, LIMIT);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "decompressed data exceeds 1048576 bytes");

  // Exactly the bound is still accepted.
  auto exact = compress_bytes(CompressType::Zstd, sample_bytes(LIMIT));
  ASSERT_OK(decompress_bytes(CompressType::Zstd, *exact, LIMIT));
}

// A frame may declare any window; one larger than our writers use is refused
// before the decoder allocates it, while what our highest level writes reads.
TEST(CompressTest, ZstdWindowIsLimitedToWhatWeWrite) {
  Bytes tiny = zstd_frame_header(27);  // 128 MiB
  append_rle_block(tiny, 1, true);
  ASSERT_EQ(tiny.size(), 10u);
  auto r = decompress_bytes(CompressType::Zstd, tiny, UNBOUNDED);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("zstd decompression: Frame requires too much memory"));

  Bytes fits = zstd_frame_header(ZSTD_MAX_WINDOW_LOG);
  append_rle_block(fits, 1, true);
  auto ok = decompress_bytes(CompressType::Zstd, fits, UNBOUNDED);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, Bytes{0});

  // The baseline's level over input larger than any window, also from
  // compression threads (several jobs, fed in sink-sized pieces with a flush
  // between, as a save writes).
  Bytes big = sample_bytes(3 << 20);
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  for (auto [level, workers] : {std::pair{PAYLOAD_ZSTD_LEVEL, 0}, {3, 0}, {3, 2}}) {
    SCOPED_TRACE(fmt::format("level {} with {} workers", level, workers));
    Bytes frame;
    auto w = ZstdWriter::create(frame, level, workers);
    ASSERT_OK(w);
    for (size_t at = 0; at < big.size(); at += 8192) {
      ASSERT_TRUE((*w)->write_all(std::span(big).subspan(at, std::min<size_t>(8192, big.size() - at))));
      if (at == big.size() / 2) {
        ASSERT_TRUE((*w)->flush());
      }
    }
    ASSERT_TRUE((*w)->flush());
    ASSERT_TRUE((*w)->finish());
    auto back = decompress_bytes(CompressType::Zstd, frame, UNBOUNDED);
    ASSERT_OK(back);
    EXPECT_TRUE(*back == big);
  }
}

TEST(CompressTest, CompressTypeInMessages) {
  for (CompressType type : BOTH) {
    std::vector<uint8_t> buf;
    infra::encode_into(type, buf);
    EXPECT_EQ(buf, Bytes{static_cast<uint8_t>(type)});
    auto back = infra::decode<CompressType>(buf);
    ASSERT_OK(back);
    EXPECT_EQ(*back, type);
  }
  for (const Bytes& bad : {Bytes{2}, Bytes{0x80}, Bytes{}}) EXPECT_FALSE(infra::decode<CompressType>(bad));
}

}  // namespace
}  // namespace quon::core
