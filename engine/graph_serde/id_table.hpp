// IdTable: a flat open-addressing map from an identity (an address, or an
// address with a length) to a number, for the writer's object caches and
// string table. Entries are never removed; nothing is allocated per insertion
// beyond the table's occasional doubling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include <sys/mman.h>

namespace quon::graph_serde {

// The identity of a stored text: its first byte's address and its length.
struct TextId {
  const void* ptr;
  size_t len;
  bool operator==(const TextId&) const = default;
};

namespace detail {
// The allocator of large tables: from 2 MiB up a table is aligned to and
// advised for transparent huge pages. Look-ups land anywhere in a table, and
// with 4 KiB pages most of them would also miss the TLB.
template <class T>
struct HugePageAlloc {
  using value_type = T;
  static constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
  HugePageAlloc() = default;
  template <class U>
  HugePageAlloc(const HugePageAlloc<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE_BYTES) return static_cast<T*>(::operator new(bytes));
    void* p = std::aligned_alloc(HUGE_PAGE_BYTES, (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1));
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the table works the same
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < HUGE_PAGE_BYTES) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }
  bool operator==(const HugePageAlloc&) const = default;
};

inline uint64_t mix_id(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}
inline uint64_t hash_id(const void* p) { return mix_id(reinterpret_cast<uintptr_t>(p)); }
inline uint64_t hash_id(TextId t) {
  return mix_id(reinterpret_cast<uintptr_t>(t.ptr) ^ (uint64_t{t.len} * 0x9e3779b97f4a7c15ULL));
}
}  // namespace detail

template <class Key>
class IdTable {
 public:
  size_t size() const { return count_; }

  std::optional<uint64_t> get(const Key& key) const {
    if (count_ == 0) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t pos = detail::hash_id(key) & mask;; pos = (pos + 1) & mask) {
      const Slot& s = slots_[pos];
      if (s.value_plus_one == 0) return std::nullopt;
      if (s.key == key) return s.value_plus_one - 1;
    }
  }

  // Room for `n` keys in all without growing.
  void reserve(size_t n) {
    size_t cap = slots_.empty() ? 16 : slots_.size();
    while (n * 4 > cap * 3) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }

  // Stores `value` under a key that is not present.
  void insert_new(const Key& key, uint64_t value) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    place(key, value + 1);
    ++count_;
  }

 private:
  struct Slot {
    Key key;
    uint64_t value_plus_one;  // 0: empty
  };

  void place(const Key& key, uint64_t value_plus_one) {
    const size_t mask = slots_.size() - 1;
    size_t pos = detail::hash_id(key) & mask;
    while (slots_[pos].value_plus_one != 0) pos = (pos + 1) & mask;
    slots_[pos] = Slot{key, value_plus_one};
  }

  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

  void rehash(size_t cap) {
    auto old = std::move(slots_);
    slots_.assign(cap, Slot{Key{}, 0});
    for (const Slot& s : old) {
      if (s.value_plus_one != 0) place(s.key, s.value_plus_one);
    }
  }

  std::vector<Slot, detail::HugePageAlloc<Slot>> slots_;
  size_t count_ = 0;
};

}  // namespace quon::graph_serde
