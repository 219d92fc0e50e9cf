/*
 * Carries the writes and reads that the inline paths of `Sink` and `Source` cannot serve from the
 * buffer. Buffered bytes go first, which keeps stream order. Remaining blocks of 8192 bytes or
 * more then bypass the buffer.
 */
#include "graph_serde/stream_io.hpp"

#include <bit>

namespace quon::graph_serde {

static_assert(std::endian::native == std::endian::little, "the graph stream assumes a little-endian host");

Error unexpected_end() { return Error::unexpected_eof("failed to fill whole buffer"); }

Result<void> Sink::drain() {
  if (used_ == 0) return {};
  const size_t n = used_;
  // Cleared before the write, so a failed write leaves the buffer empty and its bytes are not
  // offered again.
  used_ = 0;
  return writer_->write_all(std::span<const uint8_t>(buf_.data(), n));
}

Result<void> Sink::write_slow(const void* data, size_t len) {
  QUON_TRY(drain());
  if (len >= STREAM_BUFFER_SIZE)
    return writer_->write_all(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
  std::memcpy(buf_.data(), data, len);
  used_ = len;
  return {};
}

Result<void> Sink::flush() {
  QUON_TRY(drain());
  return writer_->flush();
}

Result<void> Source::read_slow(void* out, size_t len) {
  auto* dst = static_cast<uint8_t*>(out);
  // What the buffer holds first.
  const size_t have = end_ - pos_;
  if (have != 0) std::memcpy(dst, buf_.data() + pos_, have);
  dst += have;
  len -= have;
  pos_ = end_ = 0;
  // Large reads go straight into the destination.
  while (len >= STREAM_BUFFER_SIZE) {
    auto n = QUON_TRY(reader_->read(std::span<uint8_t>(dst, len)));
    if (n == 0) return std::unexpected(unexpected_end());
    dst += n;
    len -= n;
  }
  // Each refill asks for all the free space and may get more than `len`: with 10 wanted and 100
  // read, `pos_` = 10 leaves 90 for later calls.
  while (end_ < len) {
    auto n = QUON_TRY(reader_->read(std::span<uint8_t>(buf_.data() + end_, STREAM_BUFFER_SIZE - end_)));
    if (n == 0) return std::unexpected(unexpected_end());
    end_ += n;
  }
  if (len != 0) std::memcpy(dst, buf_.data(), len);
  pos_ = len;
  return {};
}

}  // namespace quon::graph_serde
