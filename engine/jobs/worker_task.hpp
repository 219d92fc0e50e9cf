// The unit of work the scheduler sends to a worker, and its name.
//
// Compact encoding (infra/codec.hpp), fields in the order declared:
//
//   TaskId        index (varint), parent (option of varint)
//   SelectResult  baseline_count (byte), selected_count (byte), change_count
//                 (varint), collected (boolean), reasons (count and strings)
//   WorkerTask    kind (variant index), name, id, max_attempts (byte),
//                 attempt (byte), select, children (count and tasks)
//
// A `Group` task runs the tests of one module in one worker, a `Discovery`
// task a dependency-discovery batch; both carry their tests as `children`,
// which have no children of their own. Decoding refuses tasks nested more than
// MAX_TASK_DEPTH levels deep, so that a forged message cannot exhaust the
// reader's stack.
//
// `SelectResultView` and `WorkerTaskView` are the decode-side forms: the same
// fields and encoding, texts left in the received bytes (which must outlive
// them); `to_owned` copies one out for keeping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "infra/codec.hpp"
#include "infra/codec_view.hpp"

namespace quon::jobs {

// Names one task of a run. A child of a `Group` task has its position in the
// group as `index` and the group's index as `parent`.
struct TaskId {
  uint64_t index = 0;
  std::optional<uint64_t> parent;

  // "17" for a top-level task, "17.3" for the fourth child of task 17.
  std::string to_string() const;

  QUON_CODEC_FIELDS(index, parent)
  bool operator==(const TaskId&) const = default;
};

enum class WorkerTaskKind : uint8_t {
  Generic = 0,    // produced nowhere; workers skip it
  Test = 1,       // one test, named by its test id
  Group = 2,      // the tests of one module, run in order
  Discovery = 3,  // a dependency-discovery batch
};
constexpr uint64_t codec_enum_count(WorkerTaskKind) { return 4; }

// The label a worker gives a test's span.
enum class SelectLabel { New, Redundant, Selected };

// The selection facts of a test.
struct SelectResult {
  uint8_t baseline_count = 0;        // baselines that know the test (0: the test is new)
  uint8_t selected_count = 0;        // of those, baselines in which changes reached it
  uint32_t change_count = 0;         // most changes that reached it in one baseline
  bool collected = false;            // found in this run's collection (not read by workers)
  std::vector<std::string> reasons;  // per selecting baseline, the first change's trace

  // New when no baseline knows the test; redundant when fewer baselines
  // selected it than know it; selected otherwise.
  SelectLabel label() const;
  // What a worker's start line for the test adds: empty when no baseline
  // selected it, else ", selected due to {change_count} code changes" and a
  // block "\nselect trace:\n{reason}" for each reason in order.
  std::string start_note() const;

  QUON_CODEC_FIELDS(baseline_count, selected_count, change_count, collected, reasons)
  bool operator==(const SelectResult&) const = default;
};

// A SelectResult read in place.
struct SelectResultView {
  uint8_t baseline_count = 0;
  uint8_t selected_count = 0;
  uint32_t change_count = 0;
  bool collected = false;
  infra::SeqView<std::string_view> reasons;

  SelectResult to_owned() const;

  QUON_CODEC_FIELDS(baseline_count, selected_count, change_count, collected, reasons)
};

inline constexpr unsigned MAX_TASK_DEPTH = 8;

struct WorkerTask {
  WorkerTaskKind kind = WorkerTaskKind::Test;
  std::string name;  // the test id of a Test, else the group's or batch's name
  TaskId id;
  uint8_t max_attempts = 1;  // runs of the test the worker may make in this task
  uint8_t attempt = 1;       // this task's attempt, 1 for the first
  SelectResult select;
  std::vector<WorkerTask> children;

  bool operator==(const WorkerTask&) const = default;
};

// A WorkerTask read in place.
struct WorkerTaskView {
  // Provided, so that a vector's new element is not zeroed before its fields
  // are set: decoding fills each element once.
  WorkerTaskView() {}

  WorkerTaskKind kind = WorkerTaskKind::Test;
  std::string_view name;
  TaskId id;
  uint8_t max_attempts = 1;
  uint8_t attempt = 1;
  SelectResultView select;
  std::vector<WorkerTaskView> children;

  WorkerTask to_owned() const;
};

}  // namespace quon::jobs

template <>
struct fmt::formatter<quon::jobs::TaskId> : fmt::formatter<std::string_view> {
  auto format(const quon::jobs::TaskId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct quon::infra::Codec<quon::jobs::WorkerTask> {
  // kind, name, id (2), max_attempts, attempt, select (5), children.
  static constexpr size_t min_size = 12;
  static void write(CodecWriter& w, const quon::jobs::WorkerTask& t);
  static Result<void> read(CodecReader& r, quon::jobs::WorkerTask& t);
};

template <>
struct quon::infra::Codec<quon::jobs::WorkerTaskView> {
  static constexpr size_t min_size = Codec<quon::jobs::WorkerTask>::min_size;
  static void write(CodecWriter& w, const quon::jobs::WorkerTaskView& t);
  static Result<void> read(CodecReader& r, quon::jobs::WorkerTaskView& t);
};
