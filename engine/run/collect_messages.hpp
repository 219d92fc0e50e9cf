// The vassal's collection result sent to the master (Vassal2SchedMsg), in the
// compact message encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "infra/codec.hpp"
#include "jobs/task.hpp"

namespace quon::run {

struct CollectedTest {
  std::string nodeid;
  std::vector<std::string> info_keys;
  jobs::QueueId queue = jobs::QueueId::Regular;  // a varint index; above 2 is refused
  bool operator==(const CollectedTest&) const = default;
};

struct CollectedTestsMsg {
  std::vector<CollectedTest> tests;
  // What pytest deselected, in its order: a suite that parametrizes
  // thousands of tests it deselects by default sends them all.
  std::vector<std::string> deselected;
  std::vector<uint8_t> coverage;  // the vassal's whole graph, always zstd-compressed
  // A collection that went on after errors (pytest's
  // --continue-on-collection-errors): the error texts and the package's
  // reports of them, passed through unread; both empty otherwise.
  std::vector<std::string> errors;
  std::vector<uint8_t> collect_reports;
  // What the collection reported besides errors (the package's records of
  // the modules it skipped and of the warnings it raised), passed through
  // unread; empty when there was nothing.
  std::vector<uint8_t> collect_notes;
  // The modules of the load plan's `import_checks` whose import raised
  // before the collection, by name.
  std::vector<std::string> unimportable;
  bool operator==(const CollectedTestsMsg&) const = default;
};

struct CollectErrors {
  std::vector<std::string> errors;
  std::vector<uint8_t> collect_reports;  // passed through unread
  std::vector<uint8_t> collect_notes;    // as CollectedTestsMsg's
  bool operator==(const CollectErrors&) const = default;
};

using CollectedTestsResult = std::variant<CollectedTestsMsg, CollectErrors>;

// Variant index 0 `Collected` carries the result; index 1 `WorkersDied`
// (`workers_died` not empty, `collected` then unused) says that the vassal
// gave up its workers, each of which kept dying right after its start, and
// how the last one ended: the run cannot go on.
struct Vassal2SchedMsg {
  CollectedTestsResult collected;
  std::string workers_died;
  bool operator==(const Vassal2SchedMsg&) const = default;
};

std::vector<uint8_t> encode_vassal2sched(const Vassal2SchedMsg& m);
// The whole input must be one message.
infra::Result<Vassal2SchedMsg> decode_vassal2sched(std::span<const uint8_t> bytes);

}  // namespace quon::run
