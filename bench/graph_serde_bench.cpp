// The graph stream: writing and reading many shared records with interned
// names and back-references, through the in-memory sink and source.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "graph_serde/graph_serde.hpp"

namespace gs = quon::graph_serde;
using quon::infra::Result;

namespace {

struct Rec {
  static constexpr std::string_view record_name = "Rec";
  std::string_view name;
  uint32_t value = 0;
  std::vector<const Rec*> refs;
  Result<void> serialize(gs::SerializeSession& s, gs::Sink& out) const {
    // The order of the fields here must match `deserialize_fields`: both pass name, value and
    // refs, and the reader takes them back in that order.
    return gs::write_fields(s, out, name, value, refs);
  }
  Result<void> deserialize_fields(gs::DeserializeSession& s, gs::Source& in) {
    return gs::read_fields(s, in, name, value, refs);
  }
};

// n records; each refers to a few earlier ones and shares one of 64 names.
struct Graph {
  quon::infra::StableAllocHandle arena = quon::infra::StableAlloc::create();
  std::vector<Rec> recs;
  std::vector<const Rec*> roots;
  // `recs` gets its full size here and must not grow later, because `refs` and `roots` hold
  // addresses of its elements.
  explicit Graph(size_t n) : recs(n) {
    for (size_t i = 0; i < n; ++i) {
      recs[i].name = arena->intern_str("module.name." + std::to_string(i % 64));
      recs[i].value = static_cast<uint32_t>(i);
      // The distances are 1, 4 and 9, cut off at the start: record 5 refers to 4 and 1, record 0
      // to none. All edges point backwards, so the graph has no cycles.
      for (size_t k = 1; k <= 3 && k * k <= i; ++k) recs[i].refs.push_back(&recs[i - k * k]);
      roots.push_back(&recs[i]);
    }
  }
};

std::vector<uint8_t> encode(const Graph& g) {
  std::vector<uint8_t> out;
  gs::VecWriter w(out);
  gs::Sink sink(w);
  gs::SerializeSession s;
  (void)gs::serialize(g.roots, s, sink);
  (void)sink.flush();
  // The sink is flushed before the return, so that bytes still held in it reach `out`.
  return out;
}

void BM_Write(benchmark::State& state) {
  Graph g(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode(g);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Write)->Arg(1000)->Arg(100000);

void BM_Read(benchmark::State& state) {
  Graph g(static_cast<size_t>(state.range(0)));
  const auto bytes = encode(g);
  for (auto _ : state) {
    // A fresh session and arena for each pass, so that no pass can reuse records decoded by an
    // earlier one.
    gs::DeserializeSession d(quon::infra::StableAlloc::create());
    gs::SpanReader r(bytes);
    gs::Source in(r);
    auto back = gs::deserialize<std::vector<const Rec*>>(d, in);
    benchmark::DoNotOptimize(back);
    // This runs inside the timed loop, so its cost is part of the read time.
    d.drop_cached(gs::type_id<Rec>());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Read)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
