/*
 * Sizes, allocates and frees the slot arrays, and recovers four-byte tags by entry number so that
 * a rebuild can skip hashing keys.
 */
#include "infra/stable_map_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace quon::infra {

SparseIndices::SparseIndices(uint64_t slot_count, Width width) : count_(slot_count), width_(width) {
  if (is_inline()) {
    clear_inline();
    return;
  }
  // An entry number and a tag per slot.
  const size_t bytes = slot_count * 2 * static_cast<size_t>(width);
  heap_ = ::operator new(bytes);
  // All-ones bytes read as the empty marker at every width.
  std::memset(heap_, 0xFF, bytes);
}

void SparseIndices::release() {
  // The pointer shares storage with the inline slots, so count_ and width_ must still describe the
  // old array here.
  if (!is_inline()) ::operator delete(heap_);
}

SparseIndices SparseIndices::with_capacity(uint64_t n) {
  if (n == 0) return SparseIndices();
  if (n >= SparseIndices::EMPTY) fatal("stable map is full");
  // A third extra keeps the load within three quarters: 12 entries give 16 slots, 13 give 17,
  // rounded up to 32.
  const uint64_t want = n + n / 3;
  const uint64_t slots = std::max<uint64_t>(16, std::bit_ceil(want));
  const Width width = n <= 254 ? Width::One : n <= 65534 ? Width::Two : Width::Four;
  return SparseIndices(slots, width);
}

std::unique_ptr<uint32_t[]> SparseIndices::tags_by_entry(uint64_t n) const {
  auto tags = std::make_unique_for_overwrite<uint32_t[]>(n);
  const Slot<uint32_t>* s = slots<uint32_t>();
  uint64_t seen = 0;
  for (uint64_t pos = 0; pos < count_; ++pos) {
    const uint32_t e = s[pos].entry;
    if (e == Slot<uint32_t>::EMPTY) continue;
    if (e >= n) fatal("internal error: stable map slot beyond its entries");
    tags[e] = s[pos].tag;
    ++seen;
  }
  // The array starts uninitialised, so an entry not met would leave an indeterminate tag.
  if (seen != n) fatal("internal error: stable map index lost an entry");
  return tags;
}

}  // namespace quon::infra
