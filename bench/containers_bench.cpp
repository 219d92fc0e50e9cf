// StableMap and StableSet lookups beside absl's flat hash containers on the
// same keys, at 1k to 1M keys: text keys (interned names of 8 to 16 bytes, the
// name tables) and record addresses (the identity sets). absl is only a
// yardstick here; nothing in the engine links it.
//
// Text keys have two yardsticks: absl with its own hash, and absl given the
// stable maps' own key hash (SipHash-1-3, fixed because stored values depend
// on it), which leaves the cost of the container itself to compare.
//
// Every lookup finds its key; the keys are looked up in a shuffled order so
// that large tables pay their cache misses as the engine's tables do. Many
// small maps (4 to 48 keys, 2^16 lookups spread over them) show the common
// case of the engine, where the maps themselves are out of cache.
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

void lookups(benchmark::State& state, size_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The containers side by side, behind one face: add(key, value), find(key).
struct StableTextMap {
  explicit StableTextMap(StableAlloc& arena) : m(arena) {}
  void add(std::string_view k, uint32_t v) { m.insert_check(k, v); }
  uint32_t find(std::string_view k) const { return *m.get(k); }
  StableMap<std::string_view, uint32_t> m;
};
struct AbslTextMap {
  explicit AbslTextMap(StableAlloc&) {}
  void add(std::string_view k, uint32_t v) { m.emplace(k, v); }
  uint32_t find(std::string_view k) const { return m.find(k)->second; }
  absl::flat_hash_map<std::string_view, uint32_t> m;
};
// absl's table under the stable maps' text hash: the container's own cost.
struct TextKeyHash {
  size_t operator()(std::string_view k) const { return TextKey::hash(k); }
};
struct AbslSipTextMap {
  explicit AbslSipTextMap(StableAlloc&) {}
  void add(std::string_view k, uint32_t v) { m.emplace(k, v); }
  uint32_t find(std::string_view k) const { return m.find(k)->second; }
  absl::flat_hash_map<std::string_view, uint32_t, TextKeyHash> m;
};
struct StablePointerSet {
  explicit StablePointerSet(StableAlloc& arena) : s(arena) {}
  void add(Record* p) { s.insert_check(p); }
  bool find(Record* p) const { return s.contains(p); }
  StableSet<Record*> s;
};
struct AbslPointerSet {
  explicit AbslPointerSet(StableAlloc&) {}
  void add(Record* p) { s.insert(p); }
  bool find(Record* p) const { return s.contains(p); }
  absl::flat_hash_set<Record*> s;
};

template <class Map>
void BM_TextLookup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const TextKeys& k = text_keys(n);
  StableAllocHandle arena = StableAlloc::create();
  Map m(*arena);
  uint32_t i = 0;
  for (const std::string& s : k.owned) m.add(arena->intern_str(s), i++);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (std::string_view s : k.probes) sum += m.find(s);
  }
  benchmark::DoNotOptimize(sum);
  lookups(state, n);
}

template <class Set>
void BM_PointerLookup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StableAllocHandle arena = StableAlloc::create();
  std::vector<Record*> inserted;
  for (size_t i = 0; i < n; ++i) {
    inserted.push_back(new (arena->allocate(sizeof(Record), alignof(Record))) Record{{i, 0, 0, 0, 0, 0}});
  }
  std::vector<Record*> probes = inserted;
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(42));
  Set s(*arena);
  for (Record* p : inserted) s.add(p);
  uint64_t found = 0;
  for (auto _ : state) {
    for (Record* p : probes) found += s.find(p);
  }
  benchmark::DoNotOptimize(found);
  lookups(state, n);
}

// Many small maps, as the engine keeps (a scope's names, a record's members):
// 2^16 lookups spread over maps of `range(0)` keys each, in shuffled order.
template <class Map>
void BM_SmallTextLookup(benchmark::State& state) {
  const size_t per_map = static_cast<size_t>(state.range(0));
  constexpr size_t LOOKUPS = size_t{1} << 16;
  const size_t maps_count = LOOKUPS / per_map;
  const TextKeys& k = text_keys(per_map * maps_count);
  StableAllocHandle arena = StableAlloc::create();
  std::vector<Map> maps;
  maps.reserve(maps_count);
  std::vector<std::pair<const Map*, std::string_view>> probes;
  for (size_t m = 0; m < maps_count; ++m) {
    Map& map = maps.emplace_back(*arena);
    for (size_t i = 0; i < per_map; ++i) {
      const std::string& s = k.owned[m * per_map + i];
      map.add(arena->intern_str(s), static_cast<uint32_t>(i));
      probes.emplace_back(&map, s);
    }
  }
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(42));
  uint64_t sum = 0;
  for (auto _ : state) {
    for (auto [map, s] : probes) sum += map->find(s);
  }
  benchmark::DoNotOptimize(sum);
  lookups(state, probes.size());
}

// Building a map of n keys from empty: growth, rehashing and entry storage.
template <class Map>
void BM_TextInsert(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const TextKeys& k = text_keys(n);
  StableAllocHandle arena = StableAlloc::create();
  std::vector<std::string_view> interned;
  for (const std::string& s : k.owned) interned.push_back(arena->intern_str(s));
  for (auto _ : state) {
    Map m(*arena);
    uint32_t i = 0;
    for (std::string_view s : interned) m.add(s, i++);
    benchmark::DoNotOptimize(&m);
  }
  lookups(state, n);
}

// Each pair runs side by side at every size.
#define QUON_SIZES RangeMultiplier(10)->Range(1'000, 1'000'000)
BENCHMARK_TEMPLATE(BM_TextLookup, StableTextMap)->QUON_SIZES;
BENCHMARK_TEMPLATE(BM_TextLookup, AbslTextMap)->QUON_SIZES;
BENCHMARK_TEMPLATE(BM_TextLookup, AbslSipTextMap)->QUON_SIZES;
BENCHMARK_TEMPLATE(BM_SmallTextLookup, StableTextMap)->Arg(4)->Arg(12)->Arg(48);
BENCHMARK_TEMPLATE(BM_SmallTextLookup, AbslSipTextMap)->Arg(4)->Arg(12)->Arg(48);
BENCHMARK_TEMPLATE(BM_PointerLookup, StablePointerSet)->QUON_SIZES;
BENCHMARK_TEMPLATE(BM_PointerLookup, AbslPointerSet)->QUON_SIZES;
BENCHMARK_TEMPLATE(BM_TextInsert, StableTextMap)->QUON_SIZES;
BENCHMARK_TEMPLATE(BM_TextInsert, AbslTextMap)->QUON_SIZES;
BENCHMARK_TEMPLATE(BM_TextInsert, AbslSipTextMap)->QUON_SIZES;

}  // namespace
}  // namespace quon::infra

BENCHMARK_MAIN();
