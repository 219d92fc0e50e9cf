// TestRegistry: the master's table of every test and fixture a run knows (the
// tests of the loaded baselines and the tests the vassals collected), the
// task definitions handed to the job scheduler, and the planning of task
// lists per queue kind.
//
// Each test has a `TestDef`: its fixtures, its task definition (the record
// the scheduler shares), its class name, module path and package, and one
// hit entry per loaded baseline that knows it. A task definition of the
// registry (`TestTaskDef`) is one test, a module batch or a discovery group;
// the planner finds it from any scheduled task by the identity of the task's
// `jobs::TaskDef`.
//
// How a test's definition fills the scheduler's `TaskDef`:
//   expected_time          the test's elapsed time
//   time_margin            its fixture time (the sum of its fixtures' setup times)
//   name                   the full test name
//   select.reasons         one reason per baseline that selected it (the walker)
//   select.change_count    the most hits of one baseline's walk (the walker)
//   select.baseline_count  loaded baselines that know it
//   select.selected_count  of those, the ones whose walk selected it
//   select.collected       its module is in the run's test scope
//   queue                  as registered
// A test is selected when its baseline count is above zero and equal to its
// selected count, redundant when above zero and above its selected count.
//
//   TestRegistry reg(arena);
//   auto def = reg.add_test(name, elapsed, lang, fixtures, QueueId::Regular);
//   SchedulePlan plan = reg.build_plan(config, tasks, true);
//
// Planned time of a test on a worker: fixtures of a wider scope than function
// cost their setup time once for as long as consecutive tests on that worker
// stay inside the scope (same class of the same module, same module or same
// package; session fixtures stay for the whole worker); function fixtures
// cost on every test.
//
// Definitions never move and live as long as the registry; a test removed
// from the name map (deleted, or replaced by a new definition of its name)
// keeps its definition. Single-threaded, on the master's main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/borrow_cell.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"
#include "jobs/task.hpp"
#include "live/error.hpp"
#include "live/lang_session.hpp"
#include "live/session_config.hpp"
#include "live/test_selection.hpp"
#include "scheduler/work_plan.hpp"

namespace quon::select {

using jobs::Duration;
using jobs::QueueId;

inline constexpr std::string_view REGISTRY_LOG_TARGET = "quon_engine::select::registry";

enum class FixtureScope : uint8_t { Function = 16, Class = 17, Module = 18, Package = 19, Session = 20 };

struct TestFixture {
  Duration elapsed{};
  FixtureScope scope = FixtureScope::Function;
};

// A stored fixture (its name and record); fixtures compare by this address.
using FixtureEntry = infra::StableEntry<std::string_view, TestFixture>;
using FixtureRef = const FixtureEntry*;

struct TestDef;

// The name of the span in which the vassal records the collection of a test
// file that is no Python source ("<collection tests/data/a.txt>").
std::string file_collection_span_name(std::string_view file);
// Whether `fixtures` (the spans a test called) hold `file`'s collection span.
bool calls_file_collection(std::span<const FixtureRef> fixtures, std::string_view file);

// The fixtures set up on one worker while a plan is filled, and the test
// planned last on it.
struct PlannerState {
  std::vector<FixtureRef> alive;
  const TestDef* last = nullptr;

  void reset() {
    alive.clear();
    last = nullptr;
  }
};

struct TestDef {
  std::vector<FixtureRef> fixtures;  // in the order given
  jobs::TaskDefRef task_def;
  std::string_view name;         // interned
  std::string_view class_name;   // a slice of `name`
  std::string_view module_path;  // interned relative path of the test's module
  std::string_view package;      // interned dotted name of the module's package
  core::BorrowCell<live::BaselineHits> baseline_hits;
  // Its file is no module the analysis loaded: no change can be traced to
  // it, so every baseline that knows it selects it.
  bool untraced = false;
  // Where the test's task of this run stands in collection order (its
  // batch's, in a batch): every task made for it later (a retry) keeps it.
  std::optional<uint64_t> position;

  jobs::TaskDef& def() const { return *task_def; }
  // Replaces the fixture list; the fixture time becomes the sum of their
  // setup times.
  void set_fixtures(std::vector<FixtureRef> list);
  // A task for one attempt: a Test worker task with the definition's name and
  // selection facts, `max_attempts` from the retry rules, planned time zero,
  // the definition's `position` when it has one.
  jobs::TaskRef create_task(jobs::TaskId id, const jobs::SchedulerConfig& config, uint8_t attempt) const;
  // The planned time of this test after the state's last test; updates the
  // state.
  Duration plan_time(PlannerState& state) const;
};

// A module batch or a discovery group: its tests in order and its own task
// definition.
struct TestGroupDef {
  std::vector<TestDef*> tests;
  jobs::TaskDefRef task_def;
};

struct TestTaskDef {
  enum class Kind : uint8_t { Test = 0, ModuleBatch = 1, DiscoveryGroup = 2 };

  Kind kind = Kind::Test;
  TestDef* test = nullptr;  // Test
  TestGroupDef group;       // ModuleBatch, DiscoveryGroup

  const jobs::TaskDefRef& task_def() const { return kind == Kind::Test ? test->task_def : group.task_def; }
  // Test: the test's planned time. Module batch: the sum over its tests in
  // order with the same state. Discovery group: empties the state and gives
  // the group's expected time.
  Duration plan_time(PlannerState& state) const;
};

// The text between the first and the last "::" of a test name; empty when
// the name has at most one "::".
std::string_view test_class_name(std::string_view name);
// The dotted package of a module: its own name for a package's
// "__init__.py", else the name up to its last ".", or the whole name when it
// has no ".".
std::string_view module_package(std::string_view dotted_name, std::string_view rel_path);
// The dotted module name of a relative path: "a/b.py" gives "a.b",
// "a/__init__.py" gives "a".
std::string module_name_of_path(std::string_view rel_path);

// The canonical paths of test files, by their path relative to the project
// as test names give it (none: the file does not exist).
using TestPathCache = std::map<std::string, std::optional<std::filesystem::path>, std::less<>>;

class TestRegistry : public live::TestSelection {
 public:
  explicit TestRegistry(infra::StableAllocHandle arena);
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // Registers a test. Success without a definition (logged) when its file is
  // gone ("Test module deleted: {}, path={}"). A test whose file the
  // analysis cannot load as a Python source module (not a ".py" file, a
  // module that cannot be loaded, a binary module) is registered `untraced`
  // under its file's path (logged "Test module {why}, its tests are always
  // selected: {}, path={}"). A name without "::" and a module outside the
  // project are errors naming the test.
  //
  // `paths`, when given, keeps each test file's canonical path for the next
  // calls: the tests of one module share their file, and resolving it costs
  // a system call per directory of the path. A caller gives one cache to the
  // calls of one batch (a baseline's tests, a collection), so that a file
  // removed between batches is seen as gone.
  live::Result<TestDef*> add_test(std::string_view name, Duration elapsed, live::LangSession& lang,
                                  std::vector<FixtureRef> fixtures, QueueId queue, TestPathCache* paths = nullptr);
  // Builds and registers the definition of a test whose module is known:
  // `module_path` relative to the project, `module_name` dotted. A
  // definition of the same name leaves the name map but stays stored.
  TestDef* insert_test(std::string_view name, Duration elapsed, std::string_view module_path,
                       std::string_view module_name, std::vector<FixtureRef> fixtures, QueueId queue);
  // Stores a module batch or discovery group of `tests` named `name`: no
  // fixture time, the sum of the tests' expected times, the lowest queue.
  TestTaskDef* add_group(TestTaskDef::Kind kind, std::string_view name, std::vector<TestDef*> tests);

  // Stores a fixture under its name unless one of that name exists; returns
  // the stored one.
  FixtureRef add_fixture(std::string_view name, TestFixture fixture);
  FixtureRef find_fixture(std::string_view name) const;

  // The registry's definition behind a scheduled task's definition, or null.
  const TestTaskDef* find_task_def(const jobs::TaskDef* def) const;

  // The tasks split by queue kind (0 NodeExclusive, 1 MainOnly, anything
  // else Regular) and planned over the run's workers: the NodeExclusive and
  // MainOnly plans on each node's main worker, each starting where the
  // node's previous plan finished, and the Regular plan on every worker.
  // `commit` is set when the plan is going to run (planned times are stored).
  // `start_of`, when given, is when each worker (by number) can begin: no
  // entry of a worker starts earlier (by default every worker starts at once).
  //
  // A committed plan (one that is run) gives the Regular
  // queue's workers staggered ends: each range of collected tests is planned
  // to end STAGGER_PERCENT of a worker's share earlier, spread over the
  // workers, than the next, so that the workers of the early ranges, which
  // only tasks after their own may be taken by, help the later ones.
  using WorkerStart = std::function<Duration(uint64_t worker)>;
  static constexpr int64_t STAGGER_PERCENT = 25;
  // The share of a committed Regular plan's time (with stealing on) held
  // back in `SchedulePlan::pool`, the last tests collected: this much when
  // a baseline knows every test's time, up to POOL_PERCENT_UNKNOWN when
  // none does, in proportion to the time of the tests no baseline knows.
  static constexpr double POOL_PERCENT_KNOWN = 10;
  static constexpr double POOL_PERCENT_UNKNOWN = 50;
  static constexpr size_t POOL_MIN_RANGE = 8;
  live::Result<scheduler::SchedulePlan> build_plan(const live::SessionConfig& config,
                                                   std::span<const jobs::TaskRef> tasks, bool commit,
                                                   const WorkerStart& start_of = {}) const;

  // Plans every registered test once, in name order, without running
  // anything; logs the selected plan when `skip_redundant` is set, else the
  // full one. Returns the Regular plans of the selected tests and of all.
  struct Simulation {
    scheduler::WorkPlan selected;
    scheduler::WorkPlan all;
  };
  live::Result<Simulation> simulate(const live::SessionConfig& config) const;

  // ---- live::TestSelection
  std::optional<live::SelectableTest> find_test(std::string_view name) override;
  void add_unmodified_module(std::string_view rel_path) override;

  // ---- State.
  infra::StableAllocHandle arena;
  std::set<std::string, std::less<>> unmodified_modules;
  // Byte order of the names.
  std::map<std::string_view, TestDef*> tests;
  infra::StableMap<std::string_view, TestFixture> fixtures;

 private:
  infra::StableVec<TestDef> defs_;
  infra::StableVec<TestTaskDef> task_defs_;
  std::unordered_map<const jobs::TaskDef*, TestTaskDef*> task_map_;
};

// Whether a definition's selection facts make it selected in every baseline
// that knows it, or redundant in one of them.
bool is_selected(const jobs::TaskDef& def);
bool is_redundant(const jobs::TaskDef& def);

}  // namespace quon::select
