// Compressed payloads: a value's graph stream inside one Zstandard frame or one
// LZ4 frame, with no header of its own (the message that carries a payload
// says what it holds and how it is compressed).
//
//   Zstd   one Zstandard frame, level 1, no dictionary, no checksum, no
//          content size (the compressor is fed in pieces)
//   Lz4    one LZ4 frame: independent blocks, no checksums, no content size;
//          the maximum block size follows the first write (64 KiB up to
//          64 KiB, 256 KiB up to 256 KiB, else 4 MiB)
//
//   SerializeSession ws;                      // the caller's, may be long-lived
//   Result<std::vector<uint8_t>> bytes = compress(graph, ws, CompressType::Zstd);
//   DeserializeSession rs(arena);             // the matching reader's
//   Result<PGraph> back = decompress<PGraph>(rs, *bytes, CompressType::Zstd);
//
// A payload that is truncated or corrupt fails with an error and never gives a
// partial value: the decompressor's error (the library's description), the
// stream's error, or, when the value is complete but its frame is cut short,
// "... frame is incomplete". Bytes a frame decompresses to after the value are
// not examined. Without checksums, a corruption that still decodes to a valid
// stream cannot be told apart from a real value.
//
// Every reader has an output bound: decompressing more than the caller
// expects fails with "decompressed data exceeds {} bytes" (a small frame can
// expand to gigabytes), and a Zstandard frame that asks for a window larger
// than the writers here use (2^ZSTD_MAX_WINDOW_LOG) is refused before the
// window is allocated.
//
// The writers and readers below are the `ByteWriter`/`ByteReader` ends of a
// graph-stream `Sink`/`Source`; the baseline store uses them with its own level.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph_serde/graph_serde.hpp"
#include "graph_serde/stream_io.hpp"
#include "infra/error.hpp"

namespace quon::core {

using infra::Result;

enum class CompressType : uint8_t {
  Zstd = 0,
  Lz4 = 1,
};
// In messages a CompressType is its index as a varint; 2 and above fail to decode.
constexpr uint64_t codec_enum_count(CompressType) { return 2; }

// The Zstandard level of payloads.
inline constexpr int PAYLOAD_ZSTD_LEVEL = 1;

// The largest Zstandard window a reader accepts, as a power of two: what the
// levels used by this system (1 for payloads, 3 for baselines and traces)
// choose for input of unknown size.
inline constexpr int ZSTD_MAX_WINDOW_LOG = 21;

// The most a graph stream (a payload or a saved baseline) may decompress to.
inline constexpr uint64_t MAX_GRAPH_STREAM_BYTES = uint64_t{1} << 30;

// A Zstandard stream compressor appending one frame to a byte vector it
// borrows, through a 32 KiB output buffer. `flush` ends the current block;
// `finish` ends the frame (after which the writer takes nothing more).
class ZstdWriter final : public graph_serde::ByteWriter {
 public:
  // Fails when the library cannot make a compressor or refuses the level.
  // With `workers` above 0 the library compresses in that many threads of its
  // own while the caller goes on writing (they end with the writer); a
  // library built without threads compresses on the calling thread.
  static Result<std::unique_ptr<ZstdWriter>> create(std::vector<uint8_t>& out, int level, int workers = 0);
  ~ZstdWriter() override;

  Result<void> write_all(std::span<const uint8_t> bytes) override;
  Result<void> flush() override;
  Result<void> finish();

 private:
  struct State;
  explicit ZstdWriter(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// An LZ4 frame compressor appending one frame to a byte vector it borrows. The
// frame header is written with the first write (which chooses the block
// size), or by `finish` when nothing was written.
class Lz4Writer final : public graph_serde::ByteWriter {
 public:
  static Result<std::unique_ptr<Lz4Writer>> create(std::vector<uint8_t>& out);
  ~Lz4Writer() override;

  Result<void> write_all(std::span<const uint8_t> bytes) override;
  Result<void> flush() override;
  Result<void> finish();

 private:
  struct State;
  explicit Lz4Writer(std::unique_ptr<State> st);
  Result<void> begin(size_t first_write);
  std::unique_ptr<State> st_;
};

// Decompresses frames from a byte span it borrows, one frame after another.
// `read` returns 0 at the end of the input when the last frame is complete and
// fails when the input ends inside a frame, or once more than `max_output`
// bytes were decompressed.
class FrameReader : public graph_serde::ByteReader {
 public:
  static Result<std::unique_ptr<FrameReader>> create(CompressType type, std::span<const uint8_t> in,
                                                     uint64_t max_output);
  // Reads on to the end of the current frame, dropping what it decompresses;
  // fails when the frame is cut short or corrupt. Nothing after the frame is
  // read.
  virtual Result<void> finish_frame() = 0;
  // Compressed bytes consumed and bytes produced so far.
  virtual uint64_t consumed() const = 0;
  virtual uint64_t produced() const = 0;
};

// The bytes compressed into one frame (`Zstd` level 1, or one LZ4 frame made by
// a single write of the whole input).
Result<std::vector<uint8_t>> compress_bytes(CompressType type, std::span<const uint8_t> bytes);
// Everything the frames of `bytes` decompress to; several frames one after
// another are decompressed in turn. Input without a frame is an error, and so
// is output past `max_output` bytes.
Result<std::vector<uint8_t>> decompress_bytes(CompressType type, std::span<const uint8_t> bytes, uint64_t max_output);

namespace detail {
// A writer of `type` over `out`, with the payload settings; `finish` ends its frame.
struct PayloadWriter {
  std::unique_ptr<ZstdWriter> zstd;
  std::unique_ptr<Lz4Writer> lz4;
  graph_serde::ByteWriter& writer() { return zstd ? static_cast<graph_serde::ByteWriter&>(*zstd) : *lz4; }
  Result<void> finish() { return zstd ? zstd->finish() : lz4->finish(); }
};
Result<PayloadWriter> payload_writer(CompressType type, std::vector<uint8_t>& out);
}  // namespace detail

// The value's graph stream through the caller's session, compressed. On an
// error the partial output is discarded; what the session registered before
// the error stays registered (and the session is spent).
template <class T>
Result<std::vector<uint8_t>> compress(const T& value, graph_serde::SerializeSession& session, CompressType type) {
  std::vector<uint8_t> out;
  auto w = QUON_TRY(detail::payload_writer(type, out));
  {
    graph_serde::Sink sink(w.writer());
    QUON_TRY(graph_serde::serialize(value, session, sink));
    QUON_TRY(sink.flush());
  }
  QUON_TRY(w.finish());
  return out;
}

// Reads a value from a payload through the session that read the earlier
// payloads of the same stream, in order. The frame may decompress to at most
// `max_output` bytes, the value's stream and what follows it together.
template <class T>
Result<T> decompress(graph_serde::DeserializeSession& session, std::span<const uint8_t> bytes, CompressType type,
                     uint64_t max_output = MAX_GRAPH_STREAM_BYTES) {
  auto reader = QUON_TRY(FrameReader::create(type, bytes, max_output));
  graph_serde::Source source(*reader);
  auto value = QUON_TRY(graph_serde::deserialize<T>(session, source));
  if (auto r = reader->finish_frame(); !r) {
    session.mark_spent();
    return std::unexpected(std::move(r.error()));
  }
  return value;
}

}  // namespace quon::core
