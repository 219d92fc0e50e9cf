// Buffered byte output and input of the graph stream.
//
// A `Sink` puts an 8192-byte buffer in front of a `ByteWriter` it borrows (a
// compressor, the baseline encoder, or a `VecWriter` in tests); a `Source` puts
// one in front of a borrowed `ByteReader` (a decompressor, or a `SpanReader`).
// Fixed-width numbers are copied straight into or out of the buffer when it has
// room, so the encoders never call the writer or reader per value.
//
//   std::vector<uint8_t> bytes;
//   VecWriter writer(bytes);
//   Sink sink(writer);
//   ... write values ...
//   QUON_TRY(sink.flush());   // the sink never flushes by itself
//
// Failures are `infra::Error` values: input that ends inside a value is
// `UnexpectedEof`; errors of the writer or reader are passed up unchanged.
// Single-threaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "infra/error.hpp"

namespace quon::graph_serde {

using infra::Error;
using infra::Result;

// The destination of a sink's bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes all of `bytes` or fails.
  virtual Result<void> write_all(std::span<const uint8_t> bytes) = 0;
  // Pushes out whatever the writer holds back.
  virtual Result<void> flush() = 0;
};

// The origin of a source's bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills a prefix of `out` and returns its length; 0 (for a non-empty `out`)
  // means the input has ended.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// Appends to a byte vector that it borrows.
class VecWriter final : public ByteWriter {
 public:
  explicit VecWriter(std::vector<uint8_t>& out) : out_(&out) {}
  Result<void> write_all(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void> flush() override { return {}; }

 private:
  std::vector<uint8_t>* out_;
};

// Reads from a byte span that it borrows.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const uint8_t> in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    const size_t n = out.size() < in_.size() - pos_ ? out.size() : in_.size() - pos_;
    if (n != 0) std::memcpy(out.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

inline constexpr size_t STREAM_BUFFER_SIZE = 8192;

class Sink {
 public:
  explicit Sink(ByteWriter& writer) : writer_(&writer) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Small writes are copied into the buffer. When a write does not fit, the
  // buffer goes to the writer first; a write of 8192 bytes or more then goes to
  // the writer directly.
  [[gnu::always_inline]] Result<void> write(const void* data, size_t len) {
    if (len <= STREAM_BUFFER_SIZE - used_) {
      if (len != 0) std::memcpy(buf_.data() + used_, data, len);
      used_ += len;
      return {};
    }
    return write_slow(data, len);
  }
  Result<void> write(std::span<const uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
  [[gnu::always_inline]] Result<void> write_u8(uint8_t v) {
    if (used_ < STREAM_BUFFER_SIZE) {
      buf_[used_++] = v;
      return {};
    }
    return write_slow(&v, 1);
  }
  // Little-endian, as every number of the stream.
  [[gnu::always_inline]] Result<void> write_u16(uint16_t v) { return write(&v, 2); }
  [[gnu::always_inline]] Result<void> write_u32(uint32_t v) { return write(&v, 4); }
  [[gnu::always_inline]] Result<void> write_u64(uint64_t v) { return write(&v, 8); }

  // Hands the buffer to the writer, then flushes the writer.
  Result<void> flush();

  // Bytes waiting in the buffer.
  size_t buffered() const { return used_; }

 private:
  Result<void> write_slow(const void* data, size_t len);
  Result<void> drain();

  ByteWriter* writer_;
  size_t used_ = 0;
  std::array<uint8_t, STREAM_BUFFER_SIZE> buf_;
};

class Source {
 public:
  explicit Source(ByteReader& reader) : reader_(&reader) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Exactly `len` bytes into `out`, or UnexpectedEof when the input ends first.
  [[gnu::always_inline]] Result<void> read_exact(void* out, size_t len) {
    if (len <= end_ - pos_) {
      if (len != 0) std::memcpy(out, buf_.data() + pos_, len);
      pos_ += len;
      return {};
    }
    return read_slow(out, len);
  }
  Result<void> read_exact(std::span<uint8_t> out) { return read_exact(out.data(), out.size()); }
  [[gnu::always_inline]] Result<uint8_t> read_u8() {
    if (pos_ < end_) return buf_[pos_++];
    uint8_t v;
    QUON_TRY(read_slow(&v, 1));
    return v;
  }
  [[gnu::always_inline]] Result<uint16_t> read_u16() { return read_le<uint16_t>(); }
  [[gnu::always_inline]] Result<uint32_t> read_u32() { return read_le<uint32_t>(); }
  [[gnu::always_inline]] Result<uint64_t> read_u64() { return read_le<uint64_t>(); }

  // Bytes read from the reader but not yet consumed.
  size_t buffered() const { return end_ - pos_; }

 private:
  template <class U>
  [[gnu::always_inline]] Result<U> read_le() {
    U v;
    QUON_TRY(read_exact(&v, sizeof v));
    return v;
  }
  Result<void> read_slow(void* out, size_t len);

  ByteReader* reader_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::array<uint8_t, STREAM_BUFFER_SIZE> buf_;
};

// The error of input that ends inside a value.
Error unexpected_end();

}  // namespace quon::graph_serde
