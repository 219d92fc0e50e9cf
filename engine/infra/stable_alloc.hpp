// The arena: a bump allocator with a string interner, for long-lived records.
//
// Whatever is placed in an arena keeps its address until the whole arena is
// released, so records may point at one another with plain pointers. Asking the
// arena twice for the same text yields the very same stored string, so interned
// strings of one arena compare equal exactly when their addresses are equal.
// Strings of different arenas, and text that was never interned, must be
// compared by content.
//
//   StableAllocHandle arena = StableAlloc::create();
//   std::string_view a = arena->intern_str("mod.func");
//   StableBox<Record> rec(*arena, Record{a});
//
// The arena runs no destructors: values owning outside resources are destroyed
// through their `StableBox` or their container (StableVec, StableMap), which
// run destructors but free nothing. Owners declare those before their handle so
// that they are destroyed first. An arena is single-threaded; its reference
// count is not atomic. Exhausted memory ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "infra/fatal.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quon::infra {

namespace detail {
// Ends the process after a failed request of `size` bytes.
[[noreturn]] void out_of_memory(size_t size);
// Marks arena bytes as handed out, for AddressSanitizer builds (which keep the
// unused rest of every chunk poisoned).
inline void asan_unpoison([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(p, n);
#endif
}
}  // namespace detail

// The state behind an arena: the bump allocator and the interned-string set.
class Allocator {
 public:
  Allocator();
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // `size` bytes aligned to `align` (a power of two), uninitialised. Never freed
  // on its own; a size of 0 gives a valid, unique-enough address.
  void* allocate(size_t size, size_t align) {
    const uintptr_t p = (cur_ + (align - 1)) & ~uintptr_t(align - 1);
    if (p >= cur_ && p <= end_ && size <= end_ - p && cur_ != 0) {
      cur_ = p + size;
      detail::asan_unpoison(reinterpret_cast<void*>(p), size);
      return reinterpret_cast<void*>(p);
    }
    return allocate_slow(size, align);
  }

  std::string_view intern_str(std::string_view text);

  // Introspection, for tests and benchmarks.
  size_t chunk_count() const { return chunk_count_; }
  size_t reserved_bytes() const { return reserved_bytes_; }
  size_t interned_count() const { return set_count_ + (empty_ != nullptr); }

 private:
  struct Chunk;
  struct Slot {
    const char* ptr;  // null: empty slot
    size_t len;
    uint64_t hash;
  };

  void* allocate_slow(size_t size, size_t align);
  void grow_set();

  // Bump state: the free bytes of the current chunk are [cur_, end_).
  uintptr_t cur_ = 0;
  uintptr_t end_ = 0;
  Chunk* chunks_ = nullptr;
  size_t next_chunk_size_;
  size_t chunk_count_ = 0;
  size_t reserved_bytes_ = 0;

  // The interned-string set: open addressing with linear probing, on the heap.
  Slot* slots_ = nullptr;
  size_t slot_mask_ = 0;
  size_t set_count_ = 0;
  const char* empty_ = nullptr;  // the view of the empty text, once interned
  uint64_t k0_, k1_;             // random per arena: the set's order is never observed
};

// The arena as a memory resource for standard containers (`std::pmr`) whose
// storage may stay until the arena goes: what they free remains in the arena,
// so a container that grows leaves its old buffers behind. Meant for the small
// lists of arena records (mostly sized once, by a decoder), where it saves a
// heap allocation and a free per list.
class ArenaResource final : public std::pmr::memory_resource {
 public:
  explicit ArenaResource(Allocator& alloc) : alloc_(&alloc) {}

 private:
  void* do_allocate(size_t bytes, size_t align) override { return alloc_->allocate(bytes, align); }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  Allocator* alloc_;
};

class StableAllocHandle;

// The arena object. It never moves while a handle or container refers to it.
class StableAlloc {
 public:
  // A new, empty arena: no chunk is taken until the first allocation.
  static StableAllocHandle create();

  StableAlloc(const StableAlloc&) = delete;
  StableAlloc& operator=(const StableAlloc&) = delete;

  // The stored string equal to `text`, stored now if it is new.
  std::string_view intern_str(std::string_view text) { return alloc_.intern_str(text); }

  // `n` zero bytes with alignment 1; not interned.
  std::span<char> alloc_slice_fill_default(size_t n);

  void* allocate(size_t size, size_t align) { return alloc_.allocate(size, align); }

  // Uninitialised room for `n` values of T.
  template <class T>
  T* allocate_array(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) detail::out_of_memory(SIZE_MAX);
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }

  const Allocator& allocator() const { return alloc_; }
  // The arena as a memory resource (see `ArenaResource`).
  std::pmr::memory_resource* resource() { return &resource_; }
  // Number of live handles.
  uint64_t use_count() const { return refs_; }

 private:
  friend class StableAllocHandle;
  StableAlloc() = default;
  ~StableAlloc() = default;

  uint64_t refs_ = 0;
  Allocator alloc_;
  ArenaResource resource_{alloc_};
};

// The shared handle of an arena (non-atomic reference count). The arena is
// destroyed, with every chunk, when the last handle goes.
class StableAllocHandle {
 public:
  StableAllocHandle(const StableAllocHandle& o) : p_(o.p_) {
    if (p_) ++p_->refs_;
  }
  StableAllocHandle(StableAllocHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StableAllocHandle& operator=(StableAllocHandle o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~StableAllocHandle() {
    if (p_ && --p_->refs_ == 0) delete p_;
  }

  StableAlloc& operator*() const { return *p_; }
  StableAlloc* operator->() const { return p_; }
  StableAlloc* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  friend class StableAlloc;
  explicit StableAllocHandle(StableAlloc* p) : p_(p) { ++p_->refs_; }
  StableAlloc* p_;
};

inline StableAllocHandle StableAlloc::create() { return StableAllocHandle(new StableAlloc()); }

// One value placed in an arena, with a single owner. Moving the box moves only
// the pointer; destroying it runs the value's destructor in place and leaves
// the memory to the arena.
template <class T>
class StableBox {
 public:
  using element_type = T;

  StableBox(StableAlloc& arena, T value) : p_(new(arena.allocate(sizeof(T), alignof(T))) T(std::move(value))) {}

  template <class... Args>
  static StableBox make(StableAlloc& arena, Args&&... args) {
    return StableBox(new (arena.allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...));
  }

  StableBox(StableBox&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StableBox& operator=(StableBox&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  StableBox(const StableBox&) = delete;
  StableBox& operator=(const StableBox&) = delete;
  ~StableBox() { reset(); }

  T* get() const { return p_; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }

 private:
  explicit StableBox(T* p) : p_(p) {}
  void reset() {
    if (p_) std::exchange(p_, nullptr)->~T();
  }
  T* p_;
};

template <class T>
inline constexpr bool is_stable_box_v = false;
template <class T>
inline constexpr bool is_stable_box_v<StableBox<T>> = true;

}  // namespace quon::infra
