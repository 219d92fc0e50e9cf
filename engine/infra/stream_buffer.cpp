/*
 * Refills the buffer with a single read, first making room for min_free_ bytes by moving unread
 * data to the front and growing only if that falls short.
 */
#include "infra/stream_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/log.hpp"

namespace quon::infra {

namespace {

constexpr std::string_view STREAM_BUFFER_LOG_TARGET = "quon_infra::stream_buffer";

}  // namespace

Result<void> StreamBuffer::fill(int fd) {
  if (data_.size() - fill_pos_ < min_free_ && read_pos_ > 0) {
    // The ranges may overlap, hence memmove.
    std::memmove(data_.data(), data_.data() + read_pos_, fill_pos_ - read_pos_);
    fill_pos_ -= read_pos_;
    read_pos_ = 0;
  }
  if (data_.size() - fill_pos_ < min_free_) {
    bool was_empty = data_.empty();
    data_.resize(data_.size() + 2 * min_free_);
    // The first allocation is expected and not logged.
    if (!was_empty) QUON_LOG_WARN(STREAM_BUFFER_LOG_TARGET, "Increasing buffer size to {}", data_.size());
  }
  ssize_t n = ::read(fd, data_.data() + fill_pos_, data_.size() - fill_pos_);
  // Both error returns leave fill_pos_ alone, so unread bytes stay available.
  if (n < 0) return std::unexpected(Error::last_os_error());
  if (n == 0) return std::unexpected(Error::unexpected_eof("EOF"));
  fill_pos_ += static_cast<size_t>(n);
  return {};
}

}  // namespace quon::infra
