// TestScheduler: the master's bridge between test selection and the job
// scheduler. It owns the job scheduler (scheduler/scheduler.hpp), a copy of
// the run options, the test selector with its registry, and in a
// dependency-discovery run (`discover_deps`) the discovery queue.
//
//   auto ts = TestScheduler::create(config, std::move(hub), job_row);
//   ts->selector().load_baselines(lang);          // master load step
//   ts->update_tests(collected, lang);            // once per vassal collection
//   ts->plan();                                   // start of the run
//   loop:
//     for each SchedulerEvent::TaskFinished e:    // after merging its coverage
//       bool retried = ts->handle_task_finished(e.msg);
//       a DiscoveryResult payload -> ts->handle_discovery_finished(group)
//     ts->schedule_pending();                     // after every loop step
//   ts->log_report(files_loaded);                 // end of the run
//
// What it does with the collected tests of a vassal (`update_tests`):
// - a test a baseline knows keeps its measured time and takes the collected
//   fixtures and queue; a new test gets the larger of the run's default test
//   time and the time of the next baseline test after it in name order;
// - each test becomes a single-test task, except a redundant one when the
//   load plan filtered the collection; with `keep_modules` the tests of one
//   module become one module batch (a Group task with one child per test);
// - baseline tests that were not collected are deselected (kept, out of
//   scope), deleted (removed from the registry) or redundant (kept), each
//   logged as below.
//
// Retry policy (`handle_task_finished`): a FAILED, ERROR or INTERNAL_ERROR
// test is staged again as a new single-test task (attempt + 1; a test that
// failed inside a module batch counts as attempt 0) while its attempt is
// below `retry_attempt_limit`, its expected time is within `retry_max_time`
// of the run options, and the job's failures are within
// floor(registered tests x `retry_budget_factor`). A failing test that some
// baseline did not select is logged as "TEST *MISS*". A retry only informs:
// the test counts by its first run (the job scheduler's report, the
// package's outcome, the result the saved baseline keeps for it), as in a
// plain run; a retry that passes names a flaky test or one that the tests run
// in between mended.
//
// Discovery (`discover_deps`): one Discovery task per test module, each
// dispatched exactly once: `plan` gives one to every worker in order, every
// discovery result sends the next one to a waiting (Idle) worker, and a task
// for which no worker waits stays at the front of the queue until one does
// (`schedule_pending` also hands queued tasks to waiting workers).
//
// Log lines (target "quon_engine::select::scheduler"):
//   info  "Test deleted: {}"
//   error "Test deleted but module was not modified, suspected unstable test name: {}"
//   error "Test not collected but load filter not applied: {}"
//   error "Test selected but not collected: {}"
//   info  "Baseline tests not collected: {} deleted, {} redundant, {} deselected"
//   warn  "Test module interleaved: {} after {}"
//   info  "Created module batch {} with {} tests"
//   info  "Scheduling {} pending tests"
//   info  "Rescheduling test {}, id=#{} attempt={}"
//   info  "Not rescheduling test {}, too long: {:.1}s > {:.1}s"
//   info  "Not rescheduling test {}, too many failures: {} > {}"
//   error "TEST *MISS*: {} failed, but was unmodified from baselines {}"
//   info  "Discovery mode: {} modules, {} total tests"
//   info  "Sending discovery batch {} ({} tests) to worker #{}"
//   info  the scheduler report (`format_report`)
//
// Errors are the engine error (live/error.hpp): creating the job scheduler,
// registering a collected test ("cannot add new collected test"), a discovery
// task that cannot be dispatched ("failed to send discovery task"), planning.
// A finished-task message that names no task of this scheduler, a task
// without a registry definition or a position beyond its batch is logged and
// ignored. Single-threaded, on the master's main thread; `update_tests` runs
// under the Python session lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/job_status.hpp"
#include "hub/traits.hpp"
#include "infra/stable_alloc.hpp"
#include "live/lang_session.hpp"
#include "live/session_config.hpp"
#include "run/collect_messages.hpp"
#include "run/messages.hpp"
#include "run/session_api.hpp"
#include "scheduler/scheduler.hpp"
#include "select/test_selector.hpp"

namespace quon::run {

inline constexpr std::string_view TEST_SCHEDULER_LOG_TARGET = "quon_engine::select::scheduler";

// The discovery tasks not yet dispatched, in module order, and the group
// results received, in arrival order (the discovery trace).
struct DiscoveryManager {
  std::deque<jobs::TaskRef> queue;
  std::vector<DiscoveryGroupResult> results;
};

// What the redundant tests would cost: the sum of every worker's finish time
// over the three queue plans, and their number.
struct RedundantPlan {
  jobs::Duration time{};
  uint64_t count = 0;
  bool operator==(const RedundantPlan&) const = default;
};

class TestScheduler {
 public:
  // Creates the job scheduler over `hub` with the run options' scheduler and
  // parallel settings and registers every worker slot (nodes x workers per
  // node). `hooks` and `clock` go to the job scheduler.
  static EngineResult<std::unique_ptr<TestScheduler>> create(const live::SessionConfig& config,
                                                             std::unique_ptr<hub::Hub> hub, db::JobStatus status,
                                                             std::shared_ptr<scheduler::SchedulerHooks> hooks = {},
                                                             scheduler::Clock clock = {});
  TestScheduler(const TestScheduler&) = delete;
  TestScheduler& operator=(const TestScheduler&) = delete;

  // The start of the run: assigns the staged tasks by plan, sets the retry
  // window and ends the job scheduler's initialisation; in a discovery run
  // creates and dispatches the discovery tasks instead.
  EngineResult<void> plan();
  // Registers, stages and classifies one vassal's collected tests.
  EngineResult<void> update_tests(const CollectedTestsMsg& collected, live::LangSession& lang);
  // Lets the job scheduler rebalance, assigns newly staged tasks and hands
  // queued discovery tasks to waiting workers.
  void schedule_pending();
  // One finished task (a SchedulerEvent::TaskFinished): the retry policy.
  // True when a retry of the finished test was staged: another report of
  // the test follows, which informs but does not change its outcome (the
  // test counts by its first run).
  bool handle_task_finished(const scheduler::TaskFinishedMsg& msg);
  // One discovery group's result: kept, and the next discovery task goes to
  // the first waiting worker. Fails outside a discovery run and when the
  // task cannot be dispatched.
  EngineResult<void> handle_discovery_finished(const DiscoveryGroupResult& result);
  // The planned time and number of the redundant tests in scope.
  EngineResult<RedundantPlan> calc_redundant_plan() const;

  // The scheduler report as `log_report` logs it; `files_loaded` is the
  // number of files the run loaded; times are taken against the job
  // scheduler's clock.
  std::string format_report(uint64_t files_loaded) const;
  void log_report(uint64_t files_loaded) const;

  // The time assumed for a newly collected test (at least the scheduler's
  // `unknown_test_time`); the master's load step sets the simulated time per
  // test. `basis`: the number of tests it was taken from (0: unknown). A
  // collection of more tests than that spreads it over them all: the tests
  // of a partial baseline (a `-k` run) say nothing of the others.
  void set_default_test_time(jobs::Duration d, size_t basis = 0) {
    default_test_time_ = d;
    default_time_basis_ = basis;
  }
  // The master's load step after the baselines were loaded: simulates the
  // registry's plan, sets the default test time from it (the simulated time
  // × nodes ÷ registered tests) and logs the selection report. A simulation
  // that fails is logged ("Cannot simulate the test plan: {}") and changes
  // nothing.
  void simulate_selection();

  scheduler::Scheduler& scheduler() { return *scheduler_; }
  const scheduler::Scheduler& scheduler() const { return *scheduler_; }
  select::TestSelector& selector() { return selector_; }
  const select::TestSelector& selector() const { return selector_; }
  const live::SessionConfig& config() const { return config_; }
  // Present in a discovery run only.
  const std::optional<DiscoveryManager>& discovery() const { return discovery_; }
  // Every task ever created; a task's index is its position here.
  const std::vector<jobs::TaskRef>& tasks() const { return tasks_; }
  // The latest worker finish time of the first plan's Regular queue.
  jobs::Duration planned_test_time() const { return planned_test_time_; }
  // What `update_tests` computed for the redundant tests (skip_redundant).
  const RedundantPlan& redundant_plan() const { return redundant_; }
  // Tasks staged again by the retry policy.
  uint64_t retries() const { return retries_; }

 private:
  TestScheduler(live::SessionConfig config, std::unique_ptr<scheduler::Scheduler> sched,
                infra::StableAllocHandle arena);

  uint64_t next_index() const { return tasks_.size(); }
  jobs::TaskRef push_task(jobs::TaskRef task);
  // `mid_run`: the workers may have work already: each worker's share
  // starts when it is free (Scheduler::busy_for), and retries go one by one
  // (schedule_in_order).
  EngineResult<scheduler::SchedulePlan> schedule_tasks(std::span<const jobs::TaskRef> tasks, bool mid_run);
  // Each task to the worker free first (Scheduler::busy_for) among those
  // whose process has not passed it in collection order, else to the one
  // free first; returns the last task's plan.
  EngineResult<scheduler::SchedulePlan> schedule_in_order(std::span<const jobs::TaskRef> tasks);
  // Gives each worker its range of the plan's queues, and the pool to the
  // scheduler.
  void hand_out(const scheduler::SchedulePlan& plan);
  void flush_module_batch(std::vector<select::TestDef*>& batch, std::string_view module);
  bool handle_finished_test(const select::TestDef& test, uint8_t attempt, tracer::SpanResult result,
                            jobs::Duration elapsed);
  EngineResult<void> plan_discovery();
  EngineResult<void> send_discovery_task(const jobs::TaskRef& task, scheduler::ChildNum worker);
  // Dispatches queued discovery tasks while a worker waits.
  EngineResult<void> dispatch_discovery();
  std::optional<scheduler::ChildNum> waiting_worker() const;

  std::unique_ptr<scheduler::Scheduler> scheduler_;
  live::SessionConfig config_;
  select::TestSelector selector_;
  std::optional<DiscoveryManager> discovery_;
  jobs::Duration default_test_time_{};
  size_t default_time_basis_ = 0;
  jobs::Duration planned_test_time_{};
  infra::StableAllocHandle arena_;
  std::vector<jobs::TaskRef> tasks_;

  RedundantPlan redundant_;
  uint64_t retries_ = 0;
  uint64_t cpu_nanos_ = 0;
  std::optional<scheduler::Instant> init_done_at_;
};

}  // namespace quon::run
