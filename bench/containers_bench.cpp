// StableMap and StableSet lookups beside absl's flat hash containers on the
// same keys, at 1k to 1M keys: text keys (interned names of 8 to 16 bytes, the
// name tables) and record addresses (the identity sets). absl is only a
// yardstick here; nothing in the engine links it.
//
// Every lookup finds its key; the keys are looked up in a shuffled order so
// that large tables pay their cache misses as the engine's tables do.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>

#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"

namespace quon::infra {
namespace {

struct TextKeys {
  std::vector<std::string> owned;
  std::vector<std::string_view> probes;  // the same texts, shuffled
};

const TextKeys& text_keys(size_t n) {
  static std::map<size_t, TextKeys> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (fresh) {
    TextKeys& k = it->second;
    k.owned.reserve(n);
    for (size_t i = 0; i < n; ++i) k.owned.push_back("mod_" + std::to_string(i * 7919 % 10'000'019) + ".f");
    k.probes.assign(k.owned.begin(), k.owned.end());
    std::shuffle(k.probes.begin(), k.probes.end(), std::mt19937_64(42));
  }
  return it->second;
}

// Records of 48 bytes, like the symbol records keyed by identity.
struct Record {
  uint64_t fields[6];
};

void lookups(benchmark::State& state, size_t n) { state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n)); }

void BM_StableMap_TextLookup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const TextKeys& k = text_keys(n);
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::string_view, uint32_t> m(*arena);
  uint32_t i = 0;
  for (const std::string& s : k.owned) m.insert_check(arena->intern_str(s), i++);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (std::string_view s : k.probes) sum += *m.get(s);
  }
  benchmark::DoNotOptimize(sum);
  lookups(state, n);
}

void BM_AbslFlatMap_TextLookup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const TextKeys& k = text_keys(n);
  StableAllocHandle arena = StableAlloc::create();
  absl::flat_hash_map<std::string_view, uint32_t> m;
  uint32_t i = 0;
  for (const std::string& s : k.owned) m.emplace(arena->intern_str(s), i++);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (std::string_view s : k.probes) sum += m.find(s)->second;
  }
  benchmark::DoNotOptimize(sum);
  lookups(state, n);
}

struct Records {
  std::vector<Record*> inserted;
  std::vector<Record*> probes;
};

Records records(StableAlloc& arena, size_t n) {
  Records r;
  for (size_t i = 0; i < n; ++i) r.inserted.push_back(new (arena.allocate(sizeof(Record), alignof(Record))) Record{{i, 0, 0, 0, 0, 0}});
  r.probes = r.inserted;
  std::shuffle(r.probes.begin(), r.probes.end(), std::mt19937_64(42));
  return r;
}

void BM_StableSet_PointerLookup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StableAllocHandle arena = StableAlloc::create();
  const Records r = records(*arena, n);
  StableSet<Record*> s(*arena);
  for (Record* p : r.inserted) s.insert_check(p);
  uint64_t found = 0;
  for (auto _ : state) {
    for (Record* p : r.probes) found += s.contains(p);
  }
  benchmark::DoNotOptimize(found);
  lookups(state, n);
}

void BM_AbslFlatSet_PointerLookup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StableAllocHandle arena = StableAlloc::create();
  const Records r = records(*arena, n);
  absl::flat_hash_set<Record*> s;
  for (Record* p : r.inserted) s.insert(p);
  uint64_t found = 0;
  for (auto _ : state) {
    for (Record* p : r.probes) found += s.contains(p);
  }
  benchmark::DoNotOptimize(found);
  lookups(state, n);
}

void BM_StableMap_TextInsert(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const TextKeys& k = text_keys(n);
  StableAllocHandle arena = StableAlloc::create();
  std::vector<std::string_view> interned;
  for (const std::string& s : k.owned) interned.push_back(arena->intern_str(s));
  for (auto _ : state) {
    StableMap<std::string_view, uint32_t> m(*arena);
    uint32_t i = 0;
    for (std::string_view s : interned) m.insert_check(s, i++);
    benchmark::DoNotOptimize(m.len());
  }
  lookups(state, n);
}

void BM_AbslFlatMap_TextInsert(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const TextKeys& k = text_keys(n);
  StableAllocHandle arena = StableAlloc::create();
  std::vector<std::string_view> interned;
  for (const std::string& s : k.owned) interned.push_back(arena->intern_str(s));
  for (auto _ : state) {
    absl::flat_hash_map<std::string_view, uint32_t> m;
    uint32_t i = 0;
    for (std::string_view s : interned) m.emplace(s, i++);
    benchmark::DoNotOptimize(m.size());
  }
  lookups(state, n);
}

// Each pair runs side by side at every size.
#define QUON_SIZES RangeMultiplier(10)->Range(1'000, 1'000'000)
BENCHMARK(BM_StableMap_TextLookup)->QUON_SIZES;
BENCHMARK(BM_AbslFlatMap_TextLookup)->QUON_SIZES;
BENCHMARK(BM_StableSet_PointerLookup)->QUON_SIZES;
BENCHMARK(BM_AbslFlatSet_PointerLookup)->QUON_SIZES;
BENCHMARK(BM_StableMap_TextInsert)->QUON_SIZES;
BENCHMARK(BM_AbslFlatMap_TextInsert)->QUON_SIZES;

}  // namespace
}  // namespace quon::infra

BENCHMARK_MAIN();
