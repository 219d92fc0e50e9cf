// The program graph's hot paths: recording into a dependency collector (the
// probe callback's address-keyed insertions), the collector fingerprint, and
// interning a known source root, beside std::unordered_set on the same keys.
//
// Each benchmark reports `heap_allocs/op`, ordinary heap allocations per
// operation (counted through heap_allocs.hpp). Recording a record that is
// already present, and interning a known root, are meant to allocate nothing.
#include <atomic>
#include <cstdlib>
#include <new>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/code_unit.hpp"
#include "core/deps_collector.hpp"
#include "env/roots/source_root.hpp"
#include "heap_allocs.hpp"

namespace quon::core {
namespace {

// Stand-ins for arena records: only their addresses are used.
std::vector<CodeUnit*> unit_addresses(size_t n) {
  static std::vector<uint64_t> storage(1 << 20);
  std::vector<CodeUnit*> v;
  for (size_t i = 0; i < n; ++i) v.push_back(reinterpret_cast<CodeUnit*>(&storage[(i * 7919) % storage.size()]));
  return v;
}

void report_allocs(benchmark::State& state, uint64_t before, uint64_t ops) {
  state.counters["heap_allocs/op"] =
      benchmark::Counter(double(g_heap_allocs.load() - before) / double(ops == 0 ? 1 : ops));
}

// Units executed again and again by one test: every insertion finds its key.
void BM_RecordPresent_Collector(benchmark::State& state) {
  const auto units = unit_addresses(state.range(0));
  DepsCollector c("t");
  for (CodeUnit* u : units) c.add_callee(u);
  const uint64_t before = g_heap_allocs.load();
  uint64_t ops = 0;
  for (auto _ : state) {
    for (CodeUnit* u : units) c.add_callee(u);
    ops += units.size();
  }
  benchmark::DoNotOptimize(c.units.size());
  report_allocs(state, before, ops);
}
BENCHMARK(BM_RecordPresent_Collector)->Arg(64)->Arg(4096);

void BM_RecordPresent_StdUnorderedSet(benchmark::State& state) {
  const auto units = unit_addresses(state.range(0));
  std::unordered_set<CodeUnit*> set;
  for (CodeUnit* u : units) set.insert(u);
  const uint64_t before = g_heap_allocs.load();
  uint64_t ops = 0;
  for (auto _ : state) {
    for (CodeUnit* u : units) set.insert(u);
    ops += units.size();
  }
  benchmark::DoNotOptimize(set.size());
  report_allocs(state, before, ops);
}
BENCHMARK(BM_RecordPresent_StdUnorderedSet)->Arg(64)->Arg(4096);

// A fresh collector per test filling up with new units.
void BM_RecordNew_Collector(benchmark::State& state) {
  const auto units = unit_addresses(state.range(0));
  const uint64_t before = g_heap_allocs.load();
  uint64_t ops = 0;
  for (auto _ : state) {
    DepsCollector c("t");
    for (CodeUnit* u : units) c.add_callee(u);
    benchmark::DoNotOptimize(c.units.size());
    ops += units.size();
  }
  report_allocs(state, before, ops);
}
BENCHMARK(BM_RecordNew_Collector)->Arg(64)->Arg(4096);

void BM_RecordNew_StdUnorderedSet(benchmark::State& state) {
  const auto units = unit_addresses(state.range(0));
  const uint64_t before = g_heap_allocs.load();
  uint64_t ops = 0;
  for (auto _ : state) {
    std::unordered_set<CodeUnit*> set;
    for (CodeUnit* u : units) set.insert(u);
    benchmark::DoNotOptimize(set.size());
    ops += units.size();
  }
  report_allocs(state, before, ops);
}
BENCHMARK(BM_RecordNew_StdUnorderedSet)->Arg(64)->Arg(4096);

void BM_Fingerprint(benchmark::State& state) {
  const auto units = unit_addresses(state.range(0));
  DepsCollector c("t");
  for (CodeUnit* u : units) c.add_callee(u);
  for (auto _ : state) benchmark::DoNotOptimize(c.hash());
}
BENCHMARK(BM_Fingerprint)->Arg(64)->Arg(4096);

void BM_InternKnownUri(benchmark::State& state) {
  env::SourceRootRegistry::init();
  auto& reg = env::SourceRootRegistry::global();
  reg.intern(env::SourceRoot::uri("gh/acme/app"));
  const uint64_t before = g_heap_allocs.load();
  uint64_t ops = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg.intern(env::SourceRoot::uri("gh/acme/app")));
    ++ops;
  }
  report_allocs(state, before, ops);
}
BENCHMARK(BM_InternKnownUri);

}  // namespace
}  // namespace quon::core

BENCHMARK_MAIN();
