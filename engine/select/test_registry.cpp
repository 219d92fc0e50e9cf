#include "select/test_registry.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "infra/log.hpp"
#include "live/live_session.hpp"
#include "scheduler/status_output.hpp"
#include "select/work_planner.hpp"

namespace quon::select {

namespace {

constexpr std::string_view SEP = "::";

Duration fixture_sum(const std::vector<FixtureRef>& list) {
  Duration sum{};
  for (FixtureRef f : list) sum += f->value.elapsed;
  return sum;
}

bool contains(const std::vector<FixtureRef>& set, FixtureRef f) {
  return std::find(set.begin(), set.end(), f) != set.end();
}

// Whether a fixture set up for `last` is torn down before `next` runs.
bool scope_ends(FixtureScope scope, const TestDef& last, const TestDef& next) {
  switch (scope) {
    case FixtureScope::Class:
      // Classes of one name in two modules are two classes.
      return last.class_name != next.class_name || last.module_path.data() != next.module_path.data();
    case FixtureScope::Module: return last.module_path.data() != next.module_path.data();
    case FixtureScope::Package: return last.package.data() != next.package.data();
    case FixtureScope::Session: return false;
    case FixtureScope::Function: break;
  }
  return true;
}

}  // namespace

std::string_view test_class_name(std::string_view name) {
  const size_t first = name.find(SEP);
  if (first == std::string_view::npos) return {};
  std::string_view rest = name.substr(first + SEP.size());
  const size_t last = rest.rfind(SEP);
  if (last == std::string_view::npos) return {};
  return rest.substr(0, last);
}

std::string_view module_package(std::string_view dotted_name, std::string_view rel_path) {
  const std::string_view file = rel_path.substr(rel_path.rfind('/') + 1);
  if (file == "__init__.py") return dotted_name;
  const size_t dot = dotted_name.rfind('.');
  return dot == std::string_view::npos ? dotted_name : dotted_name.substr(0, dot);
}

std::string module_name_of_path(std::string_view rel_path) {
  std::string_view p = rel_path;
  if (p.ends_with("/__init__.py")) {
    p.remove_suffix(std::string_view("/__init__.py").size());
  } else if (const size_t dot = p.rfind('.');
             dot != std::string_view::npos && p.find('/', dot) == std::string_view::npos) {
    p = p.substr(0, dot);
  }
  std::string out(p);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

bool is_selected(const jobs::TaskDef& def) {
  return def.select.baseline_count > 0 && def.select.baseline_count == def.select.selected_count;
}

bool is_redundant(const jobs::TaskDef& def) {
  return def.select.baseline_count > 0 && def.select.baseline_count > def.select.selected_count;
}

// ---- TestDef

void TestDef::set_fixtures(std::vector<FixtureRef> list) {
  fixtures = std::move(list);
  task_def->time_margin = fixture_sum(fixtures);
}

jobs::TaskRef TestDef::create_task(jobs::TaskId id, const jobs::SchedulerConfig& config, uint8_t attempt) const {
  auto task = std::make_shared<jobs::Task>();
  task->task.kind = jobs::WorkerTaskKind::Test;
  task->task.name = task_def->name;
  task->task.id = id;
  task->task.attempt = attempt;
  task->task.select = task_def->select;
  const bool retriable = attempt < config.retry_attempt_limit && task_def->max_expected_time() <= config.retry_max_time;
  task->task.max_attempts = retriable ? config.retry_attempts : 1;
  task->def = task_def;
  task->position = position;
  return task;
}

Duration TestDef::plan_time(PlannerState& state) const {
  // A test of the same class and module as the last one ends no scope.
  if (state.last != nullptr &&
      (state.last->module_path.data() != module_path.data() || state.last->class_name != class_name)) {
    const TestDef& last = *state.last;
    std::erase_if(state.alive, [&](FixtureRef f) { return scope_ends(f->value.scope, last, *this); });
  }
  Duration total = task_def->expected_time;
  for (FixtureRef f : fixtures) {
    if (contains(state.alive, f)) continue;
    total += f->value.elapsed;
    if (f->value.scope != FixtureScope::Function) state.alive.push_back(f);
  }
  state.last = this;
  return total;
}

Duration TestTaskDef::plan_time(PlannerState& state) const {
  switch (kind) {
    case Kind::Test: return test->plan_time(state);
    case Kind::ModuleBatch: {
      Duration sum{};
      for (const TestDef* t : group.tests) sum += t->plan_time(state);
      return sum;
    }
    case Kind::DiscoveryGroup: state.reset(); return group.task_def->max_expected_time();
  }
  return {};
}

std::string file_collection_span_name(std::string_view file) { return fmt::format("<collection {}>", file); }

bool calls_file_collection(std::span<const FixtureRef> fixtures, std::string_view file) {
  const std::string name = file_collection_span_name(file);
  return std::ranges::any_of(fixtures, [&](FixtureRef f) { return f != nullptr && f->key == name; });
}

// ---- TestRegistry

TestRegistry::TestRegistry(infra::StableAllocHandle arena_handle)
    : arena(std::move(arena_handle)), fixtures(*arena), defs_(*arena), task_defs_(*arena) {}

live::Result<TestDef*> TestRegistry::add_test(std::string_view name, Duration elapsed, live::LangSession& lang,
                                              std::vector<FixtureRef> fixture_list, QueueId queue,
                                              TestPathCache* paths) {
  const size_t sep = name.find(SEP);
  if (sep == std::string_view::npos) {
    return std::unexpected(live::Error::other(fmt::format("test name without \"::\": {}", name)));
  }
  const live::SessionConfig& config = lang.inner().config;
  if (!config.workspace) {
    return std::unexpected(live::Error::other(fmt::format("test module not in cwd project: {}", name)));
  }
  const env::Workspace& ws = *config.workspace;
  const std::string_view file = name.substr(0, sep);
  const std::filesystem::path joined = ws.root_project()->root / std::filesystem::path(file);
  auto resolve = [&]() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
    if (ec) return std::nullopt;
    return canonical;
  };
  std::optional<std::filesystem::path> resolved;
  if (paths == nullptr) {
    resolved = resolve();
  } else if (auto it = paths->find(file); it != paths->end()) {
    resolved = it->second;
  } else {
    resolved = paths->emplace(std::string(file), resolve()).first->second;
  }
  if (!resolved) {
    QUON_LOG_INFO(REGISTRY_LOG_TARGET, "Test module deleted: {}, path={}", name, joined.native());
    return nullptr;
  }
  const env::RootedPath rooted = ws.resolve_path(resolved->native());
  if (rooted.root != ws.root_project()->source_root) {
    return std::unexpected(live::Error::other(fmt::format("test module not in cwd project: {}", name)));
  }
  const std::string module_name = module_name_of_path(rooted.rel_path);
  // A file the analysis cannot load as a Python module (a doctest text file,
  // a module that does not parse) still holds a test pytest runs: it is
  // registered untraced, with no module behind it.
  auto untraced = [&](std::string_view why) {
    QUON_LOG_INFO(REGISTRY_LOG_TARGET, "Test module {}, its tests are always selected: {}, path={}", why, name,
                  rooted.to_string());
    TestDef* def = insert_test(name, elapsed, rooted.rel_path, module_name, std::move(fixture_list), queue);
    def->untraced = true;
    return def;
  };
  if (!rooted.rel_path.ends_with(".py")) {
    // A file a conftest's collector takes: its tests are walked as others
    // when they call the file's collection span (what its collection ran
    // and read, the file itself among it).
    if (calls_file_collection(fixture_list, file)) {
      return insert_test(name, elapsed, rooted.rel_path, module_name, std::move(fixture_list), queue);
    }
    return untraced("is no Python source");
  }
  auto init = core::ModuleInit::create(arena->intern_str(module_name), lang.inner().root_env);
  if (!init) return untraced("cannot be loaded");
  auto module = lang.get_module_by_path(rooted, *init);
  if (!module) return untraced("cannot be loaded");
  if (!module->is_file()) return untraced("is binary");
  const core::ModuleCore* core = module->core();
  return insert_test(name, elapsed, core->rel_path.native(), core->name, std::move(fixture_list), queue);
}

TestDef* TestRegistry::insert_test(std::string_view name, Duration elapsed, std::string_view module_path,
                                   std::string_view module_name, std::vector<FixtureRef> fixture_list, QueueId queue) {
  const std::string_view stored_name = arena->intern_str(name);
  TestDef* def = defs_.emplace();
  def->task_def = std::make_shared<jobs::TaskDef>();
  def->task_def->expected_time = elapsed;
  def->task_def->name = std::string(stored_name);
  def->task_def->queue = queue;
  def->set_fixtures(std::move(fixture_list));
  def->name = stored_name;
  def->class_name = test_class_name(stored_name);
  def->module_path = arena->intern_str(module_path);
  def->package = arena->intern_str(module_package(module_name, module_path));

  tests.insert_or_assign(stored_name, def);
  TestTaskDef* task_def = task_defs_.push(TestTaskDef{TestTaskDef::Kind::Test, def, {}});
  task_map_.insert_or_assign(def->task_def.get(), task_def);
  return def;
}

TestTaskDef* TestRegistry::add_group(TestTaskDef::Kind kind, std::string_view name, std::vector<TestDef*> group_tests) {
  auto def = std::make_shared<jobs::TaskDef>();
  def->name = std::string(name);
  def->queue = QueueId::Regular;
  for (size_t i = 0; i < group_tests.size(); ++i) {
    const jobs::TaskDef& t = group_tests[i]->def();
    def->expected_time += t.max_expected_time();
    if (i == 0 || t.queue < def->queue) def->queue = t.queue;
  }
  TestTaskDef* task_def = task_defs_.push(TestTaskDef{kind, nullptr, TestGroupDef{std::move(group_tests), def}});
  task_map_.insert_or_assign(def.get(), task_def);
  return task_def;
}

FixtureRef TestRegistry::add_fixture(std::string_view name, TestFixture fixture) {
  auto [entry, inserted] = fixtures.insert_entry(arena->intern_str(name), fixture);
  (void)inserted;
  return entry;
}

FixtureRef TestRegistry::find_fixture(std::string_view name) const {
  auto pos = fixtures.find_entry(name);
  return pos ? &fixtures.entry(*pos) : nullptr;
}

const TestTaskDef* TestRegistry::find_task_def(const jobs::TaskDef* def) const {
  auto it = task_map_.find(def);
  return it != task_map_.end() ? it->second : nullptr;
}

std::optional<live::SelectableTest> TestRegistry::find_test(std::string_view name) {
  auto it = tests.find(name);
  if (it == tests.end()) return std::nullopt;
  return live::SelectableTest{it->second->task_def.get(), &it->second->baseline_hits};
}

void TestRegistry::add_unmodified_module(std::string_view rel_path) { unmodified_modules.emplace(rel_path); }

live::Result<scheduler::SchedulePlan> TestRegistry::build_plan(const live::SessionConfig& config,
                                                               std::span<const jobs::TaskRef> tasks, bool commit,
                                                               const WorkerStart& start_of) const {
  const uint64_t nodes = config.parallel_config.total_nodes;
  const uint64_t per_node = config.parallel_config.workers_per_node;
  scheduler::SchedulePlan out;
  auto& exclusive = out.queues[static_cast<size_t>(QueueId::NodeExclusive)];
  auto& main_only = out.queues[static_cast<size_t>(QueueId::MainOnly)];
  auto& regular = out.queues[static_cast<size_t>(QueueId::Regular)];
  for (const jobs::TaskRef& t : tasks) {
    switch (t->def->queue) {
      case QueueId::NodeExclusive: exclusive.tasks.push_back(t); break;
      case QueueId::MainOnly: main_only.tasks.push_back(t); break;
      default: regular.tasks.push_back(t); break;
    }
  }

  TestWorkPlanner planner(*this);
  auto split = [&](scheduler::QueuePlan& q) -> live::Result<void> {
    if (q.tasks.empty()) return {};
    return planner.plan_checked(q.plan, q.tasks, config.scheduler_config, commit);
  };
  // The finish time of node n's entry in a plan of one entry per node, found
  // by worker number (the planner sorts entries by start time).
  auto node_finish = [&](const scheduler::WorkPlan& plan, uint64_t n) {
    for (const auto& w : plan.workers) {
      if (w.worker == n * per_node) return w.end_time;
    }
    return Duration{};
  };

  auto start = [&](uint64_t worker, Duration after) { return start_of ? std::max(after, start_of(worker)) : after; };
  for (uint64_t n = 0; n < nodes; ++n) exclusive.plan.add_worker(n * per_node, start(n * per_node, Duration{}));
  QUON_TRY(split(exclusive));
  for (uint64_t n = 0; n < nodes; ++n)
    main_only.plan.add_worker(n * per_node, start(n * per_node, node_finish(exclusive.plan, n)));
  QUON_TRY(split(main_only));
  for (uint64_t n = 0; n < nodes; ++n) {
    regular.plan.add_worker(n * per_node, start(n * per_node, node_finish(main_only.plan, n)));
    for (uint64_t k = 1; k < per_node; ++k) {
      regular.plan.add_worker(n * per_node + k, start(n * per_node + k, Duration{}));
    }
  }
  // A plan that is run (committed) staggers its workers' ends: a worker may
  // take from another only tasks after every one it was given (each process
  // runs its tests in collection order), so the worker of the first range
  // of tests can never be helped, and the worker of the last range can help
  // nobody. The first ranges are planned to end
  // earlier, by a share of a worker's time spread over the workers, and their
  // workers then take from the tails of the later ones, which are planned
  // longer. The split is made on the reversed list, whose first range goes
  // to the entry that starts first (the one planned longest), and mapped
  // back: each range stays a contiguous run of the collected order.
  const size_t n_entries = regular.plan.workers.size();
  if (!commit || n_entries < 2 || !config.scheduler_config.work_stealing || regular.tasks.empty()) {
    QUON_TRY(split(regular));
    return out;
  }
  // The last tests collected are held back in a pool, from which the
  // workers that run dry take a few at a time (Scheduler::add_pool_tasks):
  // a range that runs longer than planned is made up for by the others,
  // which under the order rule could not take from it. The pool's share of
  // the time grows with the share of tests whose time no baseline knows
  // (planned by count, their ranges may be far off).
  Duration total{}, unknown{};
  for (const jobs::TaskRef& t : regular.tasks) {
    total += t->def->max_expected_time();
    if (t->def->select.baseline_count == 0) unknown += t->def->max_expected_time();
  }
  // The ranges keep POOL_MIN_RANGE tests a worker: below that a worker's
  // range is short, and steals even out the end as well.
  if (total > Duration{}) {
    const double unknown_share = std::chrono::duration<double>(unknown) / std::chrono::duration<double>(total);
    const double percent = POOL_PERCENT_KNOWN + (POOL_PERCENT_UNKNOWN - POOL_PERCENT_KNOWN) * unknown_share;
    const auto pool_time = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(total) * percent / 100.0);
    Duration pooled{};
    size_t k = regular.tasks.size();
    while (k > POOL_MIN_RANGE * n_entries && pooled + regular.tasks[k - 1]->def->max_expected_time() <= pool_time) {
      pooled += regular.tasks[k - 1]->def->max_expected_time();
      --k;
    }
    out.pool.assign(regular.tasks.begin() + static_cast<ptrdiff_t>(k), regular.tasks.end());
    regular.tasks.resize(k);
    total -= pooled;
  }
  const Duration step = total * STAGGER_PERCENT / 100 / static_cast<int64_t>(n_entries * (n_entries - 1));
  for (size_t i = 0; i < n_entries; ++i) {
    regular.plan.workers[i].start_time += step * static_cast<int64_t>(n_entries - 1 - i);
  }
  std::vector<jobs::TaskRef> reversed(regular.tasks.rbegin(), regular.tasks.rend());
  QUON_TRY(planner.plan_checked(regular.plan, reversed, config.scheduler_config, commit));
  const uint64_t n = reversed.size();
  for (scheduler::WorkerPlan& w : regular.plan.workers) {
    const uint64_t start = n - std::min<uint64_t>(w.end, n);
    w.end = n - std::min<uint64_t>(w.start, n);
    w.start = start;
  }
  return out;
}

live::Result<TestRegistry::Simulation> TestRegistry::simulate(const live::SessionConfig& config) const {
  std::vector<jobs::TaskRef> all;
  std::vector<jobs::TaskRef> selected;
  all.reserve(tests.size());
  uint64_t position = 0;
  for (const auto& [name, def] : tests) {
    jobs::TaskRef task = def->create_task(jobs::TaskId{position++, std::nullopt}, config.scheduler_config, 1);
    if (is_selected(def->def())) selected.push_back(task);
    all.push_back(std::move(task));
  }
  auto selected_plan = QUON_TRY(build_plan(config, selected, false));
  auto all_plan = QUON_TRY(build_plan(config, all, false));
  const size_t reg = static_cast<size_t>(QueueId::Regular);
  const scheduler::QueuePlan& shown = config.skip_redundant ? selected_plan.queues[reg] : all_plan.queues[reg];
  scheduler::log_work_plan(shown.plan, shown.tasks, false);
  return Simulation{std::move(selected_plan.queues[reg].plan), std::move(all_plan.queues[reg].plan)};
}

}  // namespace quon::select
