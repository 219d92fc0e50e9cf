/*
 * Keeps the BLAKE3 C library's hasher inside the object's own byte buffer, initialised on
 * construction, fed by updates and read by finalizing.
 */
#include "infra/blake3.hpp"

#include <blake3.h>

namespace quon::infra {

namespace {
blake3_hasher* state(unsigned char* p) { return reinterpret_cast<blake3_hasher*>(p); }
const blake3_hasher* state(const unsigned char* p) { return reinterpret_cast<const blake3_hasher*>(p); }
}  // namespace

Blake3Hasher::Blake3Hasher() {
  // A library state that outgrows the buffer or needs stricter alignment stops the build here.
  static_assert(sizeof(blake3_hasher) <= sizeof(state_));
  static_assert(alignof(blake3_hasher) <= 8);
  blake3_hasher_init(state(state_));
}

Blake3Hasher& Blake3Hasher::update(const void* data, size_t len) {
  blake3_hasher_update(state(state_), data, len);
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(state(state_), out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize_into(std::span<uint8_t> out) const {
  // The span's size sets the output length: 16 bytes receive the digest's first half.
  blake3_hasher_finalize(state(state_), out.data(), out.size());
}

Blake3Digest blake3(std::span<const uint8_t> data) { return Blake3Hasher().update(data).finalize(); }
Blake3Digest blake3(std::string_view data) { return Blake3Hasher().update(data).finalize(); }

}  // namespace quon::infra
