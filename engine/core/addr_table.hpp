// AddrSet<T> and AddrMap<T, V>: hash tables keyed by record address.
//
// The dependency tables of the program graph (which units, symbols and spans a
// test touched, which probes fired in which module) are sets and maps keyed by
// the address of an arena record. They sit on the hot path of the probe
// callback, so they are flat open-addressing tables: an insertion of a present
// key allocates nothing, and a new key allocates only when the table grows.
// Their iteration order follows the slots, which depend on addresses: nothing
// stored may depend on it. `sorted()` gives a content-determined order.
//
// There is no removal of single keys; `clear()` empties a table and keeps its
// memory, `release()` gives the memory back. Single-threaded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace quon::core {

namespace detail {
// The finaliser of MurmurHash3 over the address: spreads the aligned low bits.
inline uint64_t addr_hash(const void* p) {
  uint64_t x = reinterpret_cast<uintptr_t>(p);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Slot count for `n` keys at a load of at most 7/8 (0 for none).
inline size_t addr_table_capacity(size_t n) {
  if (n == 0) return 0;
  size_t cap = 8;
  while (cap - cap / 8 < n) cap *= 2;
  return cap;
}
}  // namespace detail

template <class K, class V>
class AddrMap {
 public:
  struct Slot {
    K* key = nullptr;  // null: empty
    V value{};
  };

  AddrMap() = default;
  AddrMap(AddrMap&& o) noexcept : slots_(std::move(o.slots_)), count_(std::exchange(o.count_, 0)) {}
  AddrMap& operator=(AddrMap&& o) noexcept {
    slots_ = std::move(o.slots_);
    count_ = std::exchange(o.count_, 0);
    o.slots_.clear();
    return *this;
  }
  AddrMap(const AddrMap&) = default;
  AddrMap& operator=(const AddrMap&) = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Slots allocated, for tests.
  size_t capacity() const { return slots_.size(); }

  // The value stored under `key`, or null.
  V* get(const K* key) {
    if (count_ == 0) return nullptr;
    Slot& s = slots_[find_slot(key)];
    return s.key != nullptr ? &s.value : nullptr;
  }
  const V* get(const K* key) const { return const_cast<AddrMap*>(this)->get(key); }
  bool contains(const K* key) const { return get(key) != nullptr; }

  // The value under `key`, default-made first when absent.
  V& get_or_insert(K* key) { return slot_for_insert(key).first->value; }
  // Stores `value` under `key`, replacing a present value. True when the key is new.
  bool insert_or_assign(K* key, V value) {
    auto [slot, inserted] = slot_for_insert(key);
    slot->value = std::move(value);
    return inserted;
  }

  // Room for `n` keys without growing.
  void reserve(size_t n) {
    if (detail::addr_table_capacity(n) > slots_.size()) rehash(detail::addr_table_capacity(n));
  }
  // Removes every entry and keeps the slots.
  void clear() {
    for (Slot& s : slots_) s = Slot{};
    count_ = 0;
  }
  // Removes every entry and frees the slots.
  void release() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
  }

  template <bool Const>
  class Iter {
    using Vec = std::conditional_t<Const, const std::vector<Slot>, std::vector<Slot>>;
    using Elem = std::conditional_t<Const, const Slot, Slot>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = Elem*;
    using reference = Elem&;
    Iter() = default;
    Iter(Vec* v, size_t i) : v_(v), i_(i) { skip(); }
    reference operator*() const { return (*v_)[i_]; }
    pointer operator->() const { return &(*v_)[i_]; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    void skip() {
      while (i_ < v_->size() && (*v_)[i_].key == nullptr) ++i_;
    }
    Vec* v_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  iterator begin() { return iterator(&slots_, 0); }
  iterator end() { return iterator(&slots_, slots_.size()); }
  const_iterator begin() const { return const_iterator(&slots_, 0); }
  const_iterator end() const { return const_iterator(&slots_, slots_.size()); }

  // The keys in address order.
  std::vector<K*> sorted_keys() const {
    std::vector<K*> keys;
    keys.reserve(count_);
    for (const Slot& s : *this) keys.push_back(s.key);
    std::sort(keys.begin(), keys.end(), std::less<>());
    return keys;
  }

 private:
  // The slot holding `key`, or the empty slot where it would go. Needs slots.
  size_t find_slot(const K* key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = detail::addr_hash(key) & mask;
    while (slots_[i].key != nullptr && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  std::pair<Slot*, bool> slot_for_insert(K* key) {
    if (!slots_.empty()) {
      Slot& s = slots_[find_slot(key)];
      if (s.key != nullptr) return {&s, false};
    }
    if (detail::addr_table_capacity(count_ + 1) > slots_.size()) rehash(detail::addr_table_capacity(count_ + 1));
    Slot& s = slots_[find_slot(key)];
    s.key = key;
    ++count_;
    return {&s, true};
  }
  void rehash(size_t cap) {
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (Slot& s : old) {
      if (s.key != nullptr) slots_[find_slot(s.key)] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

template <class K>
class AddrSet {
  struct Empty {};
  using Map = AddrMap<K, Empty>;

 public:
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t capacity() const { return map_.capacity(); }

  // Adds the record; true when it was not in the set.
  bool insert(K* key) { return map_.insert_or_assign(key, Empty{}); }
  bool contains(const K* key) const { return map_.contains(key); }
  void reserve(size_t n) { map_.reserve(n); }
  void clear() { map_.clear(); }
  void release() { map_.release(); }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = K*;
    using difference_type = std::ptrdiff_t;
    using pointer = K* const*;
    using reference = K* const&;
    const_iterator() = default;
    explicit const_iterator(typename Map::const_iterator it) : it_(it) {}
    reference operator*() const { return it_->key; }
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

  // The records in address order: an order that depends only on the content.
  std::vector<K*> sorted() const { return map_.sorted_keys(); }

 private:
  Map map_;
};

}  // namespace quon::core
