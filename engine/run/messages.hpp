// Messages of the run layer that a worker sends: the finished-test message
// (inside the scheduler's worker message), its coverage, the discovery task
// result, and the worker-to-vassal link messages with their framing.
//
// Every body is in the compact message encoding (infra/codec.hpp); readers
// take bytes from other processes, so they refuse unknown variant indexes,
// counts past the remaining input and trailing bytes.
//
// The hello replies and the app session's coverage are in hello_messages.hpp,
// the collection result in collect_messages.hpp, the master's start and close
// messages to a vassal in vassal_messages.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/codec.hpp"
#include "infra/error.hpp"

namespace quon::run {

using infra::Result;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Dependency discovery results.

enum class DepGroupClassification : uint8_t {
  NoDependencies = 0,
  InProcDeps = 1,
  ExternalDeps = 2,
  Broken = 3,
};
constexpr uint64_t codec_enum_count(DepGroupClassification) { return 4; }

// "NoDependencies", "InProcDeps", "ExternalDeps" or "Broken".
std::string_view classification_name(DepGroupClassification c);

struct DiscoveryGroupResult {
  std::string group_name;
  uint32_t test_count = 0;
  bool allow_split = false;
  DepGroupClassification classification = DepGroupClassification::NoDependencies;

  // Span attributes: "allow_split" -> "true"/"false", "classification" -> its name.
  std::map<std::string, std::string> to_attrs() const;

  bool operator==(const DiscoveryGroupResult&) const = default;
  QUON_CODEC_FIELDS(group_name, test_count, allow_split, classification)
};

struct DiscoveryTaskResult {
  uint64_t task_index = 0;
  std::string group_name;
  uint32_t test_count = 0;
  bool allow_split = false;
  DepGroupClassification classification = DepGroupClassification::NoDependencies;

  bool operator==(const DiscoveryTaskResult&) const = default;
  QUON_CODEC_FIELDS(task_index, group_name, test_count, allow_split, classification)
};

// ---------------------------------------------------------------------------
// Coverage and the finished-test message.

namespace coverage {
struct None {
  bool operator==(const None&) const = default;
  QUON_CODEC_FIELDS()
};
// The test's fat collector, compressed with the run's compression type.
struct FatCollector {
  Bytes collector;
  bool operator==(const FatCollector&) const = default;
  QUON_CODEC_FIELDS(collector)
};
// The worker's first coverage: the whole graph (zstd) and the delta.
struct BaselineAndDelta {
  Bytes baseline;
  Bytes delta;
  bool operator==(const BaselineAndDelta&) const = default;
  QUON_CODEC_FIELDS(baseline, delta)
};
// Every later coverage: the delta since the previous one.
struct Delta {
  Bytes delta;
  bool operator==(const Delta&) const = default;
  QUON_CODEC_FIELDS(delta)
};
}  // namespace coverage

using CoverageMsg = std::variant<coverage::None, coverage::FatCollector, coverage::BaselineAndDelta, coverage::Delta>;

namespace finished {
struct TestFinished {
  CoverageMsg coverage;
  Bytes payload;  // compressed with the run's compression type; empty when none
  uint32_t pid = 0;
  bool operator==(const TestFinished&) const = default;
  QUON_CODEC_FIELDS(coverage, payload, pid)
};
struct BatchEnd {
  bool operator==(const BatchEnd&) const = default;
  QUON_CODEC_FIELDS()
};
struct DiscoveryResult {
  DiscoveryTaskResult result;
  bool operator==(const DiscoveryResult&) const = default;
  QUON_CODEC_FIELDS(result)
};
struct BareCoverage {
  CoverageMsg coverage;
  bool operator==(const BareCoverage&) const = default;
  QUON_CODEC_FIELDS(coverage)
};
// What a running test reported so far (a long test's many subtest reports),
// sent ahead of its finish; compressed with the run's compression type.
struct TestProgress {
  Bytes payload;
  bool operator==(const TestProgress&) const = default;
  QUON_CODEC_FIELDS(payload)
};
// The answer to the master's `command::Close`: what the worker kept set up
// is torn down (its teardown errors went ahead as test progress), with the
// coverage of that teardown.
struct Closed {
  CoverageMsg coverage;
  bool operator==(const Closed&) const = default;
  QUON_CODEC_FIELDS(coverage)
};
}  // namespace finished

using WorkerFinishedMsg = std::variant<finished::TestFinished, finished::BatchEnd, finished::DiscoveryResult,
                                       finished::BareCoverage, finished::TestProgress, finished::Closed>;

// ---------------------------------------------------------------------------
// Master to worker, inside the scheduler's Ext message.

namespace command {
// The run is over: the worker closes its hooks now (tearing down the fixtures
// its last tests kept for a later one) and answers `finished::Closed`, while
// the master still reports what that teardown raised.
struct Close {
  bool operator==(const Close&) const = default;
  QUON_CODEC_FIELDS()
};
}  // namespace command

using WorkerCommandMsg = std::variant<command::Close>;

// ---------------------------------------------------------------------------
// Worker to vassal, over the worker's socket pair.

namespace w2v {
// The worker ends for good: "no more work" or "init failed".
struct Finished {
  std::string reason;
  bool operator==(const Finished&) const = default;
  QUON_CODEC_FIELDS(reason)
};
// The worker is dying from a fatal signal.
struct Crashed {
  bool operator==(const Crashed&) const = default;
  QUON_CODEC_FIELDS()
};
}  // namespace w2v

using Worker2VassalMsg = std::variant<w2v::Finished, w2v::Crashed>;

// The largest body a vassal accepts in one link frame.
inline constexpr uint32_t MAX_WORKER_FRAME = 4096;

// One link frame: the body's length as 4 bytes in host byte order, then the body.
Bytes encode_worker_frame(const Worker2VassalMsg& msg);

// Writes one frame to `fd` in full (retrying short writes and EINTR).
Result<void> send_worker_msg(int fd, const Worker2VassalMsg& msg);

// The vassal's side of one worker's link: bytes accumulate across reads of a
// non-blocking socket; a frame is decoded once complete.
//
// A frame whose length is above the limit leaves the stream without a frame
// boundary to resume at: the reader drops what it holds and is `broken` from
// then on (every later call fails), and the caller closes the link. A body
// that does not decode is dropped alone; the next frame is read as usual.
class WorkerFrameReader {
 public:
  // What one read of the socket came to.
  enum class Status : uint8_t {
    Message,  // `msg` holds the next message
    Pending,  // the read would block; a partial frame stays buffered
    Closed,   // the worker hung up between frames
  };
  struct Read {
    Status status = Status::Pending;
    std::optional<Worker2VassalMsg> msg;
  };

  // Adds received bytes (ignored once broken).
  void feed(std::span<const uint8_t> bytes);

  // The next complete message, std::nullopt when more bytes are needed, or an
  // error: "Worker2VassalMsg too large: N" for a length above the limit,
  // decided before any body byte is awaited (the reader is broken after it);
  // a decoding error for a bad body (that frame is dropped).
  Result<std::optional<Worker2VassalMsg>> next();

  // Reads from the non-blocking `fd` in chunks of at most 256 bytes until a
  // frame is complete or the read would block. End of stream with nothing
  // buffered is `Closed`; with part of a frame buffered it is an
  // UnexpectedEof error naming how many bytes were cut off.
  Result<Read> read_from(int fd);

  size_t buffered() const { return buf_.size(); }
  bool broken() const { return broken_; }

 private:
  // How many bytes the frame at the front still needs, 0 when it is complete.
  Result<size_t> missing();

  Bytes buf_;
  bool broken_ = false;
};

}  // namespace quon::run
