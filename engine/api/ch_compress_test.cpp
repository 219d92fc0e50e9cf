// The block framing against Debian's clickhouse-compressor, an independent
// implementation of the same format: what one writes the other must read.
#include "api/ch_compress.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/cityhash128.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::api {
namespace {

namespace fs = std::filesystem;

// The span views the string's own bytes without a copy, so the string must outlive it; the callers
// below all pass named strings.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Compressor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at once out of each other's files.
    dir_ = fs::temp_directory_path() / fmt::format("quon-chcomp-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs clickhouse-compressor with `args` on `input`; returns its output.
  std::string run(const std::string& args, const std::string& input) {
    const fs::path in = dir_ / "in", out = dir_ / "out";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(in, std::ios::binary) << input;
    // `args` stays unquoted so that the shell splits it into separate options, while the paths are
    // quoted to survive spaces.
    const std::string cmd = fmt::format("clickhouse-compressor {} < '{}' > '{}' 2>'{}'", args, in.string(),
                                        out.string(), (dir_ / "err").string());
    const int rc = std::system(cmd.c_str());
    // An ASSERT needs a function returning void, so a failed command is only recorded here and the
    // test goes on with whatever output there is.
    EXPECT_EQ(rc, 0) << cmd << ": " << slurp(dir_ / "err");
    return slurp(out);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

std::string sample(size_t n, unsigned seed, bool compressible) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // The same seed gives the same text on every run. The literal has ten characters, so `% 10`
  // never picks its terminating NUL; the other case keeps the low byte of each random number,
  // which leaves LZ4 little to shorten.
  for (size_t i = 0; i < n; ++i)
    s[i] = compressible ? static_cast<char>("span_rows "[rng() % 10]) : static_cast<char>(rng());
  return s;
}

// Stored blocks (method 0x02) let the hashed length be chosen exactly, so
// every branch of the hash (0-16, 17-127, 128 and more, with tails of 1 to 4
// chunks) meets the checksum the compressor computed.
TEST_F(Compressor, ChecksumsOfTheCompressorsBlocksMatch) {
  // The hash also covers the 9 header bytes, so a stored block of b bytes hashes b + 9: sizes 7
  // and 8 give 16 and 17, and 118 and 119 give 127 and 128, either side of the branch limits.
  const std::vector<size_t> block_sizes = {1,  2,   3,   5,   6,   7,   8,   9,   15,  16,  23,  31,  39,  55,   63,
                                           64, 100, 118, 119, 120, 127, 128, 129, 150, 183, 200, 247, 250, 1000, 4096};
  size_t checked = 0, expected = 0;
  for (const size_t b : block_sizes) {
    // The input's 2b + 5 bytes divided by b, rounded up: b = 1 gives 7 blocks, b = 100 gives 3,
    // the last holding 5 bytes.
    expected += (2 * b + 5 + b - 1) / b;
    const std::string input = sample(2 * b + 5, static_cast<unsigned>(b), false);
    const std::string framed = run(fmt::format("--none --block-size {}", b), input);
    size_t pos = 0;
    while (pos < framed.size()) {
      ASSERT_GE(framed.size() - pos, CH_CHECKSUM_SIZE + CH_HEADER_SIZE);
      const auto* p = reinterpret_cast<const uint8_t*>(framed.data()) + pos;
      uint32_t size = 0;
      // The size is little-endian, so it is built from its top byte down; the `+ 1` steps over the
      // method byte.
      for (int i = 3; i >= 0; --i) size = size << 8 | p[CH_CHECKSUM_SIZE + 1 + i];
      uint64_t low = 0, high = 0;
      for (int i = 7; i >= 0; --i) low = low << 8 | p[i], high = high << 8 | p[8 + i];
      EXPECT_EQ(cityhash128_v102({p + CH_CHECKSUM_SIZE, size}), (Hash128{low, high}))
          << "block size " << b << ", hashed length " << size;
      // The size field leaves out the checksum, so a one-byte stored block with size 10 takes 26
      // bytes in the stream.
      pos += CH_CHECKSUM_SIZE + size;
      ++checked;
    }
    EXPECT_EQ(decompress_blocks(as_bytes(framed)).value(), input);
  }
  // Without this count the loop would also pass if the output held fewer blocks than it should.
  EXPECT_EQ(checked, expected);
}

TEST_F(Compressor, CompressorReadsOurBlocks) {
  struct Case {
    size_t size;
    bool compressible;
    size_t max_block;
  };
  // The sizes include an empty input, which makes no block at all, and exactly 3 MiB next to 3 MiB
  // and 7 bytes, which needs a short extra block. 5000 bytes at 333 per block leave 5 bytes after
  // 15 full ones.
  const Case cases[] = {{0, true, CH_MAX_BLOCK},   {1, true, CH_MAX_BLOCK},       {17, false, CH_MAX_BLOCK},
                        {127, true, CH_MAX_BLOCK}, {128, false, CH_MAX_BLOCK},    {5000, true, CH_MAX_BLOCK},
                        {5000, false, 333},        {3 << 20, true, CH_MAX_BLOCK}, {(3 << 20) + 7, false, CH_MAX_BLOCK}};
  for (const Case& c : cases) {
    const std::string input = sample(c.size, static_cast<unsigned>(c.size), c.compressible);
    std::string framed;
    compress_blocks(as_bytes(input), framed, c.max_block);
    EXPECT_EQ(run("-d", framed), input) << "size " << c.size;
    EXPECT_EQ(decompress_blocks(as_bytes(framed)).value(), input);
  }
}

TEST_F(Compressor, WeReadTheCompressorsBlocksInAnyChunking) {
  const std::string input = sample(300000, 7, true) + sample(70000, 8, false);
  for (const std::string args : {"", "--hc", "--block-size 4096", "--none --block-size 65536"}) {
    const std::string framed = run(args, input);
    // 25 is the checksum plus the header, so the first such piece ends just where the payload
    // starts; 1 and 7 split the fields themselves.
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{25}, size_t{65536}, framed.size()}) {
      // Feeding single bytes is slow, so long streams skip it, except the one with 4096-byte
      // blocks.
      if (chunk == 1 && framed.size() > 100000 && args != "--block-size 4096") continue;
      BlockDecoder dec;
      std::string out;
      for (size_t off = 0; off < framed.size(); off += chunk)
        ASSERT_TRUE(dec.feed(as_bytes(framed).subspan(off, std::min(chunk, framed.size() - off)), out));
      ASSERT_OK(dec.finish());
      EXPECT_EQ(out, input) << "args '" << args << "', chunk " << chunk;
    }
  }
}

TEST(BlockDecoder, RefusesDamagedInput) {
  const std::string input = sample(1000, 3, true);
  std::string good;
  compress_block(as_bytes(input), good);
  struct Case {
    const char* what;
    size_t offset;  // byte to change; npos: cut the last byte instead
    uint8_t value;
    const char* message;
  };
  // The hash covers the method and size bytes too, yet the last two cases expect their own
  // messages, so the decoder must check these fields before the checksum. 0x7f lands in the top
  // byte of the first size, making it at least 0x7f000000, above CH_DECODE_LIMIT.
  const Case cases[] = {
      {"checksum", 3, 0xff, "checksum mismatch in compressed block"},
      {"payload", good.size() - 2, 0x00, "checksum mismatch in compressed block"},
      {"method", CH_CHECKSUM_SIZE, 0x90, "unknown compression method 0x90 in compressed block"},
      {"size", CH_CHECKSUM_SIZE + 4, 0x7f, "bad sizes in compressed block header"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    // If the byte already holds the wanted value, its lowest bit is flipped instead (0xff becomes
    // 0xfe), so the block is always really changed.
    bad[c.offset] = static_cast<char>(c.value == static_cast<uint8_t>(bad[c.offset]) ? c.value ^ 1 : c.value);
    auto r = decompress_blocks(as_bytes(bad));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), infra::ErrorKind::InvalidData);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.what << ": " << r.error().message();
  }
  auto cut = decompress_blocks(as_bytes(good).first(good.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), infra::ErrorKind::UnexpectedEof);
  // A corrupt LZ4 payload under a correct checksum is still refused.
  std::string forged = good;
  // This is the low byte of the decompressed size: 1000 is 0x03e8, so 0xe8 becomes 0xe9 and the
  // header claims 1001 bytes, with no carry.
  forged[CH_CHECKSUM_SIZE + 5] = static_cast<char>(forged[CH_CHECKSUM_SIZE + 5] + 1);  // one byte too many
  const auto* p = reinterpret_cast<const uint8_t*>(forged.data());
  uint32_t size = forged.size() - CH_CHECKSUM_SIZE;
  const Hash128 h = cityhash128_v102({p + CH_CHECKSUM_SIZE, size});
  // The new hash is stored low half first, each half little-endian, so the checksum passes and the
  // refusal has to come from the LZ4 step.
  for (int i = 0; i < 8; ++i)
    forged[i] = static_cast<char>(h.low >> (8 * i)), forged[8 + i] = static_cast<char>(h.high >> (8 * i));
  auto lz = decompress_blocks(as_bytes(forged));
  ASSERT_FALSE(lz);
  EXPECT_EQ(lz.error().message(), "corrupt LZ4 data in compressed block");
}

}  // namespace
}  // namespace quon::api
