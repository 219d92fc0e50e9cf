// BLAKE3 in its default (unkeyed) mode, over the reference C implementation
// (with the SIMD code the machine supports, chosen at run time).
//
//   Blake3Hasher h;
//   h.update(root_name); h.update("/"); ...
//   Blake3Digest d = h.finalize();      // 32 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quon::infra {

using Blake3Digest = std::array<uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();

  Blake3Hasher& update(const void* data, size_t len);
  Blake3Hasher& update(std::string_view s) { return update(s.data(), s.size()); }
  Blake3Hasher& update(std::span<const uint8_t> s) { return update(s.data(), s.size()); }

  // The 32-byte digest of everything fed so far; more input may follow.
  Blake3Digest finalize() const;
  // The extendable output: `out.size()` bytes of it, of which the first 32 are
  // the digest.
  void finalize_into(std::span<uint8_t> out) const;

 private:
  // Room for the C library's hasher state (checked in blake3.cpp).
  alignas(8) unsigned char state_[1920];
};

Blake3Digest blake3(std::span<const uint8_t> data);
Blake3Digest blake3(std::string_view data);

}  // namespace quon::infra
