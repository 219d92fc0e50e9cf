// The collection's hand-over from the vassal to the master: the message with
// the collected tests and the ids pytest deselected, made from the package's
// lists, encoded, and decoded on the other side. Shaped like click's suite:
// 2,459 tests run, 31,000 parametrized stress tests deselected by default,
// their ids long and sharing a prefix. Arguments: tests, deselected ids.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "infra/log.hpp"
#include "run/collect_messages.hpp"

namespace {

namespace run = quon::run;

void BM_CollectionHandOver(benchmark::State& state) {
  quon::log::set_threshold(quon::log::WARNING);
  std::vector<run::CollectedTest> tests;
  for (int64_t i = 0; i < state.range(0); ++i)
    tests.push_back(
        {"tests/test_options.py::test_option_" + std::to_string(i) + "[param-" + std::to_string(i % 7) + "]",
         {"runner", "monkeypatch"},
         quon::jobs::QueueId::Regular});
  std::vector<std::string> ids;
  static const char* names[] = {"test_stress_thread_pool_with_exit", "test_stress_logging_sequential_invocations",
                                "test_stress_concurrent_runner_isolation"};
  for (int64_t i = 0; i < state.range(1); ++i)
    ids.push_back(std::string("tests/test_stream_lifecycle.py::") + names[i % 3] + "[" + std::to_string(i / 3) + "]");
  size_t bytes = 0;
  for (auto _ : state) {
    run::CollectedTestsMsg m;
    m.tests = tests;
    m.deselected = decltype(m.deselected)(ids.begin(), ids.end());
    const std::vector<uint8_t> wire = run::encode_vassal2sched(run::Vassal2SchedMsg{std::move(m), {}});
    auto back = run::decode_vassal2sched(wire);
    if (!back) {
      state.SkipWithError("the message did not decode");
      return;
    }
    bytes = wire.size();
    benchmark::DoNotOptimize(back);
  }
  state.counters["wire_kb"] = static_cast<double>(bytes) / 1024.0;
}

}  // namespace

BENCHMARK(BM_CollectionHandOver)->Args({193, 0})->Args({2459, 31000})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
