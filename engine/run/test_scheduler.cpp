/*
 * Turns tests into tasks for the master's scheduler and follows their results. Collection stages a
 * task per test or per module batch, planning divides the staged tasks over the workers and ends
 * the start-up, and a recurring step hands out what is staged later, such as new attempts of
 * failed tests. A task's id is its position in `tasks_`, which is how a finished message finds its
 * way back to a test. A discovery run replaces the plan with a queue of module groups, handed to
 * workers one at a time.
 */
#include "run/test_scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "run/error.hpp"
#include "scheduler/status_output.hpp"
#include "select/selection_report.hpp"
#include "select/work_planner.hpp"

namespace quon::run {

namespace {

using jobs::Duration;
using jobs::QueueId;
using jobs::TaskId;
using jobs::TaskRef;
using jobs::WorkerTask;
using jobs::WorkerTaskKind;

using select::TestDef;
using select::TestTaskDef;
using tracer::SpanResult;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// The node that holds a test: its node id up to the last "::" before any
// parameters ("m.py::C::test_x[a::b]" -> "m.py::C").
std::string_view parent_node(std::string_view nodeid) {
  // Cutting at the bracket first keeps a "::" inside the parameters from being taken for a
  // separator. Without a bracket the whole id is kept, so "m.py::test_x" gives "m.py"; an id
  // without "::" gives an empty view.
  const std::string_view name = nodeid.substr(0, nodeid.find('['));
  const size_t sep = name.rfind("::");
  return sep == std::string_view::npos ? std::string_view{} : name.substr(0, sep);
}

// Other results, KILLED and NOT_SET among them, do not count, so such a test is neither retried
// nor reported as a miss.
bool is_failure(SpanResult r) {
  return r == SpanResult::FAILED || r == SpanResult::ERROR || r == SpanResult::INTERNAL_ERROR;
}

// A Group or Discovery task over `group`'s tests: one Test child per test,
// named by its position and the task's index.
TaskRef group_task(const select::TestTaskDef& group, WorkerTaskKind kind, uint64_t index, uint8_t child_attempts) {
  auto task = std::make_shared<jobs::Task>();
  task->task.kind = kind;
  task->task.name = group.group.task_def->name;
  task->task.id = TaskId{index, std::nullopt};
  // The group itself has a single attempt; `child_attempts` sets the limit of its tests alone.
  task->task.max_attempts = 1;
  task->task.attempt = 1;
  task->def = group.group.task_def;
  const auto& tests = group.group.tests;
  task->task.children.reserve(tests.size());
  for (size_t i = 0; i < tests.size(); ++i) {
    WorkerTask child;
    child.kind = WorkerTaskKind::Test;
    child.name = std::string(tests[i]->name);
    // The second part is the group's own index: the third test of task 7 gets {2, 7}, from which
    // `handle_task_finished` finds first the group and then the test.
    child.id = TaskId{i, index};
    child.select = tests[i]->def().select;
    child.max_attempts = child_attempts;
    child.attempt = 1;
    task->task.children.push_back(std::move(child));
  }
  return task;
}

}  // namespace

EngineResult<std::unique_ptr<TestScheduler>> TestScheduler::create(const live::SessionConfig& config,
                                                                   std::unique_ptr<hub::Hub> hub, db::JobStatus status,
                                                                   std::shared_ptr<scheduler::SchedulerHooks> hooks,
                                                                   scheduler::Clock clock) {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  auto sched = QUON_TRY(live::to_live(
      scheduler::Scheduler::create(config.scheduler_config, config.parallel_config, std::move(hub), std::move(status),
                                   config.role_config.env, std::move(hooks), std::move(clock)),
      from_scheduler));
  const uint64_t workers = sched->parallel().total_nodes * sched->parallel().workers_per_node;
  // Workers are numbered across the nodes: 2 nodes with 4 workers each make 0 to 7.
  for (uint64_t n = 0; n < workers; ++n) sched->add_worker(n, scheduler::ClientType::Pytest);
  return std::unique_ptr<TestScheduler>(new TestScheduler(config.clone(), std::move(sched), std::move(arena)));
}

// Members are initialised in the order of their declaration, so `selector_` has to be declared
// before `arena_`; otherwise it would copy a handle that was already moved from.
TestScheduler::TestScheduler(live::SessionConfig config, std::unique_ptr<scheduler::Scheduler> sched,
                             infra::StableAllocHandle arena)
    : scheduler_(std::move(sched)), config_(std::move(config)), selector_(arena), arena_(std::move(arena)) {
  // Whether `discovery_` is set is what the other methods test to tell a discovery run from a
  // normal one.
  if (config_.discover_deps) discovery_.emplace();
}

// The task must land at the position its id names, since results are looked up with
// `tasks_[index]`. An index taken from `next_index` therefore has to be pushed before another is
// taken.
TaskRef TestScheduler::push_task(TaskRef task) {
  tasks_.push_back(task);
  return task;
}

// ---- planning

EngineResult<scheduler::SchedulePlan> TestScheduler::schedule_tasks(std::span<const TaskRef> tasks, bool mid_run) {
  // Tasks staged while the run goes on (a collection that ends after the
  // workers started, which is the usual case, and retries) go to the workers
  // that are free: planned as if every worker started now, a retry went to
  // worker 0 and waited behind its queue while others idled. Retries go one
  // by one (schedule_in_order); first attempts are split as one plan, each
  // worker a contiguous range of them.
  select::TestRegistry::WorkerStart start_of;
  // Declared outside the block because `tasks` is pointed at it below and is still read by
  // `build_plan` after the block ends.
  std::vector<TaskRef> first;
  if (mid_run) {
    start_of = [this](uint64_t worker) { return scheduler_->busy_for(worker); };
    std::vector<TaskRef> retries;
    for (const TaskRef& t : tasks) (t->task.attempt > 1 ? retries : first).push_back(t);
    if (!retries.empty()) {
      auto last = QUON_TRY(schedule_in_order(retries));
      // With retries alone the result is the plan of the last one, not of them all; everything has
      // been handed out by then.
      if (first.empty()) return last;
    }
    tasks = first;
  }
  // Before the run `start_of` is an empty function, and the planner gets no start times from the
  // scheduler.
  auto plan = QUON_TRY(selector_.registry.build_plan(config_, tasks, true, start_of));
  // Only the regular queue's plan is logged, while `hand_out` below covers every queue and the
  // pool.
  const auto& regular = plan.queues[static_cast<size_t>(QueueId::Regular)];
  scheduler::log_work_plan(regular.plan, regular.tasks, false);
  hand_out(plan);
  return plan;
}

void TestScheduler::hand_out(const scheduler::SchedulePlan& plan) {
  for (const scheduler::QueuePlan& q : plan.queues) {
    for (const scheduler::WorkerPlan& w : q.plan.workers) {
      // A worker may come out of the plan with nothing to do and is not sent an empty batch.
      if (w.size() == 0) continue;
      // A worker's share is a range of its queue's tasks: start 4 and size 3 give the tasks at 4,
      // 5 and 6.
      scheduler_->add_worker_tasks(w.worker, std::span<const TaskRef>(q.tasks).subspan(w.start, w.size()));
    }
  }
  scheduler_->add_pool_tasks(plan.pool);
}

// Tasks staged mid-run (retries) go one by one, each to the worker free
// first among those whose process has not gone past it in collection order,
// so that the test runs after the tests it follows in a plain run and before
// those it precedes; when every worker has gone past it, to the worker free
// first. A worker that is gone comes last.
EngineResult<scheduler::SchedulePlan> TestScheduler::schedule_in_order(std::span<const TaskRef> tasks) {
  scheduler::SchedulePlan last;
  for (const TaskRef& task : tasks) {
    const uint64_t order = task->order();
    auto start_of = [this, order](uint64_t worker) {
      const Duration busy = scheduler_->busy_for(worker);
      const scheduler::WorkerLink* l = scheduler_->link(worker);
      // A worker without a link is treated like one that is gone, which also keeps the null
      // pointer from being read below.
      if (busy >= scheduler::WORKER_GONE_START || l == nullptr) return scheduler::WORKER_GONE_START;
      const std::optional<uint64_t> reached = l->order_reached();
      // Adding half of the largest start ranks workers in two tiers and keeps the order by busy
      // time within each. For a task of order 8, a worker busy for 5 s that has reached 10 starts
      // at 5 s plus the half, so one busy for 30 s that has reached 3 is preferred. A worker that
      // has not reached any order yet counts as not past it.
      return reached && *reached >= order ? busy + scheduler::WORKER_GONE_START / 2 : busy;
    };
    // Plans and hands out a single task per round, so start times are asked for again before the
    // next task is placed.
    last = QUON_TRY(selector_.registry.build_plan(config_, std::span<const TaskRef>(&task, 1), true, start_of));
    hand_out(last);
  }
  return last;
}

EngineResult<void> TestScheduler::plan() {
  if (discovery_) return plan_discovery();
  const std::vector<TaskRef> staged = scheduler_->take_staged_tasks();
  auto plan = QUON_TRY_CTX(schedule_tasks(staged, false), "planning the run");
  planned_test_time_ = plan.queues[static_cast<size_t>(QueueId::Regular)].plan.max_time;
  const auto& sc = config_.scheduler_config;
  // With a planned time of 600 s, a factor of 0.1 and a minimum of 30 s the scheduler is given 60
  // s; with 100 s planned the share is only 10 s and the minimum wins.
  const Duration share = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(secs(planned_test_time_) * sc.retry_time_factor));
  scheduler_->set_retry_max_time(std::max(sc.retry_min_time, share));
  // Called once the planned tasks are handed out. The moment noted after it separates load time
  // from test time in the report.
  scheduler_->finish_init();
  init_done_at_ = scheduler_->clock_now();
  return {};
}

void TestScheduler::schedule_pending() {
  select::TestWorkPlanner planner(selector_.registry);
  // Rebalancing looks at the tasks workers already hold, before the staged ones are added to them.
  scheduler_->check_rebalance(planner);
  if (!scheduler_->staged().empty()) {
    const std::vector<TaskRef> staged = scheduler_->take_staged_tasks();
    QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Scheduling {} pending tests", staged.size());
    if (auto r = schedule_tasks(staged, true); !r)
      QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "Scheduling pending tests failed: {}", r.error());
  }
  // A group that stayed in the queue because no worker was waiting gets another chance at each
  // call, not only when some group finishes.
  if (discovery_) {
    if (auto r = dispatch_discovery(); !r) QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "{}", r.error());
  }
}

// ---- collection

EngineResult<void> TestScheduler::update_tests(const CollectedTestsMsg& collected, live::LangSession& lang) {
  select::TestRegistry& registry = selector_.registry;
  const live::LoadPlan& load_plan = selector_.load_plan;
  // A changed module whose import raised fails every module importing it:
  // the vassal collected every test module, and the tests of those are
  // selected before the collected tests become tasks.
  if (!collected.unimportable.empty() && lang.inner().config.workspace) {
    selector_.reach_import_failures(collected.unimportable, *lang.inner().config.workspace);
  }
  const Duration min_time = config_.scheduler_config.unknown_test_time;
  Duration stored_default = default_test_time_;
  // The stored default was spread over `default_time_basis_` tests, so a larger collection shrinks
  // it to keep the total: 2 s over 100 tests becomes 0.5 s when 400 are collected. A smaller
  // collection leaves it as it is, and the configured time for unknown tests stays the lower
  // bound.
  if (default_time_basis_ > 0 && collected.tests.size() > default_time_basis_) {
    const double share = static_cast<double>(default_time_basis_) / static_cast<double>(collected.tests.size());
    stored_default = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs(stored_default) * share));
  }
  const Duration default_time = std::max(stored_default, min_time);

  // Empties the registry and refills it as tests are matched. What remains in `taken` after the
  // loop is what the baselines knew and the collection did not bring.
  std::map<std::string_view, TestDef*> taken = std::exchange(registry.tests, {});
  std::set<std::string_view> collected_modules;
  std::set<std::string_view> batched_modules;
  std::vector<TestDef*> batch;
  std::string_view batch_module;
  const CollectedTest* prev = nullptr;
  select::TestPathCache paths;

  for (const CollectedTest& ct : collected.tests) {
    std::vector<select::FixtureRef> fixtures;
    for (const std::string& key : ct.info_keys) {
      // A key the registry does not know is passed over without an error.
      if (select::FixtureRef f = registry.find_fixture(key)) fixtures.push_back(f);
    }
    TestDef* def = nullptr;
    if (auto it = taken.find(ct.nodeid); it != taken.end()) {
      def = it->second;
      taken.erase(it);
      def->set_fixtures(std::move(fixtures));
      def->def().queue = ct.queue;
      registry.tests.emplace(def->name, def);
    } else {
      // The next known name estimates a new test when it is a sibling (a
      // test of the same module or class, another parametrisation); one of
      // another module or class says nothing of it.
      Duration time = default_time;
      // Only baseline tests not matched so far are searched. A new "m.py::test_b" followed there
      // by "m.py::test_c" at 3 s takes the 3 s if that is above the default; a shorter sibling
      // never lowers the estimate.
      if (auto next = taken.upper_bound(ct.nodeid);
          next != taken.end() && parent_node(next->first) == parent_node(ct.nodeid)) {
        time = std::max(time, next->second->def().expected_time);
      }
      auto added = registry.add_test(ct.nodeid, time, lang, std::move(fixtures), ct.queue, &paths);
      // A null definition is treated as a failure as well, since the code below dereferences it.
      if (!added || *added == nullptr) {
        // The baseline tests not matched yet stay registered.
        registry.tests.merge(taken);
        if (!added) return std::unexpected(added.error().context("cannot add new collected test"));
        return std::unexpected(live::Error::other(fmt::format("cannot add new collected test: {}", ct.nodeid)));
      }
      def = *added;
      def->def().select.collected = true;
    }
    collected_modules.insert(def->module_path);

    // A discovery run only registers its tests here; `plan_discovery` groups them by module
    // afterwards.
    if (!discovery_) {
      if (!config_.keep_modules) {
        // A redundant test is left out only when the load plan was filtered; without a filter it
        // gets a task like the others.
        if (!(load_plan.filtered && select::is_redundant(def->def()))) {
          const uint64_t index = next_index();
          // The position is set before the task is created, and follows the order of collection.
          def->position = index;
          scheduler_->stage_task(push_task(def->create_task(TaskId{index, std::nullopt}, config_.scheduler_config, 1)));
        }
      } else {
        // A null data pointer marks that no module has been seen yet; the flush it leads to finds
        // an empty batch and does nothing.
        if (batch_module.data() == nullptr || def->module_path != batch_module) {
          // A module that comes back after another one gets a second batch: tests of modules a, a,
          // b, a give batches of 2, 1 and 1, with one warning.
          if (batched_modules.contains(def->module_path) && prev != nullptr) {
            QUON_LOG_WARN(TEST_SCHEDULER_LOG_TARGET, "Test module interleaved: {} after {}", ct.nodeid, prev->nodeid);
          }
          batched_modules.insert(def->module_path);
          flush_module_batch(batch, batch_module);
          batch_module = def->module_path;
        }
        batch.push_back(def);
      }
    }
    prev = &ct;
  }
  // The last module has no successor whose first test would flush it.
  if (config_.keep_modules) flush_module_batch(batch, batch_module);

  // Looked up only for the baseline's tests that were not collected: a
  // recording has none, and most runs a handful.
  std::unordered_set<std::string_view> deselected_ids;
  if (!taken.empty()) deselected_ids.insert(collected.deselected.begin(), collected.deselected.end());
  uint64_t deleted = 0, redundant = 0, deselected = 0;
  // Sorts the leftovers into deselected, deleted and redundant. Deselected and redundant tests
  // return to the registry, deleted ones do not and so drop out of the run's totals.
  for (const auto& [name, def] : taken) {
    jobs::SelectResult& sel = def->def().select;
    const std::string module(def->module_path);
    // Has to be the first test: a deselected test may well live in a loaded file, where the next
    // branch would count it as deleted.
    if (deselected_ids.contains(name) || !sel.collected || selector_.test_scope.paths.contains(module)) {
      ++deselected;
      sel.collected = false;
      registry.tests.emplace(name, def);
    } else if (load_plan.files.contains(module)) {
      QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Test deleted: {}", name);
      ++deleted;
    } else if (collected_modules.contains(def->module_path)) {
      QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET,
                     "Test deleted but module was not modified, suspected unstable test name: {}", name);
      ++deleted;
    } else {
      if (!load_plan.filtered)
        QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "Test not collected but load filter not applied: {}", name);
      if (select::is_selected(def->def()))
        QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "Test selected but not collected: {}", name);
      ++redundant;
      registry.tests.emplace(name, def);
    }
  }
  if (deleted + redundant + deselected > 0) {
    QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Baseline tests not collected: {} deleted, {} redundant, {} deselected",
                  deleted, redundant, deselected);
  }

  jobs::JobReport& report = scheduler_->report();
  if (config_.skip_redundant) {
    // Has to follow the loop above, because it reads the registry with the uncollected redundant
    // tests put back.
    auto rp = QUON_TRY_CTX(calc_redundant_plan(), "planning the redundant tests");
    redundant_ = rp;
    report.redundant.n_expected = rp.count;
  }
  // Counts tests rather than tasks: redundant tests returned to the registry are included,
  // deselected ones are not, as their flag was cleared above.
  report.n_total = static_cast<uint64_t>(std::count_if(registry.tests.begin(), registry.tests.end(),
                                                       [](const auto& e) { return e.second->def().select.collected; }));
  return {};
}

void TestScheduler::flush_module_batch(std::vector<TestDef*>& batch, std::string_view module) {
  // Leaves the caller's batch empty for the next module, also when this one is dropped below.
  std::vector<TestDef*> tests = std::exchange(batch, {});
  if (tests.empty()) return;
  // A batch is dropped only as a whole: a single test that is not redundant brings all tests of
  // its module along.
  if (config_.skip_redundant &&
      std::all_of(tests.begin(), tests.end(), [](const TestDef* t) { return select::is_redundant(t->def()); })) {
    return;
  }
  const std::string name = select::module_name_of_path(module);
  // Read here because the next statement moves the vector away.
  const size_t count = tests.size();
  const TestTaskDef* group = selector_.registry.add_group(TestTaskDef::Kind::ModuleBatch, name, std::move(tests));
  TaskRef task = group_task(*group, WorkerTaskKind::Group, next_index(), 3);
  // All tests of a batch share the batch's position, so they have one place in the collection
  // order.
  for (TestDef* t : group->group.tests) t->position = task->index();
  // The job report counts the batch's tests, not the batch.
  for (const TestDef* t : group->group.tests) task->child_defs.push_back(t->task_def);
  scheduler_->stage_task(push_task(std::move(task)));
  QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Created module batch {} with {} tests", name, count);
}

void TestScheduler::simulate_selection() {
  const auto& tests = selector_.registry.tests;
  auto sim = selector_.registry.simulate(config_);
  if (!sim) {
    // The run goes on with the scheduler's own time per test; the selection
    // report that the simulation feeds is not printed.
    QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "Cannot simulate the test plan: {}", sim.error());
    return;
  }
  // Guards the division. The number of tests is stored along with the time, as `update_tests`
  // needs it to rescale the default for a larger collection.
  if (!tests.empty()) {
    const double per_test = std::chrono::duration<double>(sim->all.max_time).count() *
                            static_cast<double>(config_.parallel_config.total_nodes) /
                            static_cast<double>(tests.size());
    set_default_test_time(std::chrono::duration_cast<jobs::Duration>(std::chrono::duration<double>(per_test)),
                          tests.size());
  }
  select::log_report(selector_, config_, sim->selected, sim->all);
  // Why each test runs: the chain from the test down to what changed, one
  // per selecting baseline (bench/suites/why_selected.py sums them up). Only
  // on a console at debug level: the telemetry takes debug records on every
  // run, and this one grows with each selected test's chain.
  if (config_.tracer_config.console_level <= log::DEBUG && log::enabled(log::DEBUG)) {
    QUON_LOG_DEBUG(TEST_SCHEDULER_LOG_TARGET, "Selection trace:{}", select::selection_trace(selector_));
  }
}

EngineResult<RedundantPlan> TestScheduler::calc_redundant_plan() const {
  std::vector<TaskRef> tasks;
  uint64_t position = 0;
  for (const auto& [name, def] : selector_.registry.tests) {
    const jobs::SelectResult& s = def->def().select;
    // Takes collected tests that at least one of their baselines did not select: 1 of 3 qualifies,
    // 3 of 3 does not, and a test without baselines is left out.
    if (s.baseline_count > 0 && s.selected_count < s.baseline_count && s.collected) {
      // These tasks serve the estimate only. They never enter `tasks_`, so their ids need not
      // match positions there.
      tasks.push_back(def->create_task(TaskId{position, std::nullopt}, config_.scheduler_config, 1));
    }
    ++position;
  }
  if (tasks.empty()) return RedundantPlan{};
  auto plan = QUON_TRY(selector_.registry.build_plan(config_, tasks, false));
  RedundantPlan out{Duration{}, tasks.size()};
  // Adds up the end times of all workers, which is worker time and not the length of the run: two
  // workers ending at 10 s and 8 s give 18 s.
  for (const scheduler::QueuePlan& q : plan.queues) {
    for (const scheduler::WorkerPlan& w : q.plan.workers) out.time += w.end_time;
  }
  return out;
}

// ---- results and retries

bool TestScheduler::handle_task_finished(const scheduler::TaskFinishedMsg& msg) {
  const TaskId& id = msg.task_id;
  // A test inside a group is looked up through its parent: both {2, 7} and the task 7 itself lead
  // to `tasks_[7]`.
  const uint64_t index = id.parent.value_or(id.index);
  if (index >= tasks_.size()) {
    QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "Finished task #{} is not a task of this run, ignoring", id);
    return false;
  }
  const TaskRef& task = tasks_[index];
  const TestTaskDef* def = selector_.registry.find_task_def(task->def.get());
  if (def == nullptr) {
    QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "Finished task #{} has no test definition, ignoring", id);
    return false;
  }
  const TestDef* test = nullptr;
  // A test inside a batch stays at attempt 0, so when it fails its next run, a task of its own,
  // carries attempt 1.
  uint8_t attempt = 0;
  if (id.parent) {
    if (def->kind != TestTaskDef::Kind::ModuleBatch) return false;  // a discovery run's test
    if (id.index >= def->group.tests.size()) {
      QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "Finished task #{} is beyond its batch of {} tests, ignoring", id,
                     def->group.tests.size());
      return false;
    }
    test = def->group.tests[id.index];
    // A batch is counted through its tests. A discovery group is counted through its own span
    // instead, as its tests have already returned above.
    cpu_nanos_ += msg.span.cpu + msg.span.kcpu;
  } else {
    // A batch's own span holds its tests' CPU time, already counted.
    if (task->task.kind != WorkerTaskKind::Group) cpu_nanos_ += msg.span.cpu + msg.span.kcpu;
    if (def->kind != TestTaskDef::Kind::Test) return false;  // a batch's or a discovery group's own report
    test = def->test;
    attempt = task->task.attempt;
  }
  // A result byte that names no known result becomes NOT_SET, which is not a failure.
  const SpanResult result = tracer::span_result_from_u8(msg.span.result).value_or(SpanResult::NOT_SET);
  // Capped before the cast, as a larger unsigned value would turn into a negative duration.
  const Duration elapsed{static_cast<int64_t>(std::min<uint64_t>(msg.span.elapsed, INT64_MAX))};
  return handle_finished_test(*test, attempt, result, elapsed);
}

bool TestScheduler::handle_finished_test(const TestDef& test, uint8_t attempt, SpanResult result, Duration elapsed) {
  if (!is_failure(result)) return false;
  bool retried = false;
  const auto& sc = config_.scheduler_config;
  if (attempt < sc.retry_attempt_limit) {
    // The attempt that just failed may have run longer than was known for the test, so the larger
    // time decides.
    const Duration expected = std::max(test.def().max_expected_time(), elapsed);
    if (expected > sc.retry_max_time) {
      QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Not rescheduling test {}, too long: {:.1f}s > {:.1f}s", test.name,
                    secs(expected), secs(sc.retry_max_time));
    } else {
      const uint64_t failures = scheduler_->report().failed_total();
      // The budget is rounded down and may be used up exactly: 250 tests with a factor of 0.05
      // give 12, so 12 failures still allow a retry and 13 do not.
      const auto budget = static_cast<uint64_t>(
          std::floor(static_cast<double>(selector_.registry.tests.size()) * sc.retry_budget_factor));
      if (failures <= budget) {
        const uint8_t next = static_cast<uint8_t>(attempt + 1);
        // The retry is a new task with its own id. The earlier one stays in `tasks_`, so the ids
        // handed out before keep their meaning.
        TaskRef retry = push_task(test.create_task(TaskId{next_index(), std::nullopt}, sc, next));
        // Only staged here; `schedule_pending` picks the worker and hands it out.
        scheduler_->stage_task(retry);
        ++retries_;
        retried = true;
        QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Rescheduling test {}, id=#{} attempt={}", test.name, retry->task.id,
                      next);
      } else {
        QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Not rescheduling test {}, too many failures: {} > {}", test.name,
                      failures, budget);
      }
    }
  }
  // Independent of the retry decision: each failed attempt of a redundant test is logged, and the
  // return value is unaffected.
  if (select::is_redundant(test.def())) {
    std::string baselines;
    for (const auto& [job, hit] : *test.baseline_hits.borrow()) {
      if (!baselines.empty()) baselines += ", ";
      baselines += fmt::format("hits={} bad={}: {} branch={} commit={}", hit.hits, hit.failed, job->pretty_id,
                               job->branch, job->git_hash);
    }
    QUON_LOG_ERROR(TEST_SCHEDULER_LOG_TARGET, "TEST *MISS*: {} failed, but was unmodified from baselines {}", test.name,
                   baselines);
  }
  return retried;
}

// ---- discovery

EngineResult<void> TestScheduler::plan_discovery() {
  select::TestRegistry& registry = selector_.registry;
  // Keyed by path, so groups are queued in path order, and the tests within one follow the
  // registry's name order.
  std::map<std::string_view, std::vector<TestDef*>> modules;
  for (const auto& [name, def] : registry.tests) modules[def->module_path].push_back(def);
  for (auto& [path, tests] : modules) {
    const TestTaskDef* group = registry.add_group(TestTaskDef::Kind::DiscoveryGroup, path, std::move(tests));
    TaskRef task = push_task(group_task(*group, WorkerTaskKind::Discovery, next_index(), 1));
    scheduler_->stage_task(task);
    discovery_->queue.push_back(std::move(task));
  }
  QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Discovery mode: {} modules, {} total tests", modules.size(),
                registry.tests.size());
  // Staging counts the groups in the job report; the discovery queue alone
  // hands them out, so that no group is planned as well.
  (void)scheduler_->take_staged_tasks();
  // The numbers are copied first, so tasks are not handed out while `links()` is being iterated.
  std::vector<scheduler::ChildNum> workers;
  for (const auto& entry : scheduler_->links()) workers.push_back(entry.first);
  for (scheduler::ChildNum w : workers) {
    // The first round gives at most one group to each worker, whatever its state; with more
    // workers than groups the rest get nothing.
    if (discovery_->queue.empty()) break;
    TaskRef task = discovery_->queue.front();
    discovery_->queue.pop_front();
    if (auto r = send_discovery_task(task, w); !r) {
      // Returned to the front, so a failed send neither loses the group nor changes the order.
      discovery_->queue.push_front(std::move(task));
      return std::unexpected(r.error().context("failed to send discovery task"));
    }
  }
  scheduler_->finish_init();
  init_done_at_ = scheduler_->clock_now();
  return {};
}

EngineResult<void> TestScheduler::send_discovery_task(const TaskRef& task, scheduler::ChildNum worker) {
  // Refused before anything is handed over, which lets the callers put the group back into the
  // queue.
  if (scheduler_->link(worker) == nullptr) {
    return std::unexpected(live::Error::other(fmt::format("no worker #{}", worker)));
  }
  QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "Sending discovery batch {} ({} tests) to worker #{}", task->task.name,
                task->task.children.size(), worker);
  scheduler_->add_worker_tasks(worker, std::span<const TaskRef>(&task, 1));
  return {};
}

std::optional<scheduler::ChildNum> TestScheduler::waiting_worker() const {
  for (const auto& [num, link] : scheduler_->links()) {
    // Both conditions are needed: a worker that still reads as Idle but holds unfinished tasks
    // must not be given another group.
    if (link->state == scheduler::WorkerState::Idle && link->unfinished_total() == 0) return num;
  }
  return std::nullopt;
}

EngineResult<void> TestScheduler::dispatch_discovery() {
  while (!discovery_->queue.empty()) {
    // Asked again for each group, so that a worker given one in the previous round is judged by
    // its new load.
    const std::optional<scheduler::ChildNum> worker = waiting_worker();
    if (!worker) break;  // the task stays first in the queue
    TaskRef task = discovery_->queue.front();
    discovery_->queue.pop_front();
    if (auto r = send_discovery_task(task, *worker); !r) {
      discovery_->queue.push_front(std::move(task));
      return std::unexpected(r.error().context("failed to send discovery task"));
    }
  }
  return {};
}

EngineResult<void> TestScheduler::handle_discovery_finished(const DiscoveryGroupResult& result) {
  if (!discovery_) return std::unexpected(live::Error::other("discovery result outside a discovery run"));
  // Stored before the next groups go out, so an error from the dispatch does not lose this result.
  discovery_->results.push_back(result);
  return dispatch_discovery();
}

// ---- report

std::string TestScheduler::format_report(uint64_t files_loaded) const {
  uint64_t batches = 0, stolen = 0, reconnects = 0;
  for (const auto& [num, link] : scheduler_->links()) {
    batches += link->batch_no;
    stolen += link->stolen.size();
    reconnects += link->reconnects;
  }
  // Each of these lines appears only when its count is above zero. They begin with a line break
  // because they are inserted straight after the number of files loaded.
  std::string extra;
  if (retries_ > 0) extra += fmt::format("\n  retries              {}", retries_);
  if (stolen > 0) extra += fmt::format("\n  stolen tasks         {}", stolen);
  if (reconnects > 0) extra += fmt::format("\n  reconnects           {}", reconnects);

  const Duration planned_load = selector_.load_plan.planned_eta.time;
  Duration actual_load{}, actual_test{};
  // If the start-up never finished, both actual times stay at zero.
  if (init_done_at_) {
    actual_load = std::chrono::duration_cast<Duration>(*init_done_at_ - scheduler_->start_instant());
    // Measured up to the moment of the call, so a report made later shows a longer test time.
    actual_test = std::chrono::duration_cast<Duration>(scheduler_->clock_now() - *init_done_at_);
  }
  // The counter holds nanoseconds: 2,500,000,000 is printed as 2.5 s.
  const double cpu = static_cast<double>(cpu_nanos_) / 1e9;
  return fmt::format(
      "\n======================= scheduler report ========================\n"
      "  workers              {}  ({} batches)\n"
      "  files loaded         {}{}\n"
      "\n"
      "                       planned    actual\n"
      "  cpu (all workers)              {:>6.1f}s\n"
      "  load time            {:>6.1f}s    {:>6.1f}s\n"
      "  test time            {:>6.1f}s    {:>6.1f}s\n"
      "  total                {:>6.1f}s    {:>6.1f}s\n"
      "================================================================",
      scheduler_->links().size(), batches, files_loaded, extra, cpu, secs(planned_load), secs(actual_load),
      secs(planned_test_time_), secs(actual_test), secs(planned_load + planned_test_time_),
      secs(actual_load + actual_test));
}

void TestScheduler::log_report(uint64_t files_loaded) const {
  QUON_LOG_INFO(TEST_SCHEDULER_LOG_TARGET, "{}", format_report(files_loaded));
}

}  // namespace quon::run
