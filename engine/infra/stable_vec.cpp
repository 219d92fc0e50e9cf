/*
 * Type-independent helpers for StableVec: the fatal stop on overflow and the copy into a larger
 * directory.
 */
#include "infra/stable_vec.hpp"

#include <cstring>

namespace quon::infra::detail {

void layout_overflow() { fatal("layout overflow"); }

void** grow_directory(StableAlloc& arena, void** old, uint64_t used, uint64_t new_cap) {
  auto** dir = arena.allocate_array<void*>(new_cap);
  // On first growth `old` is null, which memcpy must not be given even for zero bytes.
  if (used != 0) std::memcpy(static_cast<void*>(dir), static_cast<const void*>(old), used * sizeof(void*));
  return dir;
}

}  // namespace quon::infra::detail
