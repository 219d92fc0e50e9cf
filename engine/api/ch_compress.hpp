// ClickHouse's compressed-block framing, the body encoding of `compress=1`
// responses and `decompress=1` requests on its HTTP interface.
//
// Each block is
//   16 bytes  CityHash128 (release 1.0.2) of the rest of the block, low half first
//    1 byte   method: 0x82 LZ4, 0x02 stored
//    4 bytes  size of the block without the checksum (header included), LE
//    4 bytes  size of the data once decompressed, LE
//   ...       the LZ4 block (or the stored bytes)
//
//   std::string body;
//   compress_blocks(rows, body);                    // LZ4 blocks of <= 1 MiB
//   BlockDecoder dec;
//   if (auto r = dec.feed(chunk, out); !r) ...      // streaming, any chunking
//   if (auto r = dec.finish(); !r) ...              // input ended mid-block?
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "infra/error.hpp"

namespace quon::api {

inline constexpr uint8_t CH_METHOD_NONE = 0x02;
inline constexpr uint8_t CH_METHOD_LZ4 = 0x82;
inline constexpr size_t CH_CHECKSUM_SIZE = 16;
inline constexpr size_t CH_HEADER_SIZE = 9;
// The largest block the encoder makes, as the server's own default.
inline constexpr size_t CH_MAX_BLOCK = 1 << 20;
// The largest block the decoder accepts (either size field).
inline constexpr size_t CH_DECODE_LIMIT = 1u << 30;

// Appends `data` to `out` as one LZ4 block (an empty input makes an empty block).
void compress_block(std::span<const uint8_t> data, std::string& out);
// Appends `data` as LZ4 blocks of at most `max_block` input bytes each; an
// empty input appends nothing.
void compress_blocks(std::span<const uint8_t> data, std::string& out, size_t max_block = CH_MAX_BLOCK);

// Decodes a stream of blocks fed in pieces of any size. Errors (InvalidData)
// name the fault: checksum mismatch, unknown method, bad sizes, corrupt LZ4.
// After an error the decoder stays failed.
class BlockDecoder {
 public:
  // Appends the data of every block that `in` completes to `out`.
  infra::Result<void> feed(std::span<const uint8_t> in, std::string& out);
  // Fails (UnexpectedEof) when the input ended inside a block.
  infra::Result<void> finish() const;

 private:
  std::string pending_;
  bool failed_ = false;
};

// Decodes a whole body of blocks.
infra::Result<std::string> decompress_blocks(std::span<const uint8_t> in);

}  // namespace quon::api
