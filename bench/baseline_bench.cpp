// Baseline save and load end to end: a program graph of 1,000 to 200,000 code
// units saved through the KV client into the stand-in KV service
// (tests/servers/kv_stub.py, started here) and loaded back, over plain TCP
// (and over TLS 1.3 at 100,000 units). Save covers the coverage
// normalisation, the graph stream, Zstandard level 3, connecting and the put;
// load covers the get, decompression, reading the graph into a fresh arena and
// dropping it again (the drop is part of what a load costs its caller).
//
// Counters: `cpu/unit` is the CPU time per code unit (flat when the cost
// grows with the graph and no faster), `heap_allocs/unit` the ordinary heap
// allocations of a load per unit (counted through heap_allocs.hpp),
// `compressed_bytes` the stored value's size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "core/baseline.hpp"
#include "core/pgraph_serde.hpp"
#include "core/testing/large_graph.hpp"
#include "heap_allocs.hpp"
#include "infra/log.hpp"
#include "kv/connect.hpp"
#include "kv/testing/stub_process.hpp"
#include "run/baseline_save.hpp"

namespace {

namespace core = quon::core;
namespace kvt = quon::kv::testing;

struct Servers {
  kvt::KvStub plain;
  kvt::KvStub tls{kvt::tls_args()};
  quon::env::RoleConfig plain_role = kvt::role_for(plain.addr(), true);
  quon::env::RoleConfig tls_role = kvt::role_for(tls.addr(), false, kvt::certs_dir());

  Servers() { quon::log::set_threshold(quon::log::WARNING); }  // no line per save
  bool up() const { return plain.port() != 0 && tls.port() != 0; }
  const quon::env::RoleConfig& role(bool use_tls) const { return use_tls ? tls_role : plain_role; }
};

Servers& servers() {
  static Servers s;
  return s;
}

// One graph per size, built once.
core::testing::GraphBuilder& graph(uint32_t units) {
  static std::map<uint32_t, std::unique_ptr<core::testing::GraphBuilder>> graphs;
  auto& g = graphs[units];
  if (!g) {
    g = std::make_unique<core::testing::GraphBuilder>();
    core::testing::add_project(*g, units);
  }
  return *g;
}

void per_unit(benchmark::State& state, uint32_t units) {
  state.counters["units"] = units;
  state.counters["cpu/unit"] =
      benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BaselineSave(benchmark::State& state) {
  Servers& s = servers();
  const uint32_t units = static_cast<uint32_t>(state.range(0));
  const auto& role = s.role(state.range(1) != 0);
  if (!s.up()) return state.SkipWithError("the KV stand-in did not start");
  auto& g = graph(units);
  for (auto _ : state) {
    auto r = quon::run::save_baseline(g.graph, role, g.graph.job->id);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
  }
  auto kv = quon::kv::connect(role);
  if (!kv) return state.SkipWithError(kv.error().to_string().c_str());
  auto value = (*kv)->get_owned(quon::kv::NS_PROGRAM_GRAPHS, g.graph.job->id.bytes);
  if (!value) return state.SkipWithError(value.error().to_string().c_str());
  state.counters["compressed_bytes"] = static_cast<double>(value->size());
  per_unit(state, units);
}

void BM_BaselineLoad(benchmark::State& state) {
  Servers& s = servers();
  const uint32_t units = static_cast<uint32_t>(state.range(0));
  const auto& role = s.role(state.range(1) != 0);
  if (!s.up()) return state.SkipWithError("the KV stand-in did not start");
  auto& g = graph(units);
  if (auto r = quon::run::save_baseline(g.graph, role, g.graph.job->id); !r)
    return state.SkipWithError(r.error().to_string().c_str());
  const uint64_t allocs_before = g_heap_allocs.load();
  for (auto _ : state) {
    auto kv = quon::kv::connect(role);
    if (!kv) return state.SkipWithError(kv.error().to_string().c_str());
    auto loaded = core::PGraph::load_by_job_id(quon::infra::StableAllocHandle(quon::infra::StableAlloc::create()), **kv,
                                               g.graph.job->id);
    if (!loaded) return state.SkipWithError(loaded.error().to_string().c_str());
    if (loaded->modules.len() != g.graph.modules.len()) return state.SkipWithError("the graph read back differs");
    {
      auto drop = std::move(*loaded);
    }
  }
  const double allocs = static_cast<double>(g_heap_allocs.load() - allocs_before);
  state.counters["heap_allocs/unit"] = allocs / static_cast<double>(state.iterations()) / units;
  per_unit(state, units);
}

// The graph stream alone, without compression or the KV service: what the
// save and the load spend in writing and reading records.
class CountingWriter final : public quon::graph_serde::ByteWriter {
 public:
  quon::infra::Result<void> write_all(std::span<const uint8_t> bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  quon::infra::Result<void> flush() override { return {}; }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

void BM_GraphStreamWrite(benchmark::State& state) {
  const uint32_t units = static_cast<uint32_t>(state.range(0));
  auto& g = graph(units);
  uint64_t bytes = 0;
  for (auto _ : state) {
    CountingWriter writer;
    quon::graph_serde::SerializeSession session;
    quon::graph_serde::Sink sink(writer);
    if (auto r = quon::graph_serde::serialize(g.graph, session, sink); !r)
      return state.SkipWithError(r.error().to_string().c_str());
    if (auto r = sink.flush(); !r) return state.SkipWithError(r.error().to_string().c_str());
    bytes = writer.bytes();
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
  per_unit(state, units);
}

void BM_GraphStreamRead(benchmark::State& state) {
  const uint32_t units = static_cast<uint32_t>(state.range(0));
  auto& g = graph(units);
  std::vector<uint8_t> bytes;
  {
    quon::graph_serde::VecWriter writer(bytes);
    quon::graph_serde::SerializeSession session;
    quon::graph_serde::Sink sink(writer);
    if (auto r = quon::graph_serde::serialize(g.graph, session, sink); !r)
      return state.SkipWithError(r.error().to_string().c_str());
    if (auto r = sink.flush(); !r) return state.SkipWithError(r.error().to_string().c_str());
  }
  for (auto _ : state) {
    quon::graph_serde::SpanReader reader(bytes);
    quon::graph_serde::Source source(reader);
    quon::graph_serde::DeserializeSession session(quon::infra::StableAlloc::create());
    auto loaded = quon::graph_serde::deserialize<core::PGraph>(session, source);
    if (!loaded) return state.SkipWithError(loaded.error().to_string().c_str());
    core::adopt_session_records(*loaded, std::move(session));
    {
      auto drop = std::move(*loaded);
    }
  }
  per_unit(state, units);
}

void stream_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"units"});
  for (int64_t units : {1'000, 20'000, 100'000, 200'000}) b->Args({units});
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_GraphStreamWrite)->Apply(stream_sizes);
BENCHMARK(BM_GraphStreamRead)->Apply(stream_sizes);

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"units", "tls"});
  for (int64_t units : {1'000, 20'000, 100'000, 200'000}) b->Args({units, 0});
  b->Args({100'000, 1});
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BaselineSave)->Apply(sizes);
BENCHMARK(BM_BaselineLoad)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
