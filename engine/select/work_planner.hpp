// TestWorkPlanner: splits an ordered task list over the entries of a work
// plan so that the latest finish time is as small as possible, each entry
// receiving one contiguous run of the list and the tasks keeping their order.
//
// A task's time on an entry is its registry definition's planned time
// (`TestTaskDef::plan_time`), which depends on the fixtures the entry's
// earlier tasks set up. The planner searches the smallest deadline that a
// greedy fill meets (bisection between the longest task and the latest start
// plus the sum of all tasks, to a resolution of a thousandth of that sum, at
// most `min_resolution`), then fills the entries with that deadline.
//
//   TestWorkPlanner planner(registry);
//   WorkPlan plan;
//   plan.add_worker(0, 0s);
//   plan.add_worker(1, 0s);
//   auto r = planner.plan_checked(plan, tasks, config, /*commit=*/true);
//
// Entries are sorted by start time (stably) first. With `commit` set the
// planned time of every placed task is stored; without, the tasks are left
// as they are. Cost: one pass over the tasks per probe, about ten probes for
// runs below 500 s and at most 66. Single-threaded.
#pragma once

#include <span>

#include "live/error.hpp"
#include "scheduler/work_plan.hpp"
#include "select/test_registry.hpp"

namespace quon::select {

inline constexpr std::string_view PLANNER_LOG_TARGET = "quon_engine::select::planner";
// Probes of the deadline search before it gives up and keeps its upper bound.
inline constexpr unsigned MAX_SPLIT_PROBES = 101;

class TestWorkPlanner : public scheduler::WorkPlanner {
 public:
  explicit TestWorkPlanner(const TestRegistry& registry) : registry_(registry) {}

  // Fills the plan. Errors, with the plan untouched: a plan without entries
  // ("cannot split work over a plan without workers") and a task whose
  // definition the registry does not know ("task {} has no test definition").
  // A final fill that fails is logged with the plan and the tasks; the plan
  // keeps what it got. A search that stops at MAX_SPLIT_PROBES logs
  // "Splitting took too many iterations" and fills with its upper bound.
  live::Result<void> plan_checked(scheduler::WorkPlan& plan, std::span<const jobs::TaskRef> tasks,
                                  const jobs::SchedulerConfig& config, bool commit) const;

  // The scheduler's interface: as plan_checked, an error is logged.
  void plan(scheduler::WorkPlan& plan, std::span<const jobs::TaskRef> tasks, const jobs::SchedulerConfig& config,
            bool commit) override;

  // Fills the entries in order with consecutive runs of the tasks, each
  // task on the current entry while it ends by `deadline`; true when every
  // task fits. `defs` holds each task's registry definition.
  static bool try_assign(scheduler::WorkPlan& plan, std::span<const jobs::TaskRef> tasks,
                         std::span<const TestTaskDef* const> defs, Duration deadline, bool commit);

 private:
  const TestRegistry& registry_;
};

}  // namespace quon::select
