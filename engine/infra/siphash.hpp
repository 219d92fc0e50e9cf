// SipHash with selectable rounds and 64- or 128-bit output.
//
// Two variants are used across the engine:
// - SipHash-1-3, 64-bit output, all-zero key: the key hash of the stable maps
//   (`hash_key` in stable_map.hpp). Its values must agree in every process, so
//   it is never randomly keyed there.
// - SipHash-2-4, 128-bit output, all-zero key: the hash of a code unit's
//   canonical text. The first 64-bit output word is the low half of the value.
//
// Bytes are fed as a stream: how a message is split between `write` calls does
// not change the result. Multi-byte integers are fed least significant byte
// first. Header-only so that hashing inlines into map lookups.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace quon::infra {

// A 128-bit unsigned value; in memory and in every byte stream the low 64 bits
// come first.
using u128 = unsigned __int128;

static_assert(std::endian::native == std::endian::little, "the hashes assume a little-endian host");

template <int CRounds, int DRounds, int OutBits = 64>
class SipHasher {
  static_assert(OutBits == 64 || OutBits == 128);

 public:
  using Output = std::conditional_t<OutBits == 64, uint64_t, u128>;

  explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {
    if constexpr (OutBits == 128) v1_ ^= 0xee;
  }

  void write(const void* data, size_t len) {
    auto* p = static_cast<const uint8_t*>(data);
    length_ += len;
    if (ntail_ != 0) {
      while (len != 0 && ntail_ < 8) {
        tail_ |= uint64_t{*p++} << (8 * ntail_++);
        --len;
      }
      if (ntail_ < 8) return;
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; len >= 8; p += 8, len -= 8) {
      uint64_t m;
      std::memcpy(&m, p, 8);
      compress(m);
    }
    for (size_t i = 0; i < len; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    ntail_ = static_cast<unsigned>(len);
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  void write(std::span<const uint8_t> s) { write(s.data(), s.size()); }
  void write_u8(uint8_t v) { write(&v, 1); }
  void write_u64(uint64_t v) { write(&v, 8); }
  void write_u128(u128 v) { write(&v, 16); }

  // On a fresh hasher: the hash of `len` bytes followed by the byte `last`,
  // the value of write(data, len), write_u8(last), finish(), in one pass.
  Output hash_with_suffix(const void* data, size_t len, uint8_t last) {
    auto* p = static_cast<const uint8_t*>(data);
    length_ = static_cast<uint8_t>(len + 1);
    size_t n = len;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t m;
      std::memcpy(&m, p, 8);
      compress(m);
    }
    // The last 0 to 7 bytes, read with at most two loads.
    uint64_t t = 0;
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      t = a | (uint64_t{b} << (8 * (n - 4)));
    } else if (n > 0) {
      t = p[0] | (uint64_t{p[n / 2]} << (8 * (n / 2))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
    }
    t |= uint64_t{last} << (8 * n);
    if (n == 7) {
      compress(t);
      t = 0;
    }
    tail_ = t;
    ntail_ = static_cast<unsigned>((n + 1) & 7);
    return finish();
  }

  Output finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const uint64_t b = (uint64_t{length_} << 56) | tail_;
    v3 ^= b;
    for (int i = 0; i < CRounds; ++i) round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= OutBits == 128 ? 0xee : 0xff;
    for (int i = 0; i < DRounds; ++i) round(v0, v1, v2, v3);
    const uint64_t lo = v0 ^ v1 ^ v2 ^ v3;
    if constexpr (OutBits == 64) {
      return lo;
    } else {
      v1 ^= 0xdd;
      for (int i = 0; i < DRounds; ++i) round(v0, v1, v2, v3);
      const uint64_t hi = v0 ^ v1 ^ v2 ^ v3;
      return (u128{hi} << 64) | lo;
    }
  }

 private:
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CRounds; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint8_t length_ = 0;  // only the low byte of the length enters the result
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;
using SipHasher13_128 = SipHasher<1, 3, 128>;
using SipHasher24_128 = SipHasher<2, 4, 128>;

// One-shot forms.
inline uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0) {
  SipHasher13 h(k0, k1);
  h.write(data, len);
  return h.finish();
}
inline uint64_t siphash13(std::string_view s) { return siphash13(s.data(), s.size()); }

inline u128 siphash24_128(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0) {
  SipHasher24_128 h(k0, k1);
  h.write(data, len);
  return h.finish();
}
inline u128 siphash24_128(std::string_view s) { return siphash24_128(s.data(), s.size()); }

}  // namespace quon::infra
