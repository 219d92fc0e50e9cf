// The records the test layer hands to the scheduler: the queue kind a task
// goes to (`QueueId`), the definition shared by every attempt of one test
// (`TaskDef`) and one schedulable attempt (`Task`).
//
// Definitions and tasks are shared by reference count between the test
// layer, the scheduler's maps and the worker queues; the scheduler is
// single-threaded, so nothing here is locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "jobs/config.hpp"
#include "jobs/worker_task.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::jobs {

// The kind of queue a task goes to; also the order of a worker's queues.
enum class QueueId : uint8_t {
  NodeExclusive = 0,  // on a node's main worker while the node's others get nothing
  MainOnly = 1,       // on a node's main worker, the others keep working
  Regular = 2,        // on any worker
};
inline constexpr size_t QUEUE_COUNT = 3;

// "NodeExclusive", "MainOnly", "Regular".
std::string_view queue_id_name(QueueId q);
// The next queue in the cyclic order NodeExclusive, MainOnly, Regular.
inline QueueId next_queue(QueueId q) { return static_cast<QueueId>((static_cast<size_t>(q) + 1) % QUEUE_COUNT); }

// The test layer (select/test_registry.hpp) fills a test's definition so:
// `expected_time` is the test's measured elapsed time, `time_margin` the sum
// of its fixtures' setup times; in `select`, `change_count` is the most hits
// of one baseline's walk and `collected` tells that the test's module is in
// the run's test scope.
struct TaskDef {
  Duration expected_time{};  // elapsed time of one run
  Duration time_margin{};    // fixture setup time on top of it
  std::string name;
  SelectResult select;
  uint64_t run_count = 0;            // finished runs so far
  Duration total_time{};             // run time of all finished runs
  std::optional<std::string> error;  // the latest non-empty error text
  QueueId queue = QueueId::Regular;
  tracer::SpanResult last_result = tracer::SpanResult::NOT_SET;
  // The result of the first finished run, NOT_SET until then: the job counts
  // the test by it, as a plain run that runs each test once would. A retry
  // that passes after a failure leaves the test failed.
  tracer::SpanResult first_result = tracer::SpanResult::NOT_SET;

  // expected_time + time_margin.
  Duration max_expected_time() const { return expected_time + time_margin; }
  // Replaces `error` with `text` unless `text` is empty.
  void update_error(std::string_view text);
  // The job report's block the definition counts in: New when no baseline
  // knows the test, Redundant when fewer baselines selected it than know it,
  // Selected otherwise.
  SelectLabel report_block() const { return select.label(); }
};
using TaskDefRef = std::shared_ptr<TaskDef>;

struct Task {
  WorkerTask task;  // what the worker is sent
  TaskDefRef def;
  Duration planned_time{};  // set by the planner, also during a steal
  Duration end_offset{};    // from the start of its queue to the end of this task
  double time_delta = 0;    // seconds: actual run time minus planned_time
  // The definitions of a Group task's tests, in child order. When present
  // the job report counts these tests, from their own reports, and not the
  // group.
  std::vector<TaskDefRef> child_defs;
  // Where the task stands in the order the tests were collected in (a
  // batch: where its first test stands); a retry keeps its test's. Without
  // it the task stands at its index. A worker process runs its tasks in this
  // order, as pytest runs its tests in collection order in every process:
  // tests that only pass before or after others of the suite (one that
  // re-imports a package, one that fills a cache) meet what they would
  // meet in a plain run.
  std::optional<uint64_t> position;

  uint64_t index() const { return task.id.index; }
  uint64_t order() const { return position.value_or(task.id.index); }
};
using TaskRef = std::shared_ptr<Task>;

}  // namespace quon::jobs

template <>
struct fmt::formatter<quon::jobs::QueueId> : fmt::formatter<std::string_view> {
  auto format(quon::jobs::QueueId q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quon::jobs::queue_id_name(q), ctx);
  }
};
