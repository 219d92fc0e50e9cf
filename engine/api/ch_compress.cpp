/*
 * Packs bytes into self-describing blocks and unpacks them again from input that may arrive in
 * arbitrary pieces. A block is a 16-byte checksum, a method byte, two little-endian 32-bit sizes
 * and the payload. Compression appends to the caller's string, while BlockDecoder buffers input in
 * pending_ until a whole block can be verified and expanded. Call feed for each piece, then finish
 * once to detect a truncated stream.
 */
#include "api/ch_compress.hpp"

#include <cstring>

#include <fmt/format.h>
#include <lz4.h>

#include "api/cityhash128.hpp"

namespace quon::api {
namespace {

// Least significant byte first whatever the host order: 0x01020304 is stored as 04 03 02 01.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::span<const uint8_t> bytes_of(const std::string& s, size_t from, size_t n) {
  return {reinterpret_cast<const uint8_t*>(s.data()) + from, n};
}

}  // namespace

// Existing content of out is kept; the block goes after it.
void compress_block(std::span<const uint8_t> data, std::string& out) {
  const size_t start = out.size();
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  // Reserves the worst case so LZ4 can write straight into out; the excess is trimmed once the
  // real length is known.
  out.resize(start + CH_CHECKSUM_SIZE + CH_HEADER_SIZE + static_cast<size_t>(bound));
  auto* block = reinterpret_cast<uint8_t*>(out.data()) + start;
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                     reinterpret_cast<char*>(block + CH_CHECKSUM_SIZE + CH_HEADER_SIZE),
                                     static_cast<int>(data.size()), bound);
  const size_t framed = CH_HEADER_SIZE + static_cast<size_t>(n);
  out.resize(start + CH_CHECKSUM_SIZE + framed);
  // Fetched again because resize may invalidate pointers into the string.
  block = reinterpret_cast<uint8_t*>(out.data()) + start;
  block[CH_CHECKSUM_SIZE] = CH_METHOD_LZ4;
  // This size counts the header but not the checksum: with a 9-byte header, 100 payload bytes give
  // 109.
  put_u32(block + CH_CHECKSUM_SIZE + 1, static_cast<uint32_t>(framed));
  put_u32(block + CH_CHECKSUM_SIZE + 5, static_cast<uint32_t>(data.size()));
  // The hash covers header and payload, so it must come after both sizes are written.
  const Hash128 h = cityhash128_v102({block + CH_CHECKSUM_SIZE, framed});
  put_u64(block, h.low);
  put_u64(block + 8, h.high);
}

// Ten bytes with max_block 4 become blocks of 4, 4 and 2; empty input appends nothing.
void compress_blocks(std::span<const uint8_t> data, std::string& out, size_t max_block) {
  if (max_block == 0) max_block = CH_MAX_BLOCK;
  for (size_t off = 0; off < data.size(); off += max_block)
    compress_block(data.subspan(off, std::min(max_block, data.size() - off)), out);
}

// Decodes every complete block and keeps the remainder for the next call. An error is sticky:
// later calls fail too, though blocks decoded earlier stay in out.
infra::Result<void> BlockDecoder::feed(std::span<const uint8_t> in, std::string& out) {
  using infra::Error;
  if (failed_) return std::unexpected(Error::invalid_data("compressed stream already failed"));
  pending_.append(reinterpret_cast<const char*>(in.data()), in.size());
  size_t pos = 0;
  auto fail = [&](std::string msg) -> infra::Result<void> {
    failed_ = true;
    pending_.clear();
    return std::unexpected(Error::invalid_data(std::move(msg)));
  };
  while (pending_.size() - pos >= CH_CHECKSUM_SIZE + CH_HEADER_SIZE) {
    const auto* p = reinterpret_cast<const uint8_t*>(pending_.data()) + pos;
    const uint8_t method = p[CH_CHECKSUM_SIZE];
    const uint32_t framed = get_u32(p + CH_CHECKSUM_SIZE + 1);
    const uint32_t plain = get_u32(p + CH_CHECKSUM_SIZE + 5);
    if (method != CH_METHOD_LZ4 && method != CH_METHOD_NONE)
      return fail(fmt::format("unknown compression method 0x{:02x} in compressed block", method));
    // Checked before waiting for the body, so a bad size fails at once; the lower bound also keeps
    // payload_size from wrapping below zero.
    if (framed < CH_HEADER_SIZE || framed > CH_DECODE_LIMIT || plain > CH_DECODE_LIMIT)
      return fail(fmt::format("bad sizes in compressed block header: compressed {}, decompressed {}", framed, plain));
    // An incomplete block is not an error here; its bytes stay in pending_.
    if (pending_.size() - pos < CH_CHECKSUM_SIZE + framed) break;
    const Hash128 want{get_u64(p), get_u64(p + 8)};
    const Hash128 got = cityhash128_v102(bytes_of(pending_, pos + CH_CHECKSUM_SIZE, framed));
    if (want != got)
      return fail(fmt::format("checksum mismatch in compressed block: expected {:016x}{:016x}, computed {:016x}{:016x}",
                              want.high, want.low, got.high, got.low));
    const auto* payload = reinterpret_cast<const char*>(p + CH_CHECKSUM_SIZE + CH_HEADER_SIZE);
    const size_t payload_size = framed - CH_HEADER_SIZE;
    if (method == CH_METHOD_NONE) {
      if (payload_size != plain)
        return fail(fmt::format("stored block of {} bytes declares {} bytes", payload_size, plain));
      out.append(payload, payload_size);
    } else {
      const size_t at = out.size();
      out.resize(at + plain);
      const int n =
          LZ4_decompress_safe(payload, out.data() + at, static_cast<int>(payload_size), static_cast<int>(plain));
      if (n < 0 || static_cast<uint32_t>(n) != plain) {
        // Drops the partly written block, leaving out as it was before it.
        out.resize(at);
        return fail("corrupt LZ4 data in compressed block");
      }
    }
    pos += CH_CHECKSUM_SIZE + framed;
  }
  // Consumed blocks are removed in one go, since p and payload point into pending_ during the
  // loop.
  pending_.erase(0, pos);
  return {};
}

// Succeeds only if nothing is left over, which includes a stream that never received any bytes.
infra::Result<void> BlockDecoder::finish() const {
  if (failed_) return std::unexpected(infra::Error::invalid_data("compressed stream failed"));
  if (!pending_.empty())
    return std::unexpected(infra::Error::unexpected_eof(
        fmt::format("compressed stream ends inside a block ({} bytes left)", pending_.size())));
  return {};
}

infra::Result<std::string> decompress_blocks(std::span<const uint8_t> in) {
  BlockDecoder dec;
  std::string out;
  QUON_TRY(dec.feed(in, out));
  // Needed because feed accepts input that stops mid-block.
  QUON_TRY(dec.finish());
  return out;
}

}  // namespace quon::api
