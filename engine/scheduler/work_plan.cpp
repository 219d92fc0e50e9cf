/*
 * Appends empty parts for a planner to fill and checks the resulting ranges.
 */
#include "scheduler/work_plan.hpp"

namespace quon::scheduler {

using jobs::Duration;

void WorkPlan::add_worker(uint64_t worker, Duration start_time) {
  workers.push_back(WorkerPlan{0, 0, worker, start_time, Duration{}});
}

bool WorkPlan::split_is_valid(size_t entries, size_t list_len) const {
  if (workers.size() != entries) return false;
  uint64_t next = 0;
  for (const auto& w : workers) {
    if (w.start != next || w.end < w.start || w.end > list_len) return false;
    next = w.end;
  }
  // The last end may fall short of list_len, leaving trailing tasks unassigned.
  return true;
}

}  // namespace quon::scheduler
