#include "select/test_registry.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"
#include "scheduler/status_output.hpp"

namespace quon::select {
namespace {

using namespace std::chrono_literals;
using jobs::TaskRef;

// A project in a temporary directory with a few test files, a live session
// whose workspace is that project, and a language session over it.
struct ProjectFixture {
  env::testing::TempDir tmp;
  live::testing::LiveFixture live;
  std::unique_ptr<live::testing::FakeLang> lang;
  TestRegistry registry{live.arena};

  ProjectFixture() {
    env::testing::write_file(tmp / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
    log::Capture quiet(log::CRITICAL);
    auto ws = env::Workspace::create(tmp.path());
    EXPECT_OK(ws);
    live.session->config.workspace = std::move(*ws);
    lang = std::make_unique<live::testing::FakeLang>(*live.session);
  }

  // A test file on disk, registered as a source module of the session.
  void source_module(std::string_view rel_path) {
    env::testing::write_file(tmp / std::string(rel_path), "def test_x(): pass\n");
    auto m = live::FileModule::create(*live.session, live::SourceFile::from_text("/w/x.py", "def test_x(): pass\n"),
                                      live.record(module_name_of_path(rel_path), rel_path), live.builtins);
    ASSERT_OK(m);
    live.session->add_module(live::ModuleRef::file(*m));
    ASSERT_OK(live.session->add_by_path(live::ModuleRef::file(*m)));
  }

  TestDef* add(std::string_view name, Duration elapsed = 1s, std::vector<FixtureRef> fixtures = {},
               QueueId queue = QueueId::Regular) {
    auto r = registry.add_test(name, elapsed, *lang, std::move(fixtures), queue);
    EXPECT_OK(r);
    return r ? *r : nullptr;
  }
};

TEST(TestRegistryNames, ClassNameAndPackage) {
  struct Case {
    std::string_view test;
    std::string_view class_name;
  };
  for (const Case& c : std::vector<Case>{
           {"tests/test_a.py::TestX::test_y", "TestX"},
           {"tests/test_a.py::test_y", ""},
           {"tests/test_a.py::TestX::test_y[1]", "TestX"},
           {"tests/test_a.py::TestX::TestY::test_y", "TestX::TestY"},
           {"tests/test_a.py", ""},
       }) {
    EXPECT_EQ(test_class_name(c.test), c.class_name) << c.test;
  }

  struct Pkg {
    std::string_view rel_path;
    std::string_view dotted;
    std::string_view package;
  };
  for (const Pkg& c : std::vector<Pkg>{
           {"pkg/sub/test_m.py", "pkg.sub.test_m", "pkg.sub"},
           {"pkg/__init__.py", "pkg", "pkg"},
           {"pkg/sub/__init__.py", "pkg.sub", "pkg.sub"},
           {"test_m.py", "test_m", "test_m"},
       }) {
    EXPECT_EQ(module_name_of_path(c.rel_path), c.dotted) << c.rel_path;
    EXPECT_EQ(module_package(c.dotted, c.rel_path), c.package) << c.rel_path;
  }
}

TEST(TestRegistryAdd, RegistersDefinitionWithItsModuleAndTaskDefinition) {
  ProjectFixture f;
  f.source_module("pkg/tests/test_a.py");
  FixtureRef db = f.registry.add_fixture("db", {2s, FixtureScope::Module});
  FixtureRef tmp = f.registry.add_fixture("tmp", {250ms, FixtureScope::Function});
  EXPECT_EQ(f.registry.add_fixture("db", {9s, FixtureScope::Session}), db);  // the first one stays
  EXPECT_EQ(f.registry.find_fixture("tmp"), tmp);
  EXPECT_EQ(f.registry.find_fixture("nope"), nullptr);

  TestDef* d = f.add("pkg/tests/test_a.py::TestX::test_y[1]", 3s, {db, tmp}, QueueId::MainOnly);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->class_name, "TestX");
  EXPECT_EQ(d->module_path, "pkg/tests/test_a.py");
  EXPECT_EQ(d->package, "pkg.tests");
  EXPECT_EQ(d->def().name, "pkg/tests/test_a.py::TestX::test_y[1]");
  EXPECT_EQ(d->def().expected_time, 3s);
  EXPECT_EQ(d->def().time_margin, 2250ms);
  EXPECT_EQ(d->def().max_expected_time(), 5250ms);
  EXPECT_EQ(d->def().queue, QueueId::MainOnly);
  EXPECT_EQ(d->def().select, jobs::SelectResult{});
  EXPECT_EQ(f.registry.tests.at("pkg/tests/test_a.py::TestX::test_y[1]"), d);
  const TestTaskDef* td = f.registry.find_task_def(d->task_def.get());
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(td->kind, TestTaskDef::Kind::Test);
  EXPECT_EQ(td->test, d);

  // A second registration of the name replaces the map entry; the first
  // definition and its task definition stay usable.
  TestDef* again = f.add("pkg/tests/test_a.py::TestX::test_y[1]", 1s);
  EXPECT_NE(again, d);
  EXPECT_EQ(f.registry.tests.size(), 1u);
  EXPECT_EQ(f.registry.find_task_def(d->task_def.get())->test, d);
  auto sel = f.registry.find_test("pkg/tests/test_a.py::TestX::test_y[1]");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->def, again->task_def.get());
  EXPECT_FALSE(f.registry.find_test("pkg/tests/test_a.py::test_other"));
}

// Tests the registry refuses or skips, and tests of files the analysis cannot
// load as a Python module, registered untraced under their file's path.
TEST(TestRegistryAdd, TestsOfFilesWithoutAnalysedModule) {
  ProjectFixture f;
  f.source_module("tests/test_ok.py");
  env::testing::write_file(f.tmp / "tests" / "test_unloadable.py", "x\n");
  env::testing::write_file(f.tmp / "tests" / "test_doc.txt", ">>> 1\n1\n");
  // A binary module at the path the test names.
  {
    core::ModuleCore rec = f.live.record("tests.native", "tests/native.so");
    live::BinaryModule* b = f.live.session->add_binary_module(f.live.session->add_ext_module(std::move(rec)));
    ASSERT_OK(f.live.session->add_by_path(live::ModuleRef::binary(b)));
    env::testing::write_file(f.tmp / "tests" / "native.so",
                             "\x7f"
                             "ELF");
  }
  env::testing::TempDir outside;
  env::testing::write_file(outside / "test_out.py", "def test_o(): pass\n");
  const std::string outside_rel = std::filesystem::relative(outside.path() / "test_out.py", f.tmp.path()).native();

  struct Case {
    std::string name;
    std::string log;          // the logged line, for a test without a traced module
    std::string error;        // the error, for a name the registry refuses
    std::string module_path;  // the untraced test's module path; empty: not registered
  };
  const std::string root = f.tmp.path().native();
  const std::string uri = "path=Uri(gh/acme/app):";
  const std::vector<Case> cases = {
      {"tests/test_gone.py::test_x",
       "Test module deleted: tests/test_gone.py::test_x, path=" + root + "/tests/test_gone.py", "", ""},
      {"tests/test_unloadable.py::test_x",
       "Test module cannot be loaded, its tests are always selected: tests/test_unloadable.py::test_x, " + uri +
           "tests/test_unloadable.py",
       "", "tests/test_unloadable.py"},
      {"tests/test_doc.txt::test_doc.txt",
       "Test module is no Python source, its tests are always selected: tests/test_doc.txt::test_doc.txt, " + uri +
           "tests/test_doc.txt",
       "", "tests/test_doc.txt"},
      {"tests/native.so::test_x",
       "Test module is no Python source, its tests are always selected: tests/native.so::test_x, " + uri +
           "tests/native.so",
       "", "tests/native.so"},
      {"tests/test_ok.py", "", "test name without \"::\": tests/test_ok.py", ""},
      {outside_rel + "::test_o", "", "test module not in cwd project: " + outside_rel + "::test_o", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap(log::INFO);
    auto r = f.registry.add_test(c.name, 1s, *f.lang, {}, QueueId::Regular);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_OK(r);
    auto events = cap.events();
    ASSERT_EQ(events.size(), 1u) << fmt::format("{}", fmt::join(cap.messages(), "\n"));
    EXPECT_EQ(events[0].message, c.log);
    EXPECT_EQ(events[0].level, log::INFO);
    if (c.module_path.empty()) {
      EXPECT_EQ(*r, nullptr);
      continue;
    }
    ASSERT_NE(*r, nullptr);
    EXPECT_TRUE((*r)->untraced);
    EXPECT_EQ((*r)->module_path, c.module_path);
    EXPECT_EQ((*r)->package, "tests");
    EXPECT_EQ(f.registry.tests.at(c.name), *r);
  }
  EXPECT_EQ(f.registry.tests.size(), 3u);
  TestDef* ok = f.add("tests/test_ok.py::test_x");
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(ok->untraced);
}

// A test of a file that is no Python source is walked as any other when it
// called its own file's collection span, and stays untraced otherwise.
TEST(TestRegistryAdd, TestOfAFileOfAConftestCollectorWithItsCollectionSpan) {
  ProjectFixture f;
  env::testing::write_file(f.tmp / "tests" / "a.case", "abc\n");
  const FixtureRef own = f.registry.add_fixture(file_collection_span_name("tests/a.case"), {});
  const FixtureRef other = f.registry.add_fixture(file_collection_span_name("tests/b.case"), {});
  EXPECT_EQ(own->key, "<collection tests/a.case>");
  struct Case {
    std::string name;
    std::vector<FixtureRef> fixtures;
    bool untraced;
  };
  const std::vector<Case> cases = {
      {"tests/a.case::golden", {other, own}, false},
      {"tests/a.case::other", {other}, true},
      {"tests/a.case::none", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.registry.add_test(c.name, 1s, *f.lang, c.fixtures, QueueId::Regular);
    ASSERT_OK(r);
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->untraced, c.untraced);
    EXPECT_EQ((*r)->module_path, "tests/a.case");
  }
}

// Planned times on one worker, test after test.
// One cache serves the tests of one batch: a file resolved for its first
// test is not resolved again for the next ones, and a file removed after
// that is seen as gone by the next batch (a new cache) and without a cache.
TEST(TestRegistryAdd, PathCacheResolvesEachFileOncePerBatch) {
  ProjectFixture f;
  f.source_module("tests/test_a.py");
  TestPathCache batch;
  auto first = f.registry.add_test("tests/test_a.py::test_1", 1s, *f.lang, {}, QueueId::Regular, &batch);
  ASSERT_OK(first);
  ASSERT_NE(*first, nullptr);
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_TRUE(batch.begin()->second.has_value());
  EXPECT_EQ(batch.begin()->first, "tests/test_a.py");

  std::filesystem::remove(f.tmp / "tests" / "test_a.py");
  auto second = f.registry.add_test("tests/test_a.py::test_2", 1s, *f.lang, {}, QueueId::Regular, &batch);
  ASSERT_OK(second);
  ASSERT_NE(*second, nullptr);
  EXPECT_EQ((*second)->module_path, (*first)->module_path);
  EXPECT_EQ(batch.size(), 1u);

  auto expect_gone = [&](TestPathCache* paths) {
    log::Capture cap(log::INFO);
    auto gone = f.registry.add_test("tests/test_a.py::test_3", 1s, *f.lang, {}, QueueId::Regular, paths);
    ASSERT_OK(gone);
    EXPECT_EQ(*gone, nullptr);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_TRUE(cap.messages()[0].starts_with("Test module deleted: tests/test_a.py::test_3")) << cap.messages()[0];
  };
  expect_gone(nullptr);
  TestPathCache next;
  expect_gone(&next);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next.begin()->second.has_value());
}

TEST(TestRegistryPlanTime, FixturesCountOncePerScope) {
  TestRegistry reg(infra::StableAlloc::create());
  FixtureRef cls = reg.add_fixture("cls", {2s, FixtureScope::Class});
  FixtureRef mod = reg.add_fixture("mod", {3s, FixtureScope::Module});
  FixtureRef pkg = reg.add_fixture("pkg", {5s, FixtureScope::Package});
  FixtureRef ses = reg.add_fixture("ses", {7s, FixtureScope::Session});
  FixtureRef fn = reg.add_fixture("fn", {100ms, FixtureScope::Function});
  auto add = [&](std::string_view name, std::string_view path, std::vector<FixtureRef> fx) {
    return reg.insert_test(name, 1s, path, module_name_of_path(path), std::move(fx), QueueId::Regular);
  };
  struct Step {
    TestDef* test;
    Duration planned;
  };
  const std::vector<Step> steps = {
      {add("p/test_a.py::TestX::test_1", "p/test_a.py", {cls, mod, pkg, ses, fn}), 1s + 2s + 3s + 5s + 7s + 100ms},
      {add("p/test_a.py::TestX::test_2", "p/test_a.py", {cls, mod, pkg, ses, fn}), 1s + 100ms},
      // Another class of the module: the class fixture again.
      {add("p/test_a.py::TestY::test_1", "p/test_a.py", {cls, mod, fn}), 1s + 2s + 100ms},
      // Another module of the package: class and module fixtures again, even
      // for a class of the same name.
      {add("p/test_b.py::TestY::test_1", "p/test_b.py", {cls, mod, pkg}), 1s + 2s + 3s},
      // Another package: everything but the session fixture.
      {add("q/test_c.py::TestY::test_1", "q/test_c.py", {cls, mod, pkg, ses}), 1s + 2s + 3s + 5s},
      // A fixture not used in between stays set up while its scope lasts.
      {add("q/test_c.py::TestY::test_2", "q/test_c.py", {}), 1s},
      {add("q/test_c.py::TestY::test_3", "q/test_c.py", {cls, mod, pkg, ses}), 1s},
  };
  PlannerState state;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].test->plan_time(state), steps[i].planned) << "step " << i;
  }

  // A module batch plans its tests in order with the same state; a discovery
  // group empties it and costs its expected time.
  TestTaskDef* batch = reg.add_group(TestTaskDef::Kind::ModuleBatch, "p.test_a", {steps[0].test, steps[1].test});
  TestTaskDef* group = reg.add_group(TestTaskDef::Kind::DiscoveryGroup, "p/test_a.py", {steps[0].test, steps[1].test});
  EXPECT_EQ(group->task_def()->expected_time, 2 * (1s + 2s + 3s + 5s + 7s + 100ms));
  EXPECT_EQ(group->task_def()->time_margin, 0s);
  state.reset();
  EXPECT_EQ(batch->plan_time(state), 2s + 2s + 3s + 5s + 7s + 200ms);
  EXPECT_EQ(group->plan_time(state), group->task_def()->max_expected_time());
  EXPECT_EQ(state.last, nullptr);
  EXPECT_TRUE(state.alive.empty());
  EXPECT_EQ(steps[0].test->plan_time(state), steps[0].planned);  // pays its fixtures again
}

TEST(TestRegistryGroups, QueueIsTheLowestOfItsTests) {
  TestRegistry reg(infra::StableAlloc::create());
  TestDef* a = reg.insert_test("m.py::a", 1s, "m.py", "m", {}, QueueId::Regular);
  TestDef* b = reg.insert_test("m.py::b", 2s, "m.py", "m", {}, QueueId::MainOnly);
  TestTaskDef* g = reg.add_group(TestTaskDef::Kind::ModuleBatch, "m", {a, b});
  EXPECT_EQ(g->task_def()->queue, QueueId::MainOnly);
  EXPECT_EQ(g->task_def()->expected_time, 3s);
  EXPECT_EQ(reg.find_task_def(g->task_def().get()), g);
  EXPECT_EQ(reg.add_group(TestTaskDef::Kind::ModuleBatch, "empty", {})->task_def()->queue, QueueId::Regular);
}

TEST(TestRegistryTasks, CreateTaskRetryRules) {
  TestRegistry reg(infra::StableAlloc::create());
  FixtureRef fx = reg.add_fixture("fx", {1s, FixtureScope::Module});
  struct Case {
    Duration elapsed;
    std::vector<FixtureRef> fixtures;
    uint8_t attempt;
    uint8_t max_attempts;
  };
  const std::vector<Case> cases = {
      {2s, {}, 1, 2},   {2s, {}, 2, 1},  // at the attempt limit
      {4s, {}, 1, 1},                    // expected above the retry time limit
      {3s, {}, 1, 2},                    // at the limit
      {2s, {fx}, 1, 2},                  // 2 s + 1 s of fixtures: 3 s
      {3s, {fx}, 1, 1},                  // 4 s with its fixture
  };
  jobs::SchedulerConfig config;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    TestDef* d = reg.insert_test(fmt::format("t.py::test_{}", i), c.elapsed, "t.py", "t", c.fixtures, QueueId::Regular);
    d->def().select = {2, 1, 5, true, {"reason"}};
    TaskRef t = d->create_task({7, std::nullopt}, config, c.attempt);
    EXPECT_EQ(t->task.max_attempts, c.max_attempts) << "case " << i;
    EXPECT_EQ(t->task.attempt, c.attempt);
    EXPECT_EQ(t->task.kind, jobs::WorkerTaskKind::Test);
    EXPECT_EQ(t->task.id, (jobs::TaskId{7, std::nullopt}));
    EXPECT_EQ(t->task.name, d->name);
    EXPECT_EQ(t->task.select, d->def().select);
    EXPECT_TRUE(t->task.children.empty());
    EXPECT_EQ(t->def, d->task_def);
    EXPECT_EQ(t->planned_time, 0s);
  }
}

// A registry of tests named t<i> with the given times and queues, and one
// task for each.
struct PlanFixture {
  TestRegistry reg{infra::StableAlloc::create()};
  std::vector<TaskRef> tasks;
  live::SessionConfig config;

  PlanFixture(uint64_t nodes, uint64_t per_node) {
    config.parallel_config.total_nodes = nodes;
    config.parallel_config.workers_per_node = per_node;
  }
  void task(Duration elapsed, QueueId queue) {
    TestDef* d = reg.insert_test(fmt::format("t.py::t{}", tasks.size()), elapsed, "t.py", "t", {}, queue);
    tasks.push_back(d->create_task({tasks.size(), std::nullopt}, config.scheduler_config, 1));
  }
};

std::vector<std::pair<uint64_t, Duration>> starts(const scheduler::WorkPlan& p) {
  std::vector<std::pair<uint64_t, Duration>> out;
  for (const auto& w : p.workers) out.emplace_back(w.worker, w.start_time);
  return out;
}

TEST(TestRegistryBuildPlan, LayoutsChainNodeExclusiveMainOnlyRegular) {
  using Starts = std::vector<std::pair<uint64_t, Duration>>;
  {
    // One node of four workers, their ends not staggered (see below).
    PlanFixture f(1, 4);
    f.config.scheduler_config.work_stealing = false;
    f.task(2s, QueueId::NodeExclusive);
    f.task(3s, QueueId::NodeExclusive);
    f.task(4s, QueueId::MainOnly);
    for (int i = 0; i < 6; ++i) f.task(1s, QueueId::Regular);
    f.task(1s, static_cast<QueueId>(5));  // an unknown value goes to Regular
    auto plan = f.reg.build_plan(f.config, f.tasks, true);
    ASSERT_OK(plan);
    const auto& q = plan->queues;
    EXPECT_EQ(q[0].tasks.size(), 2u);
    EXPECT_EQ(q[1].tasks.size(), 1u);
    EXPECT_EQ(q[2].tasks.size(), 7u);
    EXPECT_EQ(q[2].tasks.back(), f.tasks.back());
    EXPECT_EQ(starts(q[0].plan), (Starts{{0, 0s}}));
    EXPECT_EQ(q[0].plan.workers[0].end_time, 5s);
    EXPECT_EQ(starts(q[1].plan), (Starts{{0, 5s}}));
    EXPECT_EQ(q[1].plan.workers[0].end_time, 9s);
    // Sorted by start time: workers 1 to 3 first, then the main worker.
    EXPECT_EQ(starts(q[2].plan), (Starts{{1, 0s}, {2, 0s}, {3, 0s}, {0, 9s}}));
    EXPECT_EQ(q[2].plan.max_time, 3s);
    for (const auto& t : f.tasks) EXPECT_EQ(t->planned_time, t->def->expected_time);
  }
  {
    // Two nodes of one worker each: every plan has workers 0 and 1.
    PlanFixture f(2, 1);
    f.task(2s, QueueId::NodeExclusive);
    f.task(2s, QueueId::NodeExclusive);
    f.task(6s, QueueId::Regular);
    auto plan = f.reg.build_plan(f.config, f.tasks, false);
    ASSERT_OK(plan);
    const auto& q = plan->queues;
    EXPECT_EQ(starts(q[0].plan), (Starts{{0, 0s}, {1, 0s}}));
    EXPECT_EQ(q[0].plan.workers[0].end_time, 2s);
    EXPECT_EQ(q[0].plan.workers[1].end_time, 2s);
    // Empty MainOnly list: not split, its entries finish at zero, so the
    // Regular entries start at zero too.
    EXPECT_EQ(starts(q[1].plan), (Starts{{0, 2s}, {1, 2s}}));
    EXPECT_EQ(q[1].plan.workers[0].end_time, 0s);
    EXPECT_EQ(starts(q[2].plan), (Starts{{0, 0s}, {1, 0s}}));
    EXPECT_EQ(q[2].plan.max_time, 6s);
    for (const auto& t : f.tasks) EXPECT_EQ(t->planned_time, 0s);  // simulation mode
  }
  {
    // Two nodes of three workers: main workers are 0 and 3.
    PlanFixture f(2, 3);
    f.task(4s, QueueId::MainOnly);
    auto plan = f.reg.build_plan(f.config, f.tasks, true);
    ASSERT_OK(plan);
    const auto& q = plan->queues;
    EXPECT_EQ(starts(q[1].plan), (Starts{{0, 0s}, {3, 0s}}));
    EXPECT_EQ(q[1].plan.workers[0].end_time, 4s);
    // An empty Regular list is not split: the entries stay in node order.
    EXPECT_EQ(starts(q[2].plan), (Starts{{0, 4s}, {1, 0s}, {2, 0s}, {3, 0s}, {4, 0s}, {5, 0s}}));
  }
}

// A run's own plan gives each worker one contiguous range of the collected
// order, in worker order, and plans the early ranges shorter: a worker may
// take only tasks after its own from another, so the later ranges are the
// ones that can be helped. An estimate, or a run without stealing, splits
// evenly.
// A run's own plan (committed, with stealing) holds the last tests back in
// a pool, a share of the time that grows with the tests no baseline knows,
// and staggers the ranges of the rest: the early ones end first.
TEST(TestRegistryBuildPlan, ARunsPlanHoldsTheLastTestsBackAndEndsTheEarlyRangesFirst) {
  struct Case {
    bool commit;
    bool stealing;
    uint8_t baseline_count;  // of every test
    size_t pooled;           // 10% of 12 s known, 50% unknown (16 at most: 8 tests a worker stay)
    bool staggered;
  };
  const Case cases[] = {
      {true, true, 1, 4, true},   {true, true, 0, 16, true},   {false, true, 0, 0, false},
      {true, false, 0, 0, false}, {false, false, 1, 0, false},
  };
  for (const Case& c : cases) {
    PlanFixture f(1, 4);
    f.config.scheduler_config.work_stealing = c.stealing;
    for (int i = 0; i < 48; ++i) f.task(250ms, QueueId::Regular);
    for (const TaskRef& t : f.tasks) t->def->select.baseline_count = c.baseline_count;
    auto plan = f.reg.build_plan(f.config, f.tasks, c.commit);
    ASSERT_OK(plan);
    const std::string label = fmt::format("commit={} stealing={} known={}", c.commit, c.stealing, c.baseline_count);
    // The pool is the tail of the collected order.
    ASSERT_EQ(plan->pool.size(), c.pooled) << label;
    for (size_t i = 0; i < c.pooled; ++i) EXPECT_EQ(plan->pool[i], f.tasks[48 - c.pooled + i]) << label;
    const scheduler::WorkPlan& p = plan->queues[static_cast<size_t>(QueueId::Regular)].plan;
    std::vector<scheduler::WorkerPlan> by_worker(4);
    for (const auto& w : p.workers) by_worker.at(w.worker) = w;
    uint64_t next = 0;
    std::vector<uint64_t> sizes;
    for (const auto& w : by_worker) {
      EXPECT_EQ(w.start, next) << label;
      next = w.end;
      sizes.push_back(w.size());
    }
    EXPECT_EQ(next, 48u - c.pooled) << label;
    if (c.staggered) {
      EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end())) << fmt::format("{}", fmt::join(sizes, ","));
      EXPECT_LT(sizes.front(), sizes.back()) << fmt::format("{}", fmt::join(sizes, ","));
    } else {
      EXPECT_EQ(sizes, (std::vector<uint64_t>{12, 12, 12, 12})) << label;
    }
  }
  // The ranges keep eight tests a worker: a plan of a few tests holds none back.
  PlanFixture f(1, 4);
  for (int i = 0; i < 32; ++i) f.task(250ms, QueueId::Regular);
  auto plan = f.reg.build_plan(f.config, f.tasks, true);
  ASSERT_OK(plan);
  EXPECT_TRUE(plan->pool.empty());
}

TEST(TestRegistrySimulate, SelectedAndAllPlans) {
  {
    // No baseline test: the selected plan is empty, the full one has every test.
    PlanFixture f(1, 2);
    f.task(1s, QueueId::Regular);
    f.task(1s, QueueId::Regular);
    log::Capture cap(log::DEBUG);
    auto sim = f.reg.simulate(f.config);
    ASSERT_OK(sim);
    for (const auto& w : sim->selected.workers) {
      EXPECT_EQ(w.size(), 0u);
      EXPECT_EQ(w.end_time, 0s);
    }
    EXPECT_EQ(sim->all.max_time, 1s);
    EXPECT_EQ(sim->all.n_assigned, 2u);
    EXPECT_TRUE(
        cap.contains("Split n=2 assigned to 2/2 workers max=1.000s took " + scheduler::duration_debug(sim->all.took)));
  }
  {
    // Selected in every baseline that knows it, redundant, new.
    PlanFixture f(1, 1);
    f.config.skip_redundant = true;
    f.task(1s, QueueId::Regular);
    f.task(2s, QueueId::Regular);
    f.task(4s, QueueId::Regular);
    f.reg.tests.at("t.py::t0")->def().select.baseline_count = 2;
    f.reg.tests.at("t.py::t0")->def().select.selected_count = 2;
    f.reg.tests.at("t.py::t1")->def().select.baseline_count = 2;
    f.reg.tests.at("t.py::t1")->def().select.selected_count = 1;
    log::Capture cap(log::INFO);
    auto sim = f.reg.simulate(f.config);
    ASSERT_OK(sim);
    EXPECT_EQ(sim->selected.max_time, 1s);
    EXPECT_EQ(sim->all.max_time, 7s);
    EXPECT_TRUE(cap.messages().at(0).starts_with("Split n=1 assigned to 1/1 workers max=1.000s"));
  }
}

}  // namespace
}  // namespace quon::select
