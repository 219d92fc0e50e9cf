// The arena's hot paths: interning, StableMap lookups and insertions, and
// StableVec pushes, beside the standard containers on the same keys.
//
// Each benchmark reports `heap_allocs/op`, the number of ordinary heap
// allocations per operation (counted through heap_allocs.hpp); the arena's
// own chunks are reported apart as `arena_chunks`. Interning and lookups are
// meant to stay at or near zero heap allocations per call.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "heap_allocs.hpp"
#include "infra/siphash.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"

namespace quon::infra {
namespace {

constexpr size_t N = 1'000'000;

// 1M distinct short names ("mod_<n>.f" and the like, 8 to 16 bytes).
const std::vector<std::string>& keys() {
  // Built on the first call and unchanged afterwards; the views in `shuffled` and in the standard
  // maps point into these strings.
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    v.reserve(N);
    // The multiplier and the modulus have no common factor and N is below the modulus, so no
    // number comes up twice. The numbers are not in rising order either: i = 1 gives mod_7919.f,
    // and i = 1263 gives 10,001,697 - 10,000,019, that is mod_1678.f.
    for (size_t i = 0; i < N; ++i) v.push_back("mod_" + std::to_string(i * 7919 % 10'000'019) + ".f");
    return v;
  }();
  return k;
}

// The same keys in another order, for lookups.
const std::vector<std::string_view>& shuffled() {
  static const std::vector<std::string_view> s = [] {
    std::vector<std::string_view> v(keys().begin(), keys().end());
    // The seed is fixed, so repeated runs of the same build look the keys up in the same order.
    std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
    return v;
  }();
  return s;
}

// Measures the allocations between its construction and `finish`. Construct it after the setup,
// whose allocations would otherwise count, and call `finish` once the timed loop has ended, when
// the iteration count is final. The counter is global to the process, so allocations on other
// threads would count too.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(g_heap_allocs.load()) {}
  void finish(double ops_per_iteration) {
    const double allocs = static_cast<double>(g_heap_allocs.load() - start_);
    // An average over all passes: 6,000 allocations in 3 passes of 1,000,000 operations give
    // 0.002.
    state_.counters["heap_allocs/op"] = allocs / (ops_per_iteration * static_cast<double>(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

void BM_InternNew(benchmark::State& state) {
  // Fetched before the counter starts, so that building the keys is neither counted nor timed.
  const auto& k = keys();
  size_t chunks = 0;
  AllocCounter count(state);
  for (auto _ : state) {
    // The arena is new in each pass, so every key is a text it has not seen; creating it counts
    // towards the time and the allocations.
    StableAllocHandle arena = StableAlloc::create();
    for (const std::string& s : k) benchmark::DoNotOptimize(arena->intern_str(s));
    chunks = arena->allocator().chunk_count();
  }
  count.finish(N);
  state.counters["arena_chunks"] = static_cast<double>(chunks);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_InternNew)->Unit(benchmark::kMillisecond);

void BM_InternExisting(benchmark::State& state) {
  StableAllocHandle arena = StableAlloc::create();
  // Fills the arena outside the timed loop, so that each call in the loop asks for a text that is
  // already there.
  for (const std::string& s : keys()) arena->intern_str(s);
  const size_t chunks = arena->allocator().chunk_count();
  AllocCounter count(state);
  for (auto _ : state) {
    for (std::string_view s : shuffled()) benchmark::DoNotOptimize(arena->intern_str(s));
  }
  count.finish(N);
  // Only the growth since the setup: zero means that the repeated calls needed no new chunk.
  state.counters["new_arena_chunks"] = static_cast<double>(arena->allocator().chunk_count() - chunks);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_InternExisting)->Unit(benchmark::kMillisecond);

void BM_StableMap_Insert(benchmark::State& state) {
  StableAllocHandle arena = StableAlloc::create();
  // The keys are interned beforehand, which leaves only the map's own work in the timed loop.
  std::vector<std::string_view> interned;
  for (const std::string& s : keys()) interned.push_back(arena->intern_str(s));
  AllocCounter count(state);
  for (auto _ : state) {
    StableMap<std::string_view, uint32_t> m(*arena);
    uint32_t i = 0;
    for (std::string_view s : interned) m.insert_check(s, i++);
    benchmark::DoNotOptimize(m.len());
  }
  count.finish(N);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_StableMap_Insert)->Unit(benchmark::kMillisecond);

void BM_UnorderedMap_Insert(benchmark::State& state) {
  AllocCounter count(state);
  for (auto _ : state) {
    std::unordered_map<std::string_view, uint32_t> m;
    uint32_t i = 0;
    // The map's keys are views into the strings of `keys`, so no text is copied, and the
    // allocations counted are the map's own.
    for (const std::string& s : keys()) m.emplace(s, i++);
    benchmark::DoNotOptimize(m.size());
  }
  count.finish(N);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_UnorderedMap_Insert)->Unit(benchmark::kMillisecond);

void BM_StableMap_Lookup(benchmark::State& state) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::string_view, uint32_t> m(*arena);
  uint32_t i = 0;
  for (const std::string& s : keys()) m.insert_check(arena->intern_str(s), i++);
  AllocCounter count(state);
  uint64_t sum = 0;
  for (auto _ : state) {
    // The result is dereferenced without a test because `shuffled` is a permutation of the
    // inserted keys, so each lookup finds its entry. Looking up other keys here would need a
    // check. Adding up the values keeps the compiler from dropping the lookups.
    for (std::string_view s : shuffled()) sum += *m.get(s);
  }
  benchmark::DoNotOptimize(sum);
  count.finish(N);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_StableMap_Lookup)->Unit(benchmark::kMillisecond);

void BM_UnorderedMap_Lookup(benchmark::State& state) {
  std::unordered_map<std::string_view, uint32_t> m;
  uint32_t i = 0;
  for (const std::string& s : keys()) m.emplace(s, i++);
  AllocCounter count(state);
  uint64_t sum = 0;
  for (auto _ : state) {
    // As in the StableMap benchmark, each key is present, so `find` does not return the end
    // iterator.
    for (std::string_view s : shuffled()) sum += m.find(s)->second;
  }
  benchmark::DoNotOptimize(sum);
  count.finish(N);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_UnorderedMap_Lookup)->Unit(benchmark::kMillisecond);

// The same lookups with the maps' own key hash in the standard map, to tell
// the hash's cost from the table's.
struct SipTextHash {
  size_t operator()(std::string_view s) const { return TextKey::hash(s); }
};
// Differs from BM_UnorderedMap_Lookup only in the hash function, so the gap between the two is the
// price of the hash.
void BM_UnorderedMapSipHash_Lookup(benchmark::State& state) {
  std::unordered_map<std::string_view, uint32_t, SipTextHash> m;
  uint32_t i = 0;
  for (const std::string& s : keys()) m.emplace(s, i++);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (std::string_view s : shuffled()) sum += m.find(s)->second;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_UnorderedMapSipHash_Lookup)->Unit(benchmark::kMillisecond);

// The hash without a table. It walks the keys in the order they were built, not shuffled, so it
// has fewer cache misses than the lookups and is a lower bound for their hashing share.
void BM_TextKeyHash(benchmark::State& state) {
  uint64_t acc = 0;
  for (auto _ : state) {
    for (const std::string& s : keys()) acc += TextKey::hash(s);
  }
  benchmark::DoNotOptimize(acc);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_TextKeyHash)->Unit(benchmark::kMillisecond);

void BM_StableVec_Push(benchmark::State& state) {
  AllocCounter count(state);
  for (auto _ : state) {
    StableAllocHandle arena = StableAlloc::create();
    StableVec<uint64_t> v(*arena);
    for (uint64_t i = 0; i < N; ++i) v.push(i);
    // Reading the last element also relies on all N pushes having been made.
    benchmark::DoNotOptimize(v.get(N - 1));
  }
  count.finish(N);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_StableVec_Push)->Unit(benchmark::kMillisecond);

void BM_StdVector_Push(benchmark::State& state) {
  AllocCounter count(state);
  for (auto _ : state) {
    std::vector<uint64_t> v;
    // There is deliberately no `reserve`: growing and moving the elements is part of what is
    // compared with StableVec.
    for (uint64_t i = 0; i < N; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  count.finish(N);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_StdVector_Push)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quon::infra

BENCHMARK_MAIN();
