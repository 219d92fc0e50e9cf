// The test layer's planning: `TestRegistry::build_plan` and the work planner
// alone on 10,000 tests over 16 workers (one node), side by side with and
// without fixtures, and in scheduling (planned times stored) and simulation
// mode. The tests sit in 500 modules of 20 tests (5 classes of 4), with
// times from 10 ms to 2 s; with fixtures each test uses a session, a package,
// a module, a class and a function fixture. Setup (registry, tasks) is not
// timed. Counters: max_s is the plan's latest finish time in seconds.
#include <benchmark/benchmark.h>

#include <random>

#include "infra/log.hpp"
#include "select/test_registry.hpp"
#include "select/work_planner.hpp"

namespace {

namespace sel = quon::select;
namespace jobs = quon::jobs;
namespace sch = quon::scheduler;
using namespace std::chrono_literals;

constexpr int TESTS = 10'000;
constexpr int PER_MODULE = 20;
constexpr uint64_t WORKERS = 16;

struct Setup {
  sel::TestRegistry reg{quon::infra::StableAlloc::create()};
  std::vector<jobs::TaskRef> tasks;
  quon::live::SessionConfig config;

  explicit Setup(bool with_fixtures) {
    quon::log::set_threshold(quon::log::WARNING);
    config.parallel_config.total_nodes = 1;
    config.parallel_config.workers_per_node = WORKERS;
    std::mt19937 rng(42);
    sel::FixtureRef session = reg.add_fixture("db", {3s, sel::FixtureScope::Session});
    sel::FixtureRef fn = reg.add_fixture("tmp_path", {5ms, sel::FixtureScope::Function});
    for (int i = 0; i < TESTS; ++i) {
      const int mod = i / PER_MODULE;
      const int pkg = mod / 20;
      const std::string path = fmt::format("pkg{}/tests/test_m{}.py", pkg, mod);
      const std::string name = fmt::format("{}::TestC{}::test_{}", path, (i % PER_MODULE) / 4, i);
      std::vector<sel::FixtureRef> fx;
      if (with_fixtures) {
        fx = {session, reg.add_fixture(fmt::format("pkg{}_env", pkg), {200ms, sel::FixtureScope::Package}),
              reg.add_fixture(fmt::format("m{}_data", mod), {100ms, sel::FixtureScope::Module}),
              reg.add_fixture(fmt::format("m{}_c{}", mod, (i % PER_MODULE) / 4), {50ms, sel::FixtureScope::Class}), fn};
      }
      const auto elapsed = std::chrono::milliseconds(10 + rng() % 1990);
      sel::TestDef* d =
          reg.insert_test(name, elapsed, path, sel::module_name_of_path(path), fx, jobs::QueueId::Regular);
      tasks.push_back(d->create_task({static_cast<uint64_t>(i), std::nullopt}, config.scheduler_config, 1));
    }
  }
};

Setup& setup(bool with_fixtures) {
  static Setup plain(false);
  static Setup fixtures(true);
  return with_fixtures ? fixtures : plain;
}

void BM_BuildPlan(benchmark::State& state) {
  Setup& s = setup(state.range(0) != 0);
  const bool commit = state.range(1) != 0;
  double max_s = 0;
  for (auto _ : state) {
    auto plan = s.reg.build_plan(s.config, s.tasks, commit);
    if (!plan) state.SkipWithError(plan.error().to_string().c_str());
    max_s = std::chrono::duration<double>(plan->queues[2].plan.max_time).count();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["max_s"] = max_s;
  state.SetItemsProcessed(state.iterations() * TESTS);
}
BENCHMARK(BM_BuildPlan)->ArgNames({"fixtures", "commit"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Planner(benchmark::State& state) {
  Setup& s = setup(state.range(0) != 0);
  sel::TestWorkPlanner planner(s.reg);
  double max_s = 0;
  for (auto _ : state) {
    sch::WorkPlan plan;
    for (uint64_t w = 0; w < WORKERS; ++w) plan.add_worker(w, std::chrono::seconds(w % 3));
    auto r = planner.plan_checked(plan, s.tasks, s.config.scheduler_config, false);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    max_s = std::chrono::duration<double>(plan.max_time).count();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["max_s"] = max_s;
  state.SetItemsProcessed(state.iterations() * TESTS);
}
BENCHMARK(BM_Planner)->ArgName("fixtures")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
