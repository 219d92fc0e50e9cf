// StableVec<T>: an append-only vector whose elements never move.
//
// Elements live in segments taken from an arena (stable_alloc.hpp): segment s
// holds 2^(b+s) elements, where the base shift b is fixed when the vector is
// made, and a small directory (also in the arena) points at the segments. A
// stored element keeps its address for the arena's lifetime: later pushes,
// directory growth and moving the StableVec object itself leave it in place, so
// records kept in stable vectors may point at one another.
//
// There is no removal, insertion before the end or clearing. Destroying the
// vector runs the element destructors in index order and frees nothing; the
// memory goes with the arena, which must outlive the vector. Single-threaded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "infra/stable_alloc.hpp"

namespace quon::infra {

namespace detail {
// Stops the process with "layout overflow".
[[noreturn]] void layout_overflow();
// A copy of the first `used` pointers of `old` in a fresh arena directory of
// `new_cap` slots.
void** grow_directory(StableAlloc& arena, void** old, uint64_t used, uint64_t new_cap);
}  // namespace detail

// Where element `index` lives: segment and position in it.
struct StableVecSlot {
  uint64_t segment;
  uint64_t position;
  bool operator==(const StableVecSlot&) const = default;
};

template <class T>
class StableVec {
  template <bool Const>
  class Iter;

 public:
  using value_type = T;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  // An empty vector with base shift 2; allocates nothing.
  explicit StableVec(StableAlloc& arena) : arena_(&arena), b_(2) {}

  // An empty vector whose first segment holds at least `n` elements (base shift
  // 2 for n <= 4, else ceil(log2 n)); allocates nothing.
  static StableVec with_capacity(StableAlloc& arena, uint64_t n) {
    StableVec v(arena);
    v.b_ = base_shift_for(n);
    return v;
  }

  static uint8_t base_shift_for(uint64_t n) {
    if (n <= 4) return 2;
    const int b = 64 - std::countl_zero(n - 1);
    if (b > 62) detail::layout_overflow();
    return static_cast<uint8_t>(b);
  }

  // The segment and position of `index` under base shift `b`.
  static constexpr StableVecSlot locate(uint64_t index, uint8_t b) {
    const uint64_t c = index + (uint64_t{1} << b);
    const unsigned k = floor_log2(c);
    return {k - b, c ^ (uint64_t{1} << k)};
  }

  // floor(log2 c) for c > 0, as 63 ^ clz so that it compiles to one bsr.
  static constexpr unsigned floor_log2(uint64_t c) { return 63u ^ static_cast<unsigned>(__builtin_clzll(c)); }

  StableVec(StableVec&& o) noexcept
      : dir_(std::exchange(o.dir_, nullptr)),
        dir_cap_(std::exchange(o.dir_cap_, 0)),
        len_(std::exchange(o.len_, 0)),
        arena_(o.arena_),
        b_(o.b_) {}
  StableVec& operator=(StableVec&& o) noexcept {
    if (this != &o) {
      destroy_elements();
      dir_ = std::exchange(o.dir_, nullptr);
      dir_cap_ = std::exchange(o.dir_cap_, 0);
      len_ = std::exchange(o.len_, 0);
      arena_ = o.arena_;
      b_ = o.b_;
    }
    return *this;
  }
  StableVec(const StableVec&) = delete;
  StableVec& operator=(const StableVec&) = delete;
  ~StableVec() { destroy_elements(); }

  // Stores a value at index len() and returns its permanent address.
  T* push(T value) { return emplace(std::move(value)); }

  template <class... Args>
  T* emplace(Args&&... args) {
    const StableVecSlot at = locate(len_, b_);
    if (at.position == 0) add_segment(at.segment);
    T* p = ::new (static_cast<void*>(dir_[at.segment] + at.position)) T(std::forward<Args>(args)...);
    ++len_;
    return p;
  }

  // The element at `index`, or null when index >= len().
  T* get(uint64_t index) {
    if (index >= len_) return nullptr;
    return get_unchecked(index);
  }
  const T* get(uint64_t index) const { return const_cast<StableVec*>(this)->get(index); }

  // The element at an index the caller has checked against len().
  T* get_unchecked(uint64_t index) {
    // locate() spelled out so that the segment is one subtraction from the
    // highest set bit (bsr/lzcnt), the position one bit flip.
    const uint64_t c = index + (uint64_t{1} << b_);
    const unsigned k = floor_log2(c);
    return dir_[k - b_] + (c ^ (uint64_t{1} << k));
  }
  const T* get_unchecked(uint64_t index) const { return const_cast<StableVec*>(this)->get_unchecked(index); }

  // The element at an index the caller stored itself; a missing one is an
  // internal error that stops the process.
  T& at(uint64_t index) {
    if (index >= len_) [[unlikely]]
      fatal("internal error: stable vector index out of range");
    return *get_unchecked(index);
  }
  const T& at(uint64_t index) const { return const_cast<StableVec*>(this)->at(index); }

  uint64_t len() const { return len_; }
  uint64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, len_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len_); }

  StableAlloc& arena() const { return *arena_; }
  uint8_t base_shift() const { return b_; }
  uint64_t directory_capacity() const { return dir_cap_; }
  // Number of segments in use.
  uint64_t segment_count() const { return len_ == 0 ? 0 : locate(len_ - 1, b_).segment + 1; }

 private:
  template <bool Const>
  class Iter {
    using Vec = std::conditional_t<Const, const StableVec, StableVec>;
    using Elem = std::conditional_t<Const, const T, T>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Elem*;
    using reference = Elem&;

    Iter() = default;
    Iter(Vec* v, uint64_t index) : v_(v), index_(index) {
      if (index_ < v_->len_) {
        const StableVecSlot at = locate(index_, v_->b_);
        seg_ = at.segment;
        p_ = v_->dir_[seg_] + at.position;
        seg_end_ = v_->dir_[seg_] + (uint64_t{1} << (v_->b_ + seg_));
      }
    }
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    Iter& operator++() {
      if (++index_ < v_->len_ && ++p_ == seg_end_) {
        ++seg_;
        p_ = v_->dir_[seg_];
        seg_end_ = p_ + (uint64_t{1} << (v_->b_ + seg_));
      }
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    bool operator==(const Iter& o) const { return index_ == o.index_; }
    operator Iter<true>() const
      requires(!Const)
    {
      return Iter<true>(v_, index_);
    }

   private:
    Vec* v_ = nullptr;
    uint64_t index_ = 0;
    uint64_t seg_ = 0;
    Elem* p_ = nullptr;
    Elem* seg_end_ = nullptr;
  };

  void add_segment(uint64_t s) {
    if (s >= dir_cap_) {
      const uint64_t cap = dir_cap_ == 0 ? 4 : dir_cap_ * 2;
      if (cap >= (uint64_t{1} << 60)) detail::layout_overflow();
      dir_ =
          reinterpret_cast<T**>(detail::grow_directory(*arena_, reinterpret_cast<void**>(dir_), segment_count(), cap));
      dir_cap_ = cap;
    }
    const uint64_t shift = b_ + s;
    if (shift >= 63 || sizeof(T) > (((uint64_t{1} << 63) - 1) >> shift)) detail::layout_overflow();
    dir_[s] = static_cast<T*>(arena_->allocate(sizeof(T) << shift, alignof(T)));
  }

  void destroy_elements() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (T& e : *this) e.~T();
    }
    len_ = 0;
  }

  T** dir_ = nullptr;
  uint64_t dir_cap_ = 0;
  uint64_t len_ = 0;
  StableAlloc* arena_;
  uint8_t b_;
};

}  // namespace quon::infra
