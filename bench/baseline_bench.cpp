// Baseline save and load end to end: a 20,000-unit program graph saved
// through the KV client into the stand-in KV service
// (tests/servers/kv_stub.py, started here) and loaded back, over plain TCP and
// over TLS 1.3. Save covers the coverage normalisation, the graph stream,
// Zstandard level 3, connecting and the put; load covers the get,
// decompression and reading the graph into a fresh arena (whose destruction
// is not timed). The counter compressed_bytes is the stored value's size.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/baseline.hpp"
#include "core/large_graph_test_util.hpp"
#include "infra/log.hpp"
#include "kv/connect.hpp"
#include "kv/stub_process.hpp"

namespace {

namespace core = quon::core;
namespace kvt = quon::kv::testing;

constexpr uint32_t UNITS = 20'000;

struct Setup {
  core::testing::GraphBuilder graph;
  kvt::KvStub plain;
  kvt::KvStub tls{kvt::tls_args()};
  quon::env::RoleConfig plain_role = kvt::role_for(plain.addr(), true);
  quon::env::RoleConfig tls_role = kvt::role_for(tls.addr(), false, kvt::certs_dir());
  size_t compressed = 0;

  Setup() {
    core::testing::add_project(graph, UNITS);
    quon::log::set_threshold(quon::log::WARNING);  // no line per save
  }
  const quon::env::RoleConfig& role(bool use_tls) const { return use_tls ? tls_role : plain_role; }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_BaselineSave(benchmark::State& state) {
  Setup& s = setup();
  const auto& role = s.role(state.range(0) != 0);
  if (s.plain.port() == 0 || s.tls.port() == 0) return state.SkipWithError("the KV stand-in did not start");
  for (auto _ : state) {
    auto r = s.graph.graph.save(role, s.graph.graph.job->id);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
  }
  auto kv = quon::kv::connect(role);
  if (!kv) return state.SkipWithError(kv.error().to_string().c_str());
  auto value = (*kv)->get_owned(quon::kv::NS_PROGRAM_GRAPHS, s.graph.graph.job->id.bytes);
  if (!value) return state.SkipWithError(value.error().to_string().c_str());
  state.counters["compressed_bytes"] = static_cast<double>(value->size());
  state.counters["units"] = UNITS;
}

void BM_BaselineLoad(benchmark::State& state) {
  Setup& s = setup();
  const auto& role = s.role(state.range(0) != 0);
  if (auto r = s.graph.graph.save(role, s.graph.graph.job->id); !r) return state.SkipWithError(r.error().to_string().c_str());
  for (auto _ : state) {
    auto kv = quon::kv::connect(role);
    if (!kv) return state.SkipWithError(kv.error().to_string().c_str());
    auto loaded = core::PGraph::load_by_job_id(quon::infra::StableAlloc::create(), **kv, s.graph.graph.job->id);
    if (!loaded) return state.SkipWithError(loaded.error().to_string().c_str());
    if (loaded->modules.len() != s.graph.graph.modules.len()) return state.SkipWithError("the graph read back differs");
    state.PauseTiming();
    { auto drop = std::move(*loaded); }
    state.ResumeTiming();
  }
  state.counters["units"] = UNITS;
}

BENCHMARK(BM_BaselineSave)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLoad)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
