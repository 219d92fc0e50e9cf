/*
 * Bisects for a deadline and fills the plan's entries with it. plan only logs the error that
 * plan_checked returns; plan_checked looks up the definitions, sorts the entries, probes deadlines
 * with try_assign and calls it once more to keep the result. The probes write into the caller's
 * plan, so its entries are scratch space until that last call. The lookups come before the sort so
 * that an error leaves the plan as it was, and the totals are taken from the final entries.
 */
#include "select/work_planner.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/log.hpp"
#include "scheduler/status_output.hpp"

namespace quon::select {

namespace {

double planner_secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds as a float in its shortest form, whole numbers with ".0".
std::string float_secs(Duration d) {
  std::string s = fmt::format("{}", planner_secs(d));
  // The letters catch exponents, inf and nan, which must not get the suffix: 3 s prints as "3" and
  // becomes "3.0", while 0.003 stays.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string fixture_times(const TestTaskDef& def) {
  switch (def.kind) {
    case TestTaskDef::Kind::Test: {
      std::vector<std::string> parts;
      for (FixtureRef f : def.test->fixtures) parts.push_back(scheduler::duration_debug(f->value.elapsed));
      return fmt::format("{}", fmt::join(parts, ", "));
    }
    case TestTaskDef::Kind::ModuleBatch: return fmt::format("{} tests", def.group.tests.size());
    case TestTaskDef::Kind::DiscoveryGroup: break;
  }
  return {};
}

}  // namespace

bool TestWorkPlanner::try_assign(scheduler::WorkPlan& plan, std::span<const jobs::TaskRef> tasks,
                                 std::span<const TestTaskDef* const> defs, Duration deadline, bool commit) {
  auto& entries = plan.workers;
  plan.n_assigned = 0;
  size_t e = 0;
  size_t first = 0;  // index of the current entry's first task
  Duration now = entries[0].start_time;
  entries[0].start = 0;
  PlannerState state;
  for (size_t i = 0; i < tasks.size(); ++i) {
    for (;;) {
      // The call also records the task's fixtures in state, so a task that does not fit is priced
      // again after the reset below, with nothing set up yet.
      const Duration t = defs[i]->plan_time(state);
      const Duration end = now + t;
      if (end <= deadline) {
        now = end;
        if (commit) {
          tasks[i]->planned_time = t;
          QUON_LOG_TRACE(PLANNER_LOG_TARGET, "Task #{}.{} t={:.3f}s end_t={:.3f}s {}", e, i - first, planner_secs(t),
                         planner_secs(end), tasks[i]->def->name);
        }
        break;
      }
      // Failing here leaves the plan half written: the current entry keeps its old end and finish
      // time, and with commit set the tasks placed so far already have a new planned_time.
      if (e + 1 == entries.size()) return false;
      if (commit)
        QUON_LOG_TRACE(PLANNER_LOG_TARGET, "[{:.3f}s] Splitting at {}.{} t={:.3f}s", planner_secs(now), e, i - first,
                       planner_secs(t));
      entries[e].end = i;
      entries[e].end_time = now;
      if (entries[e].end > entries[e].start) ++plan.n_assigned;
      state.reset();
      ++e;
      first = i;
      now = entries[e].start_time;
      entries[e].start = i;
    }
  }
  entries[e].end = tasks.size();
  entries[e].end_time = now;
  // Entry e holds the last task, so it counts without a check; with no tasks this still counts
  // entry 0.
  ++plan.n_assigned;
  // Entries left over get the empty range at the end of the list, so that
  // the ranges stay consecutive as the scheduler requires of a split.
  for (size_t rest = e + 1; rest < entries.size(); ++rest) {
    entries[rest].start = tasks.size();
    entries[rest].end = tasks.size();
  }
  return true;
}

live::Result<void> TestWorkPlanner::plan_checked(scheduler::WorkPlan& plan, std::span<const jobs::TaskRef> tasks,
                                                 const jobs::SchedulerConfig& config, bool commit) const {
  if (plan.workers.empty()) return std::unexpected(live::Error::other("cannot split work over a plan without workers"));
  std::vector<const TestTaskDef*> defs;
  defs.reserve(tasks.size());
  for (const jobs::TaskRef& t : tasks) {
    const TestTaskDef* d = registry_.find_task_def(t->def.get());
    if (d == nullptr)
      return std::unexpected(live::Error::other(fmt::format("task {} has no test definition", t->def->name)));
    defs.push_back(d);
  }

  auto& entries = plan.workers;
  if (entries.size() > 1) {
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const scheduler::WorkerPlan& a, const scheduler::WorkerPlan& b) { return a.start_time < b.start_time; });
  }
  Duration base{};
  for (const auto& w : entries) base = std::max(base, w.start_time);
  Duration longest{};
  // Room for all tasks in a row after the latest start, which entry 0 alone can meet while planned
  // times stay within max_expected_time.
  Duration upper = base;
  for (const jobs::TaskRef& t : tasks) {
    const Duration expected = t->def->max_expected_time();
    longest = std::max(longest, expected);
    upper += expected;
  }
  const Duration total_max = upper;
  Duration lower = longest;
  const auto started = std::chrono::steady_clock::now();
  const Duration resolution = std::min(upper / 1000, config.min_resolution);

  unsigned probes = 0;
  // upper is the starting bound or a probe that fit, lower the longest task or a probe that
  // failed. Four 10 s tasks on two entries starting at 0 s begin with 10 s and 40 s: 25 s fits,
  // 17.5 s fails, and upper closes in on 20 s.
  while (upper - lower > resolution) {
    // An upper bound below 1000 ns gives a zero resolution; once the bounds are 1 ns apart the
    // probe equals lower, and a failing one would repeat forever without this limit.
    if (probes == MAX_SPLIT_PROBES) {
      QUON_LOG_ERROR(PLANNER_LOG_TARGET, "Splitting took too many iterations");
      break;
    }
    const Duration probe = lower + (upper - lower) / 2;
    if (try_assign(plan, tasks, defs, probe, false)) {
      upper = probe;
    } else {
      lower = probe;
    }
    ++probes;
  }

  // try_assign sets no finish time on left-over entries, so one from an earlier probe would
  // otherwise count in max_time and total_time.
  for (auto& w : entries) {
    w.start = 0;
    w.end = 0;
    w.end_time = Duration{};
  }
  if (!try_assign(plan, tasks, defs, upper, commit)) {
    scheduler::log_work_plan(plan, tasks, true);
    for (size_t i = 0; i < tasks.size(); ++i) {
      const jobs::TaskDef& d = *tasks[i]->def;
      QUON_LOG_INFO(PLANNER_LOG_TARGET, "task {}: expected={},{} fixture_times={}", d.name,
                    scheduler::duration_debug(d.expected_time), scheduler::duration_debug(d.time_margin),
                    fixture_times(*defs[i]));
    }
    QUON_LOG_ERROR(PLANNER_LOG_TARGET,
                   "Failed to split work. max_start_time={} total_max={} longest_task={} resolution={} iters={}",
                   float_secs(base), float_secs(total_max), float_secs(longest), float_secs(resolution), probes);
  }

  plan.took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
  plan.max_time = Duration{};
  plan.total_time = Duration{};
  for (const auto& w : entries) {
    plan.max_time = std::max(plan.max_time, w.end_time);
    plan.total_time += w.end_time;
  }
  return {};
}

void TestWorkPlanner::plan(scheduler::WorkPlan& plan, std::span<const jobs::TaskRef> tasks,
                           const jobs::SchedulerConfig& config, bool commit) {
  if (auto r = plan_checked(plan, tasks, config, commit); !r) {
    QUON_LOG_ERROR(PLANNER_LOG_TARGET, "Cannot plan work: {}", r.error().to_string());
  }
}

}  // namespace quon::select
