/*
 * Supplies fresh chunks when the inline bump path runs out, and keeps the arena's set of interned
 * strings. Chunks come from malloc and are linked into a list that the destructor walks to free
 * them. Interning hashes the text with the arena's own keys, probes a heap table and, for new
 * text, copies the bytes into a chunk. The table holds only pointers to those copies, so growing
 * it never moves a string already handed out.
 */
#include "infra/stable_alloc.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "infra/siphash.hpp"

namespace quon::infra {

namespace detail {

void out_of_memory(size_t size) {
  std::fprintf(stderr, "quon: memory allocation of %zu bytes failed\n", size);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

namespace {

void asan_poison([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(p, n);
#endif
}

constexpr size_t FIRST_CHUNK = 4096;
constexpr size_t MAX_CHUNK = 1 << 20;
constexpr size_t FIRST_SET_SLOTS = 64;

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Keys for the interned-string sets: one draw from the system per process,
// then a distinct pair per arena.
std::pair<uint64_t, uint64_t> next_set_keys() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  // Takes two numbers per arena: the first gets 0 and 1, the next 2 and 3. Relaxed order is enough
  // because nothing but the counter itself is shared through it.
  const uint64_t n = counter.fetch_add(2, std::memory_order_relaxed);
  return {splitmix64(seed + n), splitmix64(seed + n + 1)};
}

}  // namespace

struct Allocator::Chunk {
  Chunk* next;
  size_t size;  // bytes including this header
};

Allocator::Allocator() : next_chunk_size_(FIRST_CHUNK) {
  auto [k0, k1] = next_set_keys();
  k0_ = k0;
  k1_ = k1;
}

Allocator::~Allocator() {
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    // Parts of the chunk may still be poisoned; the mark is lifted before the heap gets the memory
    // back.
    detail::asan_unpoison(c, c->size);
    std::free(c);
    c = next;
  }
  ::operator delete(slots_);
}

void* Allocator::allocate_slow(size_t size, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) fatal("arena alignment is not a power of two");
  constexpr size_t header = (sizeof(Chunk) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // These bounds keep the sum for `need` from overflowing.
  if (size > (SIZE_MAX >> 2) || align > (SIZE_MAX >> 2)) detail::out_of_memory(size);
  // malloc aligns only to max_align_t, so a stricter alignment needs slack to round up in. With a
  // 16-byte header, 5 bytes at alignment 64 need 16 + 5 + 64 = 85.
  const size_t need = header + size + (align > alignof(std::max_align_t) ? align : 0);
  // A request that would waste most of a fresh chunk gets a chunk of its own;
  // the current chunk stays in use for the small requests that follow.
  const bool dedicated = need > next_chunk_size_ / 4 && cur_ != 0;
  size_t chunk_size = next_chunk_size_;
  if (dedicated || need > chunk_size) chunk_size = need;
  auto* c = static_cast<Chunk*>(std::malloc(chunk_size));
  if (c == nullptr) detail::out_of_memory(chunk_size);
  c->size = chunk_size;
  c->next = chunks_;
  chunks_ = c;
  ++chunk_count_;
  reserved_bytes_ += chunk_size;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(c) + header;
  const uintptr_t end = reinterpret_cast<uintptr_t>(c) + chunk_size;
  asan_poison(reinterpret_cast<void*>(begin), end - begin);
  const uintptr_t p = (begin + (align - 1)) & ~uintptr_t(align - 1);
  // After the first 4096-byte chunk the next size is 8192, so a `need` above 2048 gets a dedicated
  // chunk and leaves the bump state alone. A large first request instead becomes the current
  // chunk, as there is none to keep.
  if (!dedicated) {
    cur_ = p + size;
    end_ = end;
    if (next_chunk_size_ < MAX_CHUNK) next_chunk_size_ *= 2;
  }
  detail::asan_unpoison(reinterpret_cast<void*>(p), size);
  return reinterpret_cast<void*>(p);
}

std::string_view Allocator::intern_str(std::string_view text) {
  if (text.empty()) {
    if (empty_ == nullptr) empty_ = static_cast<const char*>(allocate(0, 1));
    return {empty_, 0};
  }
  SipHasher13 hasher(k0_, k1_);
  hasher.write(text);
  const uint64_t h = hasher.finish();
  if (set_count_ != 0) {
    for (size_t pos = h & slot_mask_;; pos = (pos + 1) & slot_mask_) {
      const Slot& s = slots_[pos];
      // Entries are never removed, so an empty slot proves the text is absent.
      if (s.ptr == nullptr) break;
      if (s.hash == h && s.len == text.size() && std::memcmp(s.ptr, text.data(), text.size()) == 0) {
        return {s.ptr, s.len};
      }
    }
  }
  // Keep the set at most half full, so probe runs stay short.
  if (2 * (set_count_ + 1) > slot_mask_ + 1 || slots_ == nullptr) grow_set();
  auto* stored = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(stored, text.data(), text.size());
  // Computed afresh because grow_set may have changed the mask.
  size_t pos = h & slot_mask_;
  while (slots_[pos].ptr != nullptr) pos = (pos + 1) & slot_mask_;
  slots_[pos] = Slot{stored, text.size(), h};
  ++set_count_;
  return {stored, text.size()};
}

void Allocator::grow_set() {
  const size_t old_slots = slots_ == nullptr ? 0 : slot_mask_ + 1;
  // The count stays a power of two so that a mask can pick the slot. With 64 slots, the 33rd
  // string gives 2 * 33 = 66 > 64 and doubles the table to 128.
  const size_t new_slots = old_slots == 0 ? FIRST_SET_SLOTS : old_slots * 2;
  auto* fresh = static_cast<Slot*>(::operator new(new_slots * sizeof(Slot)));
  std::memset(static_cast<void*>(fresh), 0, new_slots * sizeof(Slot));
  const size_t mask = new_slots - 1;
  for (size_t i = 0; i < old_slots; ++i) {
    const Slot& s = slots_[i];
    if (s.ptr == nullptr) continue;
    // The stored hash gives the new position without reading the text, and entries are already
    // distinct, so no comparison is needed.
    size_t pos = s.hash & mask;
    while (fresh[pos].ptr != nullptr) pos = (pos + 1) & mask;
    fresh[pos] = s;
  }
  ::operator delete(slots_);
  slots_ = fresh;
  slot_mask_ = mask;
}

std::span<char> StableAlloc::alloc_slice_fill_default(size_t n) {
  if (n >= (size_t{1} << 63)) detail::out_of_memory(n);
  auto* p = static_cast<char*>(allocate(n, 1));
  std::memset(p, 0, n);
  return {p, n};
}

}  // namespace quon::infra
