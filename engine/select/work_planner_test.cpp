/*
 * Checks the planner on hand-computed plans, on refused or failing input, and against an
 * exhaustive search on random task sets. Most tests build a Fixture, add tasks to its registry
 * through task, and let plan run plan_checked on fresh entries; entries then reduces the plan to
 * values that compare with ==. The tests of errors and of try_assign call the planner directly,
 * since plan expects success. Log output is captured where a failure shows only there.
 */
#include "select/work_planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::select {
namespace {

using namespace std::chrono_literals;
using jobs::TaskRef;

using scheduler::WorkPlan;

// Registry, tasks and config for one test. Tasks are planned in the order in which task was
// called, and the running index in each name keeps the names distinct.
struct Fixture {
  TestRegistry reg{infra::StableAlloc::create()};
  std::vector<TaskRef> tasks;
  jobs::SchedulerConfig config;

  TaskRef task(Duration elapsed, std::vector<FixtureRef> fixtures = {}, std::string_view module = "t.py",
               std::string_view cls = "") {
    std::string name = cls.empty() ? fmt::format("{}::t{}", module, tasks.size())
                                   : fmt::format("{}::{}::t{}", module, cls, tasks.size());
    TestDef* d =
        reg.insert_test(name, elapsed, module, module_name_of_path(module), std::move(fixtures), QueueId::Regular);
    tasks.push_back(d->create_task({tasks.size(), std::nullopt}, config, 1));
    return tasks.back();
  }
  WorkPlan plan(std::vector<Duration> starts, bool commit = true) {
    WorkPlan p;
    // The worker id is the position in starts, so it still tells which entry is which after the
    // planner has sorted them.
    for (size_t i = 0; i < starts.size(); ++i) p.add_worker(i, starts[i]);
    auto r = TestWorkPlanner(reg).plan_checked(p, tasks, config, commit);
    EXPECT_OK(r);
    return p;
  }
};

struct Entry {
  uint64_t worker;
  uint64_t start;
  uint64_t end;
  Duration finish;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const WorkPlan& p) {
  std::vector<Entry> out;
  for (const auto& w : p.workers) out.push_back({w.worker, w.start, w.end, w.end_time});
  return out;
}

TEST(TestWorkPlanner, EdgeCases) {
  struct Case {
    std::string what;
    std::vector<Duration> task_times;
    std::vector<Duration> starts;
    std::vector<Entry> expected;
    Duration max_time;
    uint64_t n_assigned;
  };
  // Finish times can be compared exactly although the deadline is only approximated: the
  // resolution is at most a thousandth of the starting bound, 50 ms in the largest case (30 s
  // start plus 20 s of tasks), while the sums of tasks differ by whole seconds.
  const std::vector<Case> cases = {
      {"one entry takes everything", {1s, 2s, 3s}, {5s}, {{0, 0, 3, 11s}}, 11s, 1},
      {"two entries split four equal tasks", {10s, 10s, 10s, 10s}, {0s, 0s}, {{0, 0, 2, 20s}, {1, 2, 4, 20s}}, 20s, 2},
      {"a late entry stays empty", {10s, 10s}, {0s, 30s}, {{0, 0, 2, 20s}, {1, 2, 2, 0s}}, 20s, 1},
      {"tasks keep their order", {1s, 9s, 1s}, {0s, 0s}, {{0, 0, 2, 10s}, {1, 2, 3, 1s}}, 10s, 2},
      {"entries are sorted by start time", {4s, 4s}, {3s, 0s}, {{1, 0, 1, 4s}, {0, 1, 2, 7s}}, 7s, 2},
      {"no task", {}, {2s, 0s}, {{1, 0, 0, 0s}, {0, 0, 0, 0s}}, 0s, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    for (Duration t : c.task_times) f.task(t);
    WorkPlan p = f.plan(c.starts);
    EXPECT_EQ(entries(p), c.expected);
    EXPECT_EQ(p.max_time, c.max_time);
    EXPECT_EQ(p.n_assigned, c.n_assigned);
    Duration total{};
    for (const Entry& e : c.expected) total += e.finish;
    EXPECT_EQ(p.total_time, total);
  }
}

// No task moves the clock, so the finish time is the 2 s start and not zero, and the entry still
// counts as assigned.
TEST(TestWorkPlanner, EmptyPlanClosesTheFirstEntryAtItsStart) {
  Fixture f;
  WorkPlan p = f.plan({2s});
  EXPECT_EQ(entries(p), (std::vector<Entry>{{0, 0, 0, 2s}}));
  EXPECT_EQ(p.n_assigned, 1u);
}

TEST(TestWorkPlanner, OneEntryCountsFixturesOnce) {
  Fixture f;
  FixtureRef mod = f.reg.add_fixture("mod", {2s, FixtureScope::Module});
  FixtureRef fn = f.reg.add_fixture("fn", {1s, FixtureScope::Function});
  f.task(1s, {mod, fn}, "a.py");
  f.task(1s, {mod, fn}, "a.py");
  f.task(1s, {mod}, "b.py");
  WorkPlan p = f.plan({1s});
  // The second task finds the module fixture set up and pays only for itself and fn; the third is
  // in another module and pays for mod again. From the 1 s start that gives 1 + 4 + 2 + 3 = 10 s.
  EXPECT_EQ(p.max_time, 1s + (1s + 2s + 1s) + (1s + 1s) + (1s + 2s));
  EXPECT_EQ(f.tasks[0]->planned_time, 4s);
  EXPECT_EQ(f.tasks[1]->planned_time, 2s);
  EXPECT_EQ(f.tasks[2]->planned_time, 3s);
}

TEST(TestWorkPlanner, SimulationLeavesTasksAndSchedulingStoresPlannedTimes) {
  Fixture f;
  FixtureRef ses = f.reg.add_fixture("ses", {5s, FixtureScope::Session});
  for (int i = 0; i < 4; ++i) f.task(1s, {ses});
  for (auto& t : f.tasks) t->planned_time = 42s;
  f.plan({0s, 0s}, false);
  for (auto& t : f.tasks) EXPECT_EQ(t->planned_time, 42s);
  WorkPlan p = f.plan({0s, 0s}, true);
  // The session fixture is paid once on each entry, so two tasks cost 6 + 1 = 7 s. A 3:1 split
  // would end at 8 s, and one entry alone at 9 s.
  EXPECT_EQ(entries(p), (std::vector<Entry>{{0, 0, 2, 7s}, {1, 2, 4, 7s}}));
  std::vector<Duration> planned;
  for (auto& t : f.tasks) planned.push_back(t->planned_time);
  EXPECT_EQ(planned, (std::vector<Duration>{6s, 1s, 6s, 1s}));
}

TEST(TestWorkPlanner, RefusesPlansItCannotMake) {
  Fixture f;
  f.task(1s);
  WorkPlan none;
  auto r = TestWorkPlanner(f.reg).plan_checked(none, f.tasks, f.config, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot split work over a plan without workers");

  // This definition never enters the registry. It comes after a known task to show that a late
  // lookup failure still leaves the plan and the earlier task's planned time unchanged, even with
  // commit set.
  auto foreign = std::make_shared<jobs::Task>();
  foreign->def = std::make_shared<jobs::TaskDef>();
  foreign->def->name = "x.py::unknown";
  f.tasks.push_back(foreign);
  WorkPlan one;
  one.add_worker(0, 0s);
  r = TestWorkPlanner(f.reg).plan_checked(one, f.tasks, f.config, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "task x.py::unknown has no test definition");
  EXPECT_EQ(entries(one), (std::vector<Entry>{{0, 0, 0, 0s}}));
  EXPECT_EQ(f.tasks[0]->planned_time, 0s);

  // Through the scheduler's interface the error is logged.
  log::Capture cap(log::ERROR);
  TestWorkPlanner(f.reg).plan(none, f.tasks, f.config, true);
  EXPECT_TRUE(cap.contains("Cannot plan work: cannot split work over a plan without workers"));
}

TEST(TestWorkPlanner, TryAssignFailsWhenATaskFitsNowhere) {
  Fixture f;
  FixtureRef fx = f.reg.add_fixture("fx", {2s, FixtureScope::Function});
  f.task(3s, {fx});
  WorkPlan p;
  p.add_worker(0, 0s);
  p.add_worker(1, 0s);
  std::vector<const TestTaskDef*> defs{f.reg.find_task_def(f.tasks[0]->def.get())};
  // The task needs 3 s plus 2 s for its fixture on either entry, so 4 s fails on both. A deadline
  // of exactly 5 s is met, as the comparison includes equality.
  EXPECT_FALSE(TestWorkPlanner::try_assign(p, f.tasks, defs, 4s, false));
  EXPECT_TRUE(TestWorkPlanner::try_assign(p, f.tasks, defs, 5s, false));
}

TEST(TestWorkPlanner, FailedFinalAssignmentLogsThePlanAndTheTasks) {
  // A definition whose recorded fixture time is below what its fixtures
  // cost: the search's upper bound is then no longer always met.
  Fixture f;
  FixtureRef fx = f.reg.add_fixture("fx", {2s, FixtureScope::Function});
  FixtureRef fy = f.reg.add_fixture("fy", {500ms, FixtureScope::Function});
  f.task(1s, {fx, fy});
  f.tasks[0]->def->time_margin = 0s;
  // Taken before b is inserted, while the registry holds a single test.
  TestDef* a = f.reg.tests.begin()->second;
  TestDef* b = f.reg.insert_test("m.py::b", 1s, "m.py", "m", {}, QueueId::Regular);
  TestTaskDef* batch = f.reg.add_group(TestTaskDef::Kind::ModuleBatch, "m", {a, b});
  f.tasks.push_back(std::make_shared<jobs::Task>());
  f.tasks.back()->def = batch->task_def();
  log::Capture cap(log::INFO);
  // The first task really costs 1 + 2 + 0.5 = 3.5 s, but the bound is 1 + 2 = 3 s, so no probe
  // fits. Each failure halves the gap between 2 s and 3 s, and after nine it is about 1.95 ms,
  // below the 3 ms resolution. The last fill then fails on the first task.
  WorkPlan p = f.plan({0s});
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{
                "Split n=2 assigned to 0/1 workers max=0.000s took 0ns",
                "task t.py::t0: expected=1s,0ns fixture_times=2s, 500ms",
                "task m: expected=2s,0ns fixture_times=2 tests",
                "Failed to split work. max_start_time=0.0 total_max=3.0 longest_task=2.0 resolution=0.003 iters=9",
            }));
  EXPECT_EQ(p.workers[0].end, 0u);  // what the failed fill left
}

TEST(TestWorkPlanner, TinyUpperBoundHitsTheProbeLimitAndStillPlans) {
  // Sub-microsecond tasks make the resolution zero; the bounds can then stop
  // one nanosecond apart.
  Fixture f;
  f.task(Duration(300));
  f.task(Duration(301));
  f.task(Duration(299));
  log::Capture cap(log::ERROR);
  // The bounds start at 301 and 900, so the first probe is 600 and fits as 300 | 301 + 299.
  // Everything lower fails, lower climbs to 599, and the search repeats that probe until the
  // limit.
  WorkPlan p = f.plan({Duration(0), Duration(0)});
  EXPECT_TRUE(cap.contains("Splitting took too many iterations"));
  EXPECT_TRUE(p.split_is_valid(2, 3));
  EXPECT_EQ(p.max_time, Duration(600));
}

// The smallest latest finish time over every split of the tasks into
// consecutive runs over the entries (in start-time order), each run planned
// on a fresh worker.
Duration optimum(const TestRegistry& reg, const std::vector<TaskRef>& tasks, std::vector<Duration> starts) {
  std::stable_sort(starts.begin(), starts.end());
  std::vector<const TestTaskDef*> defs;
  for (const auto& t : tasks) defs.push_back(reg.find_task_def(t->def.get()));
  const size_t n = tasks.size();
  Duration best = Duration::max();
  std::vector<size_t> cut(starts.size() + 1, 0);
  cut.back() = n;
  // Enumerate non-decreasing cut points cut[1..k-1].
  auto rec = [&](auto&& self, size_t e) -> void {
    if (e == starts.size()) {
      Duration worst{};
      for (size_t w = 0; w < starts.size(); ++w) {
        // An empty run has no finish time; counting its start would make a late entry that is left
        // unused look costly.
        if (cut[w] == cut[w + 1]) continue;
        PlannerState st;
        Duration end = starts[w];
        for (size_t i = cut[w]; i < cut[w + 1]; ++i) end += defs[i]->plan_time(st);
        worst = std::max(worst, end);
      }
      best = std::min(best, worst);
      return;
    }
    // Starting at the previous cut allows empty runs and keeps the order. Two tasks on two entries
    // give the cuts 0, 1 and 2; the outer cuts stay fixed at 0 and n.
    for (size_t c = cut[e - 1]; c <= n; ++c) {
      cut[e] = c;
      self(self, e + 1);
    }
  };
  rec(rec, 1);
  return best;
}

TEST(TestWorkPlanner, RandomTaskSetsAgainstExhaustiveSearch) {
  // The seed is fixed and the generator runs on through the rounds, so a round's data depends on
  // the draws of those before it.
  std::mt19937 rng(26);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    const bool coarse = round % 3 == 0;  // large times: the resolution caps at min_resolution
    const int64_t unit = coarse ? 1'000'000'000 : 1'000'000;
    std::vector<FixtureRef> fx = {
        f.reg.add_fixture("c", {Duration(unit * (1 + rng() % 5)), FixtureScope::Class}),
        f.reg.add_fixture("m", {Duration(unit * (1 + rng() % 5)), FixtureScope::Module}),
        f.reg.add_fixture("p", {Duration(unit * (1 + rng() % 5)), FixtureScope::Package}),
        f.reg.add_fixture("s", {Duration(unit * (1 + rng() % 5)), FixtureScope::Session}),
        f.reg.add_fixture("f", {Duration(unit * (rng() % 3)), FixtureScope::Function}),
    };
    // At most seven tasks and three entries keep the exhaustive search small, with no more than 36
    // splits.
    const size_t n = rng() % 8;
    for (size_t i = 0; i < n; ++i) {
      std::vector<FixtureRef> used;
      for (FixtureRef x : fx) {
        if (rng() % 2) used.push_back(x);
      }
      static const char* modules[] = {"a/test_1.py", "a/test_2.py", "b/test_3.py"};
      static const char* classes[] = {"", "TestX", "TestY"};
      f.task(Duration(unit * (rng() % 10) + static_cast<int64_t>(rng() % 1000)), used, modules[rng() % 3],
             classes[rng() % 3]);
    }
    std::vector<Duration> starts;
    const size_t k = 1 + rng() % 3;
    for (size_t w = 0; w < k; ++w) starts.push_back(Duration(unit * (rng() % 4)));

    WorkPlan p = f.plan(starts, true);
    // Every task is assigned exactly once, in order.
    ASSERT_TRUE(p.split_is_valid(k, n));
    ASSERT_EQ(p.workers.back().end, n);
    // Each entry finishes at its start plus the planned times of its tasks,
    // and no entry finishes after the plan's latest finish time.
    Duration upper = *std::max_element(starts.begin(), starts.end());
    Duration total_max = upper;
    for (const auto& t : f.tasks) total_max += t->def->max_expected_time();
    // Repeats the planner's own formula, so the two have to change together.
    const Duration resolution = std::min(total_max / 1000, f.config.min_resolution);
    for (const auto& w : p.workers) {
      // An unused entry may finish at zero, before its own start.
      if (w.size() == 0) continue;
      Duration end = w.start_time;
      for (uint64_t i = w.start; i < w.end; ++i) end += f.tasks[i]->planned_time;
      EXPECT_EQ(w.end_time, end);
      EXPECT_LE(w.end_time, p.max_time);
    }
    // Within one resolution step of the best split.
    const Duration best = optimum(f.reg, f.tasks, starts);
    // Without tasks the two sides differ by design: the planner closes the first entry at its
    // start time, while optimum skips empty runs and returns zero.
    if (n > 0) {
      EXPECT_GE(p.max_time, best);
      EXPECT_LE(p.max_time, best + resolution) << "best=" << best.count() << " got=" << p.max_time.count();
    }
  }
}

}  // namespace
}  // namespace quon::select
