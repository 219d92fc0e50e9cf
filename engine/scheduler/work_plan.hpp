// The planner's input and output for splitting a task list over workers, and
// the planner interface the test layer implements.
//
// A `WorkerPlan` is one worker's part: the range start..end (end exclusive)
// of the task list, the worker (a worker number, or a position in a steal
// plan), when it becomes free and when it finishes its range. The scheduler
// relies on `WorkPlanner::plan` filling consecutive ranges in entry order,
// the first starting at 0, every range within the list, and keeping exactly
// the entries it was given; `WorkPlan::split_is_valid` checks that before the
// scheduler moves any task by a plan.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "jobs/config.hpp"
#include "jobs/task.hpp"

namespace quon::scheduler {

struct WorkerPlan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t worker = 0;
  jobs::Duration start_time{};
  jobs::Duration end_time{};

  uint64_t size() const { return end > start ? end - start : 0; }
  bool operator==(const WorkerPlan&) const = default;
};

struct WorkPlan {
  std::vector<WorkerPlan> workers;
  jobs::Duration max_time{};    // the largest end_time
  jobs::Duration total_time{};  // filled by the planner; the scheduler does not read it
  jobs::Duration took{};        // how long the split took
  uint64_t n_assigned = 0;      // workers given a non-empty range

  // Appends a part with the empty range 0..0 and a zero end_time.
  void add_worker(uint64_t worker, jobs::Duration start_time);
  // Whether the plan has `entries` parts whose ranges are consecutive from 0
  // and lie within a list of `list_len` tasks.
  bool split_is_valid(size_t entries, size_t list_len) const;
};

// The tasks of one queue kind and their plan.
struct QueuePlan {
  std::vector<jobs::TaskRef> tasks;
  WorkPlan plan;
};

// The test layer's whole plan, one QueuePlan per QueueId in queue order.
struct SchedulePlan {
  QueuePlan queues[jobs::QUEUE_COUNT];
  // Regular tasks left out of the ranges, in collection order: they go to
  // the scheduler's pool (Scheduler::add_pool_tasks), from whose front the
  // workers that run dry take a few at a time.
  std::vector<jobs::TaskRef> pool;
};

class WorkPlanner {
 public:
  virtual ~WorkPlanner() = default;
  // Fills each part's range and end_time, the plan's max_time, took and
  // n_assigned, and the planned_time of every task it places. `for_steal` is
  // true when a steal is made, false while a victim is searched for.
  virtual void plan(WorkPlan& plan, std::span<const jobs::TaskRef> tasks, const jobs::SchedulerConfig& config,
                    bool for_steal) = 0;
};

}  // namespace quon::scheduler
