// A read buffer filled from a descriptor, for stream parsers that consume
// what they can and leave an unfinished tail for the next read.
//
// Bytes in [read_pos, fill_pos) are read but not yet consumed. Every read is
// given at least `min_free` (32768) bytes of free space: the unread bytes are
// first moved to the front, and only when that is not enough does the buffer
// grow, by 65536 bytes (with a warning, target "quon_infra::stream_buffer",
// "Increasing buffer size to {}", for every growth after the first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "infra/error.hpp"

namespace quon::infra {

class StreamBuffer {
 public:
  static constexpr size_t MIN_FREE = 0x8000;

  // Reads once from `fd`, appending at fill_pos. A read of 0 bytes is the
  // error UnexpectedEof "EOF"; read errors are returned as system errors.
  Result<void> fill(int fd);

  // The bytes read but not yet consumed.
  std::string_view unread() const {
    return {reinterpret_cast<const char*>(data_.data()) + read_pos_, fill_pos_ - read_pos_};
  }
  // Marks `n` more bytes as consumed.
  void consume(size_t n) { read_pos_ += n; }

  size_t size() const { return data_.size(); }
  size_t read_pos() const { return read_pos_; }
  size_t fill_pos() const { return fill_pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t min_free_ = MIN_FREE;
  size_t fill_pos_ = 0;
  size_t read_pos_ = 0;
};

}  // namespace quon::infra
