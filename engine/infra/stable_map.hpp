// StableMap<K, V> and StableSet<K>: insertion-ordered hash containers without
// removal, for name and identity tables that records point into.
//
// Entries (key, value) live in a StableVec in the order they were first
// inserted; an entry never moves, so the address of a stored key or value stays
// valid for the arena's lifetime, and iteration follows insertion order in
// every process whatever the hash values. A separate index (`SparseIndices`,
// ordinary heap memory) maps a key's hash to its entry number with linear
// probing, in slots of one, two or four bytes.
//
// Keys are hashed by `hash_key`: SipHash-1-3 under the all-zero key, over bytes
// chosen by the key kind (`StableKey<K>` below: texts, records by identity,
// records by name, 128-bit hashes and paths). Lookups accept any form the key
// traits accept, e.g. a std::string_view for std::string keys.
//
//   StableMap<std::string_view, int> m(*arena);
//   auto [value, inserted] = m.insert_check(arena->intern_str("x"), 1);
//   for (auto& [key, v] : m) ...          // insertion order
//
// The map must be destroyed before its arena. Single-threaded.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "infra/siphash.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map_index.hpp"
#include "infra/stable_vec.hpp"

namespace quon::infra {

// ---------------------------------------------------------------------------
// Key kinds. A traits type offers `hash(q)` and `equal(key, q)` for each form
// `q` a lookup may take, plus optionally `to_owned(q)` for get_or_insert_with.

namespace detail {
// Whether n bytes at a and b are equal: inline word compares for the short
// texts of name tables (overlapping loads, never past either text), the
// library's compare for long ones.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 32) return std::memcmp(a, b, n) == 0;
    uint64_t diff = word(a + n - 8) ^ word(b + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) diff |= word(a + i) ^ word(b + i);
    return diff == 0;
  }
  if (n >= 4) return ((half(a) ^ half(b)) | (half(a + n - 4) ^ half(b + n - 4))) == 0;
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}
}  // namespace detail

// Texts: the UTF-8 bytes, then one byte 0xFF; equal when the bytes are (the
// lengths compared first).
struct TextKey {
  static uint64_t hash(std::string_view s) { return SipHasher13().hash_with_suffix(s.data(), s.size(), 0xFF); }
  static bool equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && detail::same_bytes(a.data(), b.data(), a.size());
  }
};

// Records compared by address. Addresses mean something in one process only,
// so no stored or shared value depends on this hash: a multiply-xorshift mixer
// (the finaliser of MurmurHash3, first half) spreads the address's middle bits
// over the low bits that pick a slot and the top bits that make its tag.
struct IdentityKey {
  static uint64_t hash(const void* p) {
    uint64_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  static bool equal(const void* a, const void* b) { return a == b; }
};

// 128-bit values: their 16 bytes, least significant first.
struct U128Key {
  static uint64_t hash(u128 v) {
    SipHasher13 h;
    h.write_u128(v);
    return h.finish();
  }
  static bool equal(u128 a, u128 b) { return a == b; }
};

// Paths, compared by components: repeated separators, "." components after the
// first position and a trailing separator do not count; a leading "." does
// ("./a" and "a" differ), and so does a leading "/".
struct PathKey {
  static uint64_t hash(std::string_view path);
  static bool equal(std::string_view a, std::string_view b);
  // Exactly std::filesystem::path, so that a plain C string picks the views above.
  template <std::same_as<std::filesystem::path> P>
  static uint64_t hash(const P& p) {
    return hash(std::string_view(p.native()));
  }
  template <std::same_as<std::filesystem::path> P>
  static bool equal(const P& a, std::string_view b) {
    return equal(std::string_view(a.native()), b);
  }
  template <std::same_as<std::filesystem::path> P>
  static bool equal(const P& a, const P& b) {
    return equal(std::string_view(a.native()), std::string_view(b.native()));
  }
};

// Records keyed by their name: `Name` is a member pointer or callable giving
// the record's name text. Keys are pointers to the records; lookups take a
// record pointer or the name itself.
template <class T, auto Name>
struct ByName {
  static std::string_view name_of(const T* r) { return std::string_view(std::invoke(Name, *r)); }
  static uint64_t hash(const T* r) { return TextKey::hash(name_of(r)); }
  static uint64_t hash(std::string_view name) { return TextKey::hash(name); }
  static bool equal(const T* a, const T* b) { return TextKey::equal(name_of(a), name_of(b)); }
  static bool equal(const T* a, std::string_view name) { return TextKey::equal(name_of(a), name); }
};

// The default traits of a key type.
template <class K>
struct StableKey;
template <>
struct StableKey<std::string_view> : TextKey {};
template <>
struct StableKey<std::string> : TextKey {
  static std::string to_owned(std::string_view s) { return std::string(s); }
};
template <class T>
struct StableKey<T*> : IdentityKey {};
template <>
struct StableKey<u128> : U128Key {};
template <>
struct StableKey<std::filesystem::path> : PathKey {
  static std::filesystem::path to_owned(std::string_view s) { return std::filesystem::path(s); }
  static std::filesystem::path to_owned(const std::filesystem::path& p) { return p; }
};

// The stable hash of a key under its default traits.
template <class K>
uint64_t hash_key(const K& key) {
  return StableKey<K>::hash(key);
}

// ---------------------------------------------------------------------------

// One entry of a StableMap. The key never changes once stored.
template <class K, class V>
struct StableEntry {
  template <class KK, class VV>
  StableEntry(KK&& k, VV&& v) : key(std::forward<KK>(k)), value(std::forward<VV>(v)) {}
  const K key;
  [[no_unique_address]] V value;
};

template <class K, class V, class Traits = StableKey<K>>
class StableMap {
 public:
  using Entry = StableEntry<K, V>;
  using iterator = typename StableVec<Entry>::iterator;
  using const_iterator = typename StableVec<Entry>::const_iterator;

  explicit StableMap(StableAlloc& arena) : entries_(arena) {}
  // A map that takes `n` insertions without rebuilding its index.
  static StableMap with_capacity(StableAlloc& arena, uint64_t n) {
    return StableMap(SparseIndices::with_capacity(n), StableVec<Entry>::with_capacity(arena, n));
  }

  StableMap(StableMap&&) noexcept = default;
  StableMap& operator=(StableMap&&) noexcept = default;

  // The entry number of the key, if present.
  template <class Q>
  std::optional<uint64_t> find_entry(const Q& key) const {
    const uint32_t e = find_hashed(Traits::hash(key), key);
    if (e == SparseIndices::EMPTY) return std::nullopt;
    return e;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find_hashed(Traits::hash(key), key) != SparseIndices::EMPTY;
  }

  // The entry stored under the key, or null.
  template <class Q>
  Entry* get_entry(const Q& key) {
    return find_entry_hashed(Traits::hash(key), key);
  }
  template <class Q>
  const Entry* get_entry(const Q& key) const {
    return find_entry_hashed(Traits::hash(key), key);
  }

  template <class Q>
  V* get(const Q& key) {
    Entry* e = get_entry(key);
    return e ? &e->value : nullptr;
  }
  template <class Q>
  const V* get(const Q& key) const {
    return const_cast<StableMap*>(this)->get(key);
  }

  // The stored key and value, if present.
  template <class Q>
  std::optional<std::pair<const K*, V*>> get_key_value(const Q& key) {
    Entry* e = find_entry_hashed(Traits::hash(key), key);
    if (!e) return std::nullopt;
    return std::pair<const K*, V*>(&e->key, &e->value);
  }

  // Inserts (key, value) unless the key is present. Returns the address of the
  // value stored under the key and whether this call inserted it; when it did
  // not, the map is unchanged and the offered key and value are destroyed.
  std::pair<V*, bool> insert_check(K key, V value) {
    auto [entry, inserted] = insert_entry(std::move(key), std::move(value));
    return {&entry->value, inserted};
  }
  // As insert_check, giving the whole entry stored under the key.
  std::pair<Entry*, bool> insert_entry(K key, V value) {
    const uint64_t h = Traits::hash(key);
    if (Entry* e = find_entry_hashed(h, key)) return {e, false};
    return {insert_new(h, std::move(key), std::move(value)), true};
  }

  // The value stored under the key; when absent, stores `maker()` under an
  // owned copy of the key first. The maker is not called for a present key.
  template <class Q, class Maker>
  V* get_or_insert_with(const Q& key, Maker&& maker) {
    if (Entry* e = find_entry_hashed(Traits::hash(key), key)) return &e->value;
    V value = std::forward<Maker>(maker)();
    return insert_check(to_owned(key), std::move(value)).first;
  }

  // For maps of boxed values: boxes `value` in the map's arena unless the key is
  // present, and returns the address of the boxed value stored under the key.
  template <class U>
    requires(std::is_same_v<V, StableBox<U>>)
  U* insert_box(K key, U value) {
    const uint64_t h = Traits::hash(key);
    if (Entry* e = find_entry_hashed(h, key)) return e->value.get();
    return insert_new(h, std::move(key), StableBox<U>(entries_.arena(), std::move(value)))->value.get();
  }

  // Grows or widens the index before one insertion.
  void maybe_resize() {
    const uint64_t c = entries_.len();
    const uint64_t slots = index_.slot_count();
    auto rebuild = [&](uint64_t s, SparseIndices::Width w) {
      index_.rebuild(s, w, c, [&](uint64_t e) { return Traits::hash(entries_.get_unchecked(e)->key); });
    };
    if (4 * c > 3 * slots) rebuild(2 * slots, index_.width());
    if (index_.width() == SparseIndices::Width::One && c > 254) rebuild(index_.slot_count(), SparseIndices::Width::Two);
    if (index_.width() == SparseIndices::Width::Two && c >= 65535)
      rebuild(index_.slot_count(), SparseIndices::Width::Four);
    if (c >= SparseIndices::EMPTY) fatal("stable map is full");
  }

  uint64_t len() const { return entries_.len(); }
  uint64_t size() const { return entries_.len(); }
  bool empty() const { return entries_.empty(); }

  // Entries in insertion order; entry number = position.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  auto keys() const {
    return std::ranges::subrange(begin(), end()) |
           std::views::transform([](const Entry& e) -> const K& { return e.key; });
  }
  auto values() {
    return std::ranges::subrange(begin(), end()) | std::views::transform([](Entry& e) -> V& { return e.value; });
  }
  Entry& entry(uint64_t number) { return entries_.at(number); }
  const Entry& entry(uint64_t number) const { return entries_.at(number); }

  const SparseIndices& index() const { return index_; }
  StableAlloc& arena() const { return entries_.arena(); }

 private:
  StableMap(SparseIndices index, StableVec<Entry> entries) : entries_(std::move(entries)), index_(std::move(index)) {}

  // The entry number of the key with hash `h`, or SparseIndices::EMPTY.
  template <class Q>
  uint32_t find_hashed(uint64_t h, const Q& key) const {
    // The walk is spelled out here rather than behind a callback in the index:
    // that form compiled to measurably slower text-key lookups.
    return index_.visit([&](const auto* slots) -> uint32_t {
      using S = std::remove_cvref_t<decltype(*slots)>;
      const auto tag = S::tag_of(h);
      const uint64_t mask = index_.mask();
      const uint64_t len = entries_.len();
      uint64_t pos = h & mask;
      for (uint64_t i = 0; i <= mask; ++i, pos = (pos + 1) & mask) {
        const S slot = slots[pos];
        if (slot.entry == S::EMPTY) return SparseIndices::EMPTY;
        if (slot.tag != tag) continue;
        if (slot.entry >= len) [[unlikely]]
          fatal("internal error: stable map slot beyond its entries");
        if (Traits::equal(entries_.get_unchecked(slot.entry)->key, key)) return slot.entry;
      }
      return SparseIndices::EMPTY;
    });
  }
  // The entry of the key with hash `h`, or null.
  template <class Q>
  Entry* find_entry_hashed(uint64_t h, const Q& key) const {
    const uint32_t e = find_hashed(h, key);
    return e == SparseIndices::EMPTY ? nullptr : const_cast<Entry*>(entries_.get_unchecked(e));
  }

  template <class KK, class VV>
  Entry* insert_new(uint64_t h, KK&& key, VV&& value) {
    maybe_resize();
    const uint64_t c = entries_.len();
    Entry* entry = entries_.emplace(std::forward<KK>(key), std::forward<VV>(value));
    index_.place(h, static_cast<uint32_t>(c));
    return entry;
  }

  template <class Q>
  static K to_owned(const Q& key) {
    if constexpr (requires { Traits::to_owned(key); }) {
      return Traits::to_owned(key);
    } else {
      return K(key);
    }
  }

  // Declared first, destroyed last: the index goes before the entries.
  StableVec<Entry> entries_;
  SparseIndices index_;
};

// The value of a set's entries: nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class K, class Traits = StableKey<K>>
class StableSet {
  using Map = StableMap<K, Unit, Traits>;

 public:
  explicit StableSet(StableAlloc& arena) : map_(arena) {}
  static StableSet with_capacity(StableAlloc& arena, uint64_t n) { return StableSet(Map::with_capacity(arena, n)); }

  // Adds the key unless an equal one is present. Returns the stored key and
  // whether this call added it.
  std::pair<const K*, bool> insert_check(K key) {
    auto [entry, inserted] = map_.insert_entry(std::move(key), Unit{});
    return {&entry->key, inserted};
  }

  template <class Q>
  std::optional<uint64_t> find_entry(const Q& key) const {
    return map_.find_entry(key);
  }
  template <class Q>
  bool contains(const Q& key) const {
    return map_.contains(key);
  }
  // The stored key equal to the probe, or null.
  template <class Q>
  const K* get_key_value(const Q& key) const {
    auto* e = map_.get_entry(key);
    return e ? &e->key : nullptr;
  }

  uint64_t len() const { return map_.len(); }
  uint64_t size() const { return map_.len(); }
  bool empty() const { return map_.empty(); }
  const K& entry(uint64_t number) const { return map_.entry(number).key; }

  // The keys in insertion order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using pointer = const K*;
    using reference = const K&;
    const_iterator() = default;
    explicit const_iterator(typename Map::const_iterator it) : it_(it) {}
    const K& operator*() const { return it_->key; }
    const K* operator->() const { return &it_->key; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++it_;
      return t;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    typename Map::const_iterator it_;
  };
  using iterator = const_iterator;
  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }

  const SparseIndices& index() const { return map_.index(); }
  StableAlloc& arena() const { return map_.arena(); }

 private:
  explicit StableSet(Map map) : map_(std::move(map)) {}
  Map map_;
};

}  // namespace quon::infra
