#include "infra/stable_map.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

using Width = SparseIndices::Width;

std::string key(uint64_t i) { return "k" + std::to_string(i); }

TEST(StableMap, SlotCountDoublesPastThreeQuarters) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::string, uint64_t> m(*arena);
  EXPECT_EQ(m.index().slot_count(), 16u);
  EXPECT_EQ(m.index().width(), Width::One);
  for (uint64_t i = 0; i < 13; ++i) m.insert_check(key(i), i);
  EXPECT_EQ(m.index().slot_count(), 16u);
  m.insert_check(key(13), 13);
  EXPECT_EQ(m.index().slot_count(), 32u);
  for (uint64_t i = 0; i < 14; ++i) ASSERT_EQ(*m.get(key(i)), i);
}

TEST(StableMap, SlotWidthWidensAtTheMarkerValues) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<uint64_t*, uint64_t> m(*arena);
  // Identity keys: distinct addresses from a plain array.
  std::vector<uint64_t> records(65536);
  auto insert_upto = [&](uint64_t n) {
    for (uint64_t i = m.len(); i < n; ++i) ASSERT_TRUE(m.insert_check(&records[i], i).second);
  };
  insert_upto(255);
  EXPECT_EQ(m.index().width(), Width::One);
  EXPECT_EQ(m.index().slot_count(), 512u);
  insert_upto(256);  // entry 255 would be the one-byte empty marker
  EXPECT_EQ(m.index().width(), Width::Two);
  EXPECT_EQ(m.index().slot_count(), 512u);
  insert_upto(65535);
  EXPECT_EQ(m.index().width(), Width::Two);
  insert_upto(65536);
  EXPECT_EQ(m.index().width(), Width::Four);
  EXPECT_EQ(m.index().slot_count(), 131072u);
  for (uint64_t i = 0; i < 65536; ++i) ASSERT_EQ(*m.get(&records[i]), i);
  uint64_t expected = 0;
  for (auto& [k, v] : m) ASSERT_EQ(v, expected++);
}

TEST(SparseIndices, WithCapacitySizes) {
  struct Case {
    uint64_t n, slots;
    Width width;
  };
  for (Case c : {Case{0, 16, Width::One}, Case{12, 16, Width::One}, Case{13, 32, Width::One},
                 Case{254, 512, Width::One}, Case{255, 512, Width::Two}, Case{1000, 2048, Width::Two},
                 Case{65534, 131072, Width::Two}, Case{65535, 131072, Width::Four}}) {
    SparseIndices idx = SparseIndices::with_capacity(c.n);
    EXPECT_EQ(idx.slot_count(), c.slots) << c.n;
    EXPECT_EQ(idx.width(), c.width) << c.n;
  }
}

TEST(StableMap, WithCapacityTakesThatManyInsertionsWithoutRebuild) {
  StableAllocHandle arena = StableAlloc::create();
  for (uint64_t n : {1u, 12u, 13u, 48u, 254u, 255u, 1000u}) {
    auto m = StableMap<std::string, int>::with_capacity(*arena, n);
    const uint64_t slots = m.index().slot_count();
    const Width width = m.index().width();
    for (uint64_t i = 0; i < n; ++i) m.insert_check(key(i), 0);
    EXPECT_EQ(m.index().slot_count(), slots) << n;
    EXPECT_EQ(m.index().width(), width) << n;
  }
}

TEST(StableMap, DuplicateInsertKeepsTheFirstEntry) {
  int drops = 0;
  struct Tracked {
    int* drops;
    int id;
    Tracked(int* d, int i) : drops(d), id(i) {}
    Tracked(Tracked&& o) noexcept : drops(std::exchange(o.drops, nullptr)), id(o.id) {}
    ~Tracked() {
      if (drops) ++*drops;
    }
  };
  StableAllocHandle arena = StableAlloc::create();
  {
    StableMap<std::string, Tracked> m(*arena);
    auto [first, inserted] = m.insert_check("a", Tracked(&drops, 1));
    EXPECT_TRUE(inserted);
    m.insert_check("b", Tracked(&drops, 2));
    auto [again, inserted_again] = m.insert_check("a", Tracked(&drops, 3));
    EXPECT_FALSE(inserted_again);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->id, 1);
    EXPECT_EQ(drops, 1);  // the offered value went
    ASSERT_EQ(m.len(), 2u);
    std::vector<std::string> keys;
    for (auto& e : m) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(drops, 3);
}

TEST(StableMap, IterationFollowsInsertionOrderAcrossRebuilds) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::string, int> m(*arena);
  std::vector<std::string> inserted;
  // A scrambled order, so that hash order and insertion order differ.
  for (int i = 0; i < 3000; ++i) {
    std::string k = key((i * 7919) % 3001);
    m.insert_check(k, i);
    inserted.push_back(k);
  }
  std::vector<std::string> seen;
  for (const std::string& k : m.keys()) seen.push_back(k);
  EXPECT_EQ(seen, inserted);
  int expected = 0;
  for (int v : m.values()) ASSERT_EQ(v, expected++);
  EXPECT_EQ(*m.find_entry(inserted[1234]), 1234u);
}

TEST(StableMap, EntriesKeepTheirAddresses) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::string, int> m(*arena);
  std::vector<std::pair<const std::string*, int*>> where;
  for (int i = 0; i < 2000; ++i) {
    m.insert_check(key(i), i);
    auto kv = m.get_key_value(key(i));
    where.push_back(*kv);
  }
  StableMap<std::string, int> moved = std::move(m);
  for (int i = 0; i < 2000; ++i) {
    auto kv = moved.get_key_value(key(i));
    ASSERT_TRUE(kv);
    ASSERT_EQ(kv->first, where[i].first);
    ASSERT_EQ(kv->second, where[i].second);
  }
}

TEST(StableMap, TextKeysAndBorrowedViews) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::string, int> owned(*arena);
  owned.insert_check("name", 1);
  EXPECT_EQ(*owned.get(std::string_view("name")), 1);
  EXPECT_EQ(owned.get(std::string_view("name\0", 5)), nullptr);  // a trailing byte makes another key
  EXPECT_EQ(owned.get("nam"), nullptr);
  owned.insert_check(std::string("name\0", 5), 2);
  EXPECT_EQ(owned.len(), 2u);

  StableMap<std::string_view, int> interned(*arena);
  interned.insert_check(arena->intern_str("x"), 7);
  std::string probe = "x";
  EXPECT_EQ(*interned.get(std::string_view(probe)), 7);
  EXPECT_EQ(hash_key(std::string("x")), hash_key(std::string_view("x")));
}

TEST(StableMap, PathKeysCompareByComponents) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::filesystem::path, int> m(*arena);
  m.insert_check("a/b", 1);
  struct Case {
    const char* path;
    bool same;
  };
  for (Case c : {Case{"a/b", true}, Case{"a//b", true}, Case{"a/./b", true}, Case{"a/b/", true}, Case{"a/b/.", true},
                 Case{"a///./b//", true}, Case{"./a/b", false}, Case{"/a/b", false}, Case{"a/b/c", false},
                 Case{"a/..", false}, Case{"ab", false}, Case{"a/.b", false}}) {
    EXPECT_EQ(m.get(std::string_view(c.path)) != nullptr, c.same) << c.path;
    EXPECT_EQ(m.get(std::filesystem::path(c.path)) != nullptr, c.same) << c.path;
    if (c.same) {
      EXPECT_EQ(PathKey::hash(c.path), PathKey::hash("a/b")) << c.path;
    }
  }
  EXPECT_TRUE(PathKey::equal("./a", "./a/"));
  EXPECT_FALSE(PathKey::equal("./a", "a"));
  EXPECT_TRUE(PathKey::equal("/", "//"));
  EXPECT_FALSE(PathKey::equal("/", ""));

  // The bytes fed: the chunks, then a word of their rotated lengths.
  SipHasher13 h;
  h.write(std::string_view("ab"));
  h.write_u64(std::rotr(std::rotr(uint64_t{1}, 2) + 1, 2));
  EXPECT_EQ(PathKey::hash("a/b"), h.finish());

  // Owned keys come from the probe on insertion.
  int* v = m.get_or_insert_with(std::string_view("c//d"), [] { return 2; });
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(m.entry(1).key, std::filesystem::path("c//d"));
  EXPECT_EQ(m.get("c/d"), v);
}

struct Record {
  std::string_view name;
  int payload;
};

TEST(StableMap, IdentityKeysDistinguishEqualRecords) {
  StableAllocHandle arena = StableAlloc::create();
  StableBox<Record> a(*arena, Record{"same", 1});
  StableBox<Record> b(*arena, Record{"same", 1});
  StableMap<const Record*, int> m(*arena);
  EXPECT_TRUE(m.insert_check(a.get(), 1).second);
  EXPECT_TRUE(m.insert_check(b.get(), 2).second);
  EXPECT_EQ(*m.get(a.get()), 1);
  EXPECT_EQ(*m.get(b.get()), 2);
}

// Records packed side by side in an arena differ only in a few middle bits of
// their addresses; the identity hash must still spread them over the slots
// (short probe runs) and over the tags.
TEST(StableMap, IdentityHashSpreadsNeighbouringRecords) {
  StableAllocHandle arena = StableAlloc::create();
  constexpr int N = 4096;
  std::vector<const Record*> records;
  for (int i = 0; i < N; ++i) records.push_back(StableBox<Record>(*arena, Record{"r", i}).get());
  StableSet<const Record*> set(*arena);
  for (const Record* r : records) ASSERT_TRUE(set.insert_check(r).second);
  for (const Record* r : records) ASSERT_TRUE(set.contains(r));

  const uint64_t mask = set.index().mask();
  std::vector<bool> home(mask + 1);
  std::set<uint64_t> tags;
  for (const Record* r : records) {
    const uint64_t h = hash_key(r);
    home[h & mask] = true;
    tags.insert(h >> 48);
  }
  // Random hashing leaves about 1 - e^(-N/slots) of the slots a home: 86% here.
  EXPECT_GT(std::count(home.begin(), home.end(), true), static_cast<long>(N * 3 / 4));
  EXPECT_GT(tags.size(), static_cast<size_t>(N * 9 / 10));
}

TEST(StableSet, NamedRecordsFoundByName) {
  StableAllocHandle arena = StableAlloc::create();
  StableBox<Record> f(*arena, Record{arena->intern_str("f"), 1});
  StableBox<Record> g(*arena, Record{arena->intern_str("g"), 2});
  StableBox<Record> f2(*arena, Record{arena->intern_str("f"), 3});
  StableSet<const Record*, ByName<Record, &Record::name>> symbols(*arena);
  EXPECT_TRUE(symbols.insert_check(f.get()).second);
  EXPECT_TRUE(symbols.insert_check(g.get()).second);
  auto [stored, inserted] = symbols.insert_check(f2.get());  // same name: same key
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*stored, f.get());
  const Record* const* found = symbols.get_key_value(std::string_view("g"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)->payload, 2);
  EXPECT_EQ(symbols.get_key_value(std::string_view("h")), nullptr);
  EXPECT_EQ(*symbols.find_entry(std::string_view("f")), 0u);
  // The hash is the text hash of the name.
  EXPECT_EQ((ByName<Record, &Record::name>::hash(g.get())), TextKey::hash("g"));
  std::vector<int> order;
  for (const Record* r : symbols) order.push_back(r->payload);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(StableMap, U128KeysAndAlignedEntries) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<u128, int> m(*arena);
  arena->intern_str("misalign");
  for (int i = 0; i < 100; ++i) {
    auto [v, inserted] = m.insert_check((u128{1} << 64) * i + 5, i);
    ASSERT_TRUE(inserted);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(&m.entry(i).key) % 16, 0u);
  }
  EXPECT_EQ(*m.get((u128{1} << 64) * 42 + 5), 42);
  EXPECT_EQ(m.get(u128{42}), nullptr);
  SipHasher13 h;
  h.write_u64(5);
  h.write_u64(42);
  EXPECT_EQ(hash_key((u128{42} << 64) | 5), h.finish());
}

// Maps live in records that move while being built (a map in a vector that
// grows): the small index, kept inside the map object, must move with it.
TEST(StableMap, MovedMapsKeepTheirIndex) {
  StableAllocHandle arena = StableAlloc::create();
  for (int n : {0, 1, 13, 14, 300}) {
    std::vector<StableMap<std::string_view, int>> maps;
    maps.emplace_back(*arena);
    for (int i = 0; i < n; ++i) maps[0].insert_check(arena->intern_str("k" + std::to_string(i)), i);
    for (int k = 0; k < 8; ++k) maps.emplace_back(*arena);  // moves maps[0] on growth
    StableMap<std::string_view, int> moved = std::move(maps[0]);
    EXPECT_EQ(moved.len(), static_cast<uint64_t>(n));
    for (int i = 0; i < n; ++i) {
      const int* v = moved.get("k" + std::to_string(i));
      ASSERT_NE(v, nullptr) << n << " " << i;
      EXPECT_EQ(*v, i);
    }
    EXPECT_EQ(moved.get(std::string_view("absent")), nullptr);
    moved.insert_check(arena->intern_str("late"), -1);
    EXPECT_EQ(*moved.get(std::string_view("late")), -1);
  }
}

// A map moved from (by construction or assignment) is a valid empty map, with
// an inline index as small as a heap one: lookups miss, insertions work.
TEST(StableMap, MovedFromMapsAreEmptyAndUsable) {
  using Map = StableMap<std::string_view, int>;
  StableAllocHandle arena = StableAlloc::create();
  auto check = [&](Map& to, Map& from, int n) {
    EXPECT_EQ(to.len(), static_cast<uint64_t>(n));
    EXPECT_EQ(*to.get(key(n - 1)), n - 1);
    EXPECT_EQ(from.len(), 0u);
    for (int i = 0; i < n; ++i) EXPECT_EQ(from.get(key(i)), nullptr) << i;
    from.insert_check(arena->intern_str(key(0)), 100);
    EXPECT_EQ(*from.get(key(0)), 100);
    EXPECT_EQ(from.len(), 1u);
    EXPECT_EQ(*to.get(key(0)), 0);
  };
  for (int n : {1, 13, 300}) {
    SCOPED_TRACE(::testing::Message() << n << " keys");
    auto filled = [&] {
      Map m(*arena);
      for (int i = 0; i < n; ++i) m.insert_check(arena->intern_str(key(i)), i);
      return m;
    };
    Map from = filled();
    Map constructed(std::move(from));
    check(constructed, from, n);

    Map from2 = filled();
    Map assigned(*arena);
    assigned.insert_check(arena->intern_str("old"), 7);
    assigned = std::move(from2);
    EXPECT_EQ(assigned.get(std::string_view("old")), nullptr);
    check(assigned, from2, n);
  }
}

// The text hash takes the whole key and its 0xFF end marker in one pass; it
// must agree with feeding the same bytes through the streaming hasher, at
// every length around the 8-byte blocks and tail loads.
TEST(TextKey, OnePassHashMatchesStreaming) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ\xc3\xa9";
  for (size_t n = 0; n <= text.size(); ++n) {
    const std::string_view s(text.data(), n);
    SipHasher13 h;
    h.write(s);
    h.write_u8(0xFF);
    EXPECT_EQ(TextKey::hash(s), h.finish()) << n;
  }
}

// Keys that are their own hash, to place them on chosen slots and tags.
struct OwnHash {
  static uint64_t hash(uint64_t k) { return k; }
  static bool equal(uint64_t a, uint64_t b) { return a == b; }
};

// Lookups along a key's run: keys found one and several slots on, across the
// end of the array, behind keys with the same tag, and absent keys whose tag
// is the empty slots' (all ones).
TEST(StableMap, LookupsAlongCraftedRuns) {
  constexpr uint64_t TAG = uint64_t{0xAB} << 56;  // one-byte tags: the top byte
  constexpr uint64_t ONES = uint64_t{0xFF} << 56;
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;    // inserted in order into a 16-slot map
    std::vector<uint64_t> absent;  // looked up, never inserted
  };
  const std::vector<Case> cases = {
      {"one run from slot 3", {TAG | 3, TAG | 0x13, TAG | 0x23, 4, 0x14}, {TAG | 0x33, 0x24, ONES | 0x43}},
      {"a run wrapping past the last slot",
       {TAG | 15, TAG | 0x1F, TAG | 0x2F, 0x3F, 0},
       {TAG | 0x4F, ONES | 0x5F, ONES | 1}},
      {"same tag, home and next taken", {TAG | 7, TAG | 0x17, TAG | 8}, {TAG | 0x27, TAG | 0x18}},
      {"all-ones tags next to empty slots", {ONES | 9, ONES | 0x19, 11}, {ONES | 10, ONES | 12, ONES | 0x29}},
      {"thirteen keys on one home",
       {0x5, 0x15, 0x25, 0x35, 0x45, 0x55, 0x65, 0x75, 0x85, 0x95, 0xA5, 0xB5, 0xC5},
       {0xD5, 0x6, ONES | 0x5}},
  };
  StableAllocHandle arena = StableAlloc::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StableMap<uint64_t, uint64_t, OwnHash> m(*arena);
    for (uint64_t i = 0; i < c.keys.size(); ++i) ASSERT_TRUE(m.insert_check(c.keys[i], i).second);
    ASSERT_EQ(m.index().slot_count(), 16u);
    for (uint64_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(m.find_entry(c.keys[i]), std::optional<uint64_t>(i)) << std::hex << c.keys[i];
      EXPECT_FALSE(m.insert_check(c.keys[i], 99).second);
    }
    for (uint64_t k : c.absent) EXPECT_EQ(m.get(k), nullptr) << std::hex << k;
  }
}

// The same at every width, with many keys: every inserted key is found at its
// entry number and keys never inserted are not, whatever their runs.
TEST(StableMap, LookupsAtEveryWidth) {
  StableAllocHandle arena = StableAlloc::create();
  for (uint64_t n : {13u, 254u, 5000u, 70000u}) {
    SCOPED_TRACE(n);
    StableMap<uint64_t, uint64_t, OwnHash> m(*arena);
    // Hashes with clustered homes (a multiple of 8 in the low bits) and few
    // distinct tags, so that runs are long and tags collide.
    auto key = [](uint64_t i) { return ((i % 3) << 62) | (i << 3) | 1; };
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(m.insert_check(key(i), i).second);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(*m.get(key(i)), i);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(m.get(key(i) + 2), nullptr);
  }
}

// A four-byte index doubles by placing its entries from their tags, without
// the keys' hashes: it must come out slot for slot as placing the entries'
// hashes in entry order does, and find every key.
TEST(StableMap, FourByteIndexGrowsFromItsTags) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<uint64_t, uint64_t, OwnHash> m(*arena);
  auto key = [](uint64_t i) {  // SplitMix64: spread homes and tags
    uint64_t z = (i + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  constexpr uint64_t N = 200'000;
  for (uint64_t i = 0; i < N; ++i) ASSERT_TRUE(m.insert_check(key(i), i).second);
  ASSERT_EQ(m.index().width(), Width::Four);
  ASSERT_EQ(m.index().slot_count(), uint64_t{1} << 19);  // two doublings at four bytes

  SparseIndices placed;
  placed.rebuild(m.index().slot_count(), Width::Four, N, key);
  for (uint64_t pos = 0; pos < placed.slot_count(); ++pos) ASSERT_EQ(m.index().get(pos), placed.get(pos)) << pos;
  for (uint64_t i = 0; i < N; ++i) ASSERT_EQ(*m.get(key(i)), i);
  for (uint64_t i = N; i < N + 1000; ++i) ASSERT_EQ(m.get(key(i)), nullptr);
}

// Text keys compare their lengths, then their bytes in words: every length
// around the word sizes, with one byte changed at each position, and no read
// past either text (the texts sit at the end of their own allocations).
TEST(TextKey, EqualAtEveryLengthAndPosition) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string base(n, 'a');
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>('a' + i % 26);
    auto a = std::make_unique<char[]>(n + 1);
    auto b = std::make_unique<char[]>(n + 1);
    std::memcpy(a.get(), base.data(), n);
    std::memcpy(b.get(), base.data(), n);
    EXPECT_TRUE(TextKey::equal(std::string_view(a.get(), n), std::string_view(b.get(), n))) << n;
    for (size_t i = 0; i < n; ++i) {
      b[i] ^= 0x40;
      EXPECT_FALSE(TextKey::equal(std::string_view(a.get(), n), std::string_view(b.get(), n))) << n << " at " << i;
      b[i] ^= 0x40;
    }
    if (n > 0) {
      EXPECT_FALSE(TextKey::equal(std::string_view(a.get(), n), std::string_view(b.get(), n - 1))) << n;
    }
  }
}

TEST(StableMap, GetOrInsertWith) {
  StableAllocHandle arena = StableAlloc::create();
  StableMap<std::string, int> m(*arena);
  int calls = 0;
  int* first = m.get_or_insert_with(std::string_view("k"), [&] { return ++calls; });
  int* second = m.get_or_insert_with(std::string_view("k"), [&] { return ++calls; });
  EXPECT_EQ(first, second);
  EXPECT_EQ(calls, 1);
  // A maker that inserts the key itself: its value stays, the maker's goes.
  int* third = m.get_or_insert_with(std::string_view("r"), [&] {
    m.insert_check("r", 100);
    return 5;
  });
  EXPECT_EQ(*third, 100);
  EXPECT_EQ(m.len(), 2u);
}

TEST(StableMap, InsertBoxKeepsTheFirstBox) {
  int drops = 0;
  struct Tracked {
    int* drops;
    int id;
    Tracked(int* d, int i) : drops(d), id(i) {}
    Tracked(Tracked&& o) noexcept : drops(std::exchange(o.drops, nullptr)), id(o.id) {}
    ~Tracked() {
      if (drops) ++*drops;
    }
  };
  StableAllocHandle arena = StableAlloc::create();
  {
    StableMap<std::string, StableBox<Tracked>> m(*arena);
    Tracked* a = m.insert_box("a", Tracked(&drops, 1));
    Tracked* again = m.insert_box("a", Tracked(&drops, 2));
    EXPECT_EQ(a, again);
    EXPECT_EQ(again->id, 1);
    EXPECT_EQ(drops, 1);
  }
  EXPECT_EQ(drops, 2);  // the map ran the boxed value's destructor
}

}  // namespace
}  // namespace quon::infra
