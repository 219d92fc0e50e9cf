// SparseIndices: the hash index of a StableMap (stable_map.hpp).
//
// A power-of-two array (at least 16) of slots, each an entry number of one,
// two or four bytes beside a tag of the same width taken from the key's hash
// (Slot below); an entry number with all bits set marks an empty slot. A key
// lives in the first empty slot at or after `hash & mask` when it is placed,
// stepping by one and wrapping (linear probing), so the index of a map is fixed
// by its keys' hashes, their insertion order, the slot count and the width.
//
// A lookup compares a key only where the slot's tag matches the hash's. The
// index of 16 one-byte slots (every new map's) lives inside the object; larger
// ones are ordinary heap memory. Single-threaded.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "infra/fatal.hpp"

namespace quon::infra {

class SparseIndices {
 public:
  enum class Width : uint8_t { One = 1, Two = 2, Four = 4 };
  static constexpr uint32_t EMPTY = 0xFFFFFFFF;

  // One slot of a width: the entry number, then the tag. One- and two-byte
  // tags are the top bits of the hash; four-byte tags are its low 32 bits,
  // which hold the slot bits of every index up to 2^32 slots, so that doubling
  // a four-byte index places the entries from their tags without hashing a
  // key (the bits above the slot bits still tell keys of one home apart).
  template <class U>
  struct Slot {
    using Number = U;
    static constexpr U EMPTY = static_cast<U>(~U{0});
    static U tag_of(uint64_t hash) {
      if constexpr (sizeof(U) == 4) {
        return static_cast<U>(hash);
      } else {
        return static_cast<U>(hash >> (64 - 8 * sizeof(U)));
      }
    }
    U entry;
    U tag;
  };

  // 16 one-byte slots, all empty; allocates nothing.
  SparseIndices() : count_(INLINE_SLOTS), width_(Width::One) { clear_inline(); }
  // Sized so that `n` entries fit without a rebuild.
  static SparseIndices with_capacity(uint64_t n);

  SparseIndices(SparseIndices&& o) noexcept : count_(o.count_), width_(o.width_) { take(o); }
  SparseIndices& operator=(SparseIndices&& o) noexcept {
    if (this != &o) {
      release();
      count_ = o.count_;
      width_ = o.width_;
      take(o);
    }
    return *this;
  }
  ~SparseIndices() { release(); }

  uint64_t slot_count() const { return count_; }
  Width width() const { return width_; }
  uint64_t mask() const { return count_ - 1; }
  // Whether the slots live inside the object (no heap array).
  bool is_inline() const { return count_ == INLINE_SLOTS && width_ == Width::One; }

  // The slots, read as the width `U` (which must be the index's width).
  template <class U>
  Slot<U>* slots() {
    return static_cast<Slot<U>*>(is_inline() ? static_cast<void*>(inline_) : heap_);
  }
  template <class U>
  const Slot<U>* slots() const {
    return const_cast<SparseIndices*>(this)->slots<U>();
  }

  // Calls `f(Slot<U>*)` with the slots read as the index's width.
  template <class F>
  decltype(auto) visit(F&& f) {
    switch (width_) {
      case Width::One: return f(slots<uint8_t>());
      case Width::Two: return f(slots<uint16_t>());
      default: return f(slots<uint32_t>());
    }
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return const_cast<SparseIndices*>(this)->visit(std::forward<F>(f));
  }

  // The entry number in slot `pos`, or EMPTY.
  uint32_t get(uint64_t pos) const {
    return visit([&](auto* s) -> uint32_t {
      const auto e = s[pos].entry;
      return e == s[pos].EMPTY ? EMPTY : e;
    });
  }

  // Places `entry` in the first empty slot at or after hash & mask, wrapping.
  void place(uint64_t hash, uint32_t entry) {
    visit([&](auto* s) {
      using S = std::remove_pointer_t<decltype(s)>;
      using U = typename S::Number;
      const uint64_t m = mask();
      uint64_t pos = hash & m;
      for (uint64_t i = 0; i < count_; ++i, pos = (pos + 1) & m) {
        if (s[pos].entry == S::EMPTY) {
          s[pos].entry = static_cast<U>(entry);
          s[pos].tag = S::tag_of(hash);
          return;
        }
      }
      fatal("internal error: stable map index has no empty slot");
    });
  }

  // Replaces the slot array by one of `slot_count` slots of `width` and places
  // entry numbers 0..n-1 in order; `hash_of(e)` gives entry e's key hash.
  // A four-byte index grown to at most 2^32 slots takes its entries' hashes
  // from its own tags instead.
  template <class HashOf>
  void rebuild(uint64_t slot_count, Width width, uint64_t n, HashOf&& hash_of) {
    SparseIndices fresh(slot_count, width);
    if (width_ == Width::Four && width == Width::Four && slot_count <= FOUR_TAG_SLOTS) {
      const auto tags = tags_by_entry(n);
      for (uint64_t e = 0; e < n; ++e) fresh.place(tags[e], static_cast<uint32_t>(e));
    } else {
      for (uint64_t e = 0; e < n; ++e) fresh.place(hash_of(e), static_cast<uint32_t>(e));
    }
    *this = std::move(fresh);
  }

 private:
  static constexpr uint64_t INLINE_SLOTS = 16;

  // The most slots whose slot bits a four-byte tag holds.
  static constexpr uint64_t FOUR_TAG_SLOTS = uint64_t{1} << 32;

  // The tags of a four-byte index by entry number, for entries 0..n-1.
  std::unique_ptr<uint32_t[]> tags_by_entry(uint64_t n) const;

  SparseIndices(uint64_t slot_count, Width width);
  void clear_inline() { std::memset(inline_, 0xFF, sizeof inline_); }
  // The source becomes an empty inline index either way: its entries moved
  // with it, so slots left behind would name entries it no longer has.
  void take(SparseIndices& o) {
    if (is_inline()) {
      std::memcpy(inline_, o.inline_, sizeof inline_);
    } else {
      heap_ = o.heap_;
      o.count_ = INLINE_SLOTS;
      o.width_ = Width::One;
    }
    o.clear_inline();
  }
  void release();

  union {
    void* heap_;
    alignas(8) uint8_t inline_[INLINE_SLOTS * 2];
  };
  uint64_t count_;
  Width width_;
};

}  // namespace quon::infra
