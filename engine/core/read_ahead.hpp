// ReadAheadReader: a byte reader that runs another one on a thread of its own,
// a few pieces ahead of the caller, so that decompressing a large value
// overlaps with parsing it.
//
//   auto frames = FrameReader::create(CompressType::Zstd, value, max_output);
//   ReadAheadReader reader(std::move(*frames));
//   graph_serde::Source source(reader);
//   ... read the value ...
//   reader.stop();   // the thread is gone; inner() may be asked for its counts
//
// The caller sees exactly the bytes, the end of input and the error the inner
// reader gives, in the same order: an error comes after every byte read
// before it. The thread reads at most `depth` pieces of `piece` bytes ahead,
// so a value is never decompressed in full ahead of its parse. Destroying the
// reader (or `stop`) asks the thread to end and waits for it, so no thread
// outlives the reader. When no thread can be started, the caller's own thread
// runs the inner reader. One consumer thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/compress.hpp"
#include "graph_serde/stream_io.hpp"

namespace quon::core {

class ReadAheadReader final : public graph_serde::ByteReader {
 public:
  static constexpr size_t DEFAULT_PIECE = size_t{256} << 10;
  static constexpr size_t DEFAULT_DEPTH = 4;

  explicit ReadAheadReader(std::unique_ptr<FrameReader> inner, size_t piece = DEFAULT_PIECE,
                           size_t depth = DEFAULT_DEPTH);
  ~ReadAheadReader() override;
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;

  Result<size_t> read(std::span<uint8_t> out) override;

  // Ends the thread (it stops after the piece it is reading) and waits for it.
  void stop();
  // The inner reader; its counts include what was read ahead. Only after `stop`.
  const FrameReader& inner() const { return *inner_; }
  // Bytes handed to the caller so far.
  uint64_t delivered() const { return delivered_; }

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
    size_t used = 0;    // bytes filled by the thread
    bool last = false;  // the inner reader ended (or failed) after these bytes
    std::optional<infra::Error> error;
  };

  void run();
  // Fills `p` from the inner reader; true when the input ended or failed.
  bool fill(Piece& p);

  std::unique_ptr<FrameReader> inner_;
  std::vector<Piece> ring_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t filled_ = 0;  // pieces handed over by the thread, all time
  size_t taken_ = 0;   // pieces finished by the caller, all time
  bool stopping_ = false;
  std::thread thread_;
  bool threaded_ = false;

  // The caller's position: in piece `taken_ % ring_.size()`.
  size_t at_ = 0;
  bool ended_ = false;
  uint64_t delivered_ = 0;
};

}  // namespace quon::core
