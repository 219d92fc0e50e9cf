// Scheduling overhead of a whole run: the master, its forked vassal and 8
// forked workers run N scripted empty tests (the worker hooks return at
// once), so the time is the engine's: hub messages, the job and test
// schedulers, the retry and report bookkeeping, the finished-test hook.
// One run per benchmark; setup (the stand-in KV service) is not timed.
// Time: the node process from build to exit. Counters: run_s, the master's
// `run`; per_test_us, run_s / N; master_cpu_per_test_us, the master process's
// CPU time (build, load, collection, run) / N. N = 0 is a run with nothing to
// do (no change since the baseline): the master ends at once, while its
// workers are still starting, and the time is that of the way down.
#include <benchmark/benchmark.h>

#include <chrono>

#include "infra/log.hpp"
#include "run/testing/master_harness.hpp"

namespace {

namespace rt = quon::run::testing;

void BM_ScriptedRun(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  quon::log::set_threshold(quon::log::WARNING);
  quon::kv::testing::KvStub kv;
  if (kv.port() == 0) {
    state.SkipWithError("the stand-in KV service did not start");
    return;
  }
  rt::ScriptedNode node;
  for (size_t i = 0; i < n; ++i) node.tests.push_back("test_" + std::to_string(i));
  node.kv_addr = kv.addr();
  node.workers_per_node = static_cast<uint64_t>(state.range(1));
  rt::NodeOutcome out;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rt::NodeProcess p(node);
    out = p.wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (!out.error.empty() || out.exit_status != 0 || out.finished.size() < n) {
    state.SkipWithError(("the run failed: " + out.error).c_str());
    return;
  }
  state.counters["run_s"] = out.run_wall_s;
  if (n == 0) return;
  state.counters["per_test_us"] = out.run_wall_s * 1e6 / static_cast<double>(n);
  state.counters["master_cpu_per_test_us"] = out.master_cpu_s * 1e6 / static_cast<double>(n);
}
BENCHMARK(BM_ScriptedRun)
    ->Args({1000, 8})
    ->Args({5000, 8})
    ->Args({5000, 1})
    ->Args({0, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
