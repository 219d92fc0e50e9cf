/*
 * The thread fills the ring's pieces in order and the caller drains them in that same order; two
 * running counts under one mutex tell whose turn a slot is. fill() packs several inner reads into
 * a piece, run() publishes it, and read() copies it out and gives the slot back.
 */
#include "core/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace quon::core {

ReadAheadReader::ReadAheadReader(std::unique_ptr<FrameReader> inner, size_t piece, size_t depth)
    : inner_(std::move(inner)), ring_(depth < 2 ? 2 : depth) {
  // An empty piece would make fill() return without reading, so the end would never come.
  for (Piece& p : ring_) p.bytes.resize(piece == 0 ? 1 : piece);
  try {
    thread_ = std::thread([this] { run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    threaded_ = false;  // read on the caller's thread instead
  }
}

ReadAheadReader::~ReadAheadReader() { stop(); }

void ReadAheadReader::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool ReadAheadReader::fill(Piece& p) {
  p.used = 0;
  p.last = false;
  p.error.reset();
  while (p.used < p.bytes.size()) {
    auto n = inner_->read(std::span<uint8_t>(p.bytes).subspan(p.used));
    if (!n) {
      // Bytes already packed stay counted in `used`, so read() delivers them before the error.
      p.error = std::move(n.error());
      p.last = true;
      return true;
    }
    if (*n == 0) {
      p.last = true;
      return true;
    }
    p.used += *n;
  }
  return false;
}

void ReadAheadReader::run() {
  for (;;) {
    size_t slot;
    {
      std::unique_lock lock(mu_);
      // With 4 slots, filled_ 6 and taken_ 2, the thread waits: slot 6 % 4 = 2 is still the
      // caller's.
      changed_.wait(lock, [&] { return stopping_ || filled_ - taken_ < ring_.size(); });
      if (stopping_) return;
      slot = filled_ % ring_.size();
    }
    // The piece is the thread's alone until it is counted as filled.
    const bool last = fill(ring_[slot]);
    {
      std::lock_guard lock(mu_);
      ++filled_;
    }
    changed_.notify_all();
    if (last) return;
  }
}

Result<size_t> ReadAheadReader::read(std::span<uint8_t> out) {
  if (out.empty() || ended_) return size_t{0};
  if (!threaded_) {
    auto n = inner_->read(out);
    if (n) delivered_ += *n;
    return n;
  }
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return filled_ > taken_; });
    }
    // Needs no lock: the thread cannot refill this slot until taken_ moves, and only read() moves
    // it.
    Piece& p = ring_[taken_ % ring_.size()];
    if (at_ < p.used) {
      const size_t n = std::min(out.size(), p.used - at_);
      std::memcpy(out.data(), p.bytes.data() + at_, n);
      at_ += n;
      delivered_ += n;
      return n;
    }
    if (p.last) {
      // taken_ stays put, so a further read gives the same error again.
      if (p.error) return std::unexpected(*p.error);
      ended_ = true;
      return size_t{0};
    }
    {
      std::lock_guard lock(mu_);
      ++taken_;
      at_ = 0;
    }
    changed_.notify_all();
  }
}

}  // namespace quon::core
