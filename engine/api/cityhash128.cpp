/*
 * Computes a 128-bit checksum from the input bytes, their length and fixed constants. The unseeded
 * entry point makes a seed, from the first bytes when there are at least eight, and hands the rest
 * to the seeded one. That one sends fewer than 128 bytes to a short routine; longer input runs
 * through seven 64-bit words of state, 128 bytes a round, and then a tail taken from the end. Sums
 * and products wrap modulo 2^64, and a step moved across one it depends on changes the checksum.
 */
#include "api/cityhash128.hpp"

#include <cstring>
#include <utility>

namespace quon::api {
namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Loads are little-endian, as on every host the checksums are exchanged with.
inline uint64_t fetch64(const uint8_t* p) {
  // memcpy lets p be unaligned; the caller must have eight readable bytes there.
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t fetch32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : ((v >> shift) | (v << (64 - shift))); }
// Needs a shift of 1 to 63, since 0 would shift left by 64, which is undefined; hash_len0to16
// passes 9 to 16.
inline uint64_t rotate_at_least1(uint64_t v, int shift) { return (v >> shift) | (v << (64 - shift)); }
inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t hash128_to_64(uint64_t low, uint64_t high) {
  constexpr uint64_t mul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (low ^ high) * mul;
  a ^= a >> 47;
  uint64_t b = (high ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}
inline uint64_t hash_len16(uint64_t u, uint64_t v) { return hash128_to_64(u, v); }

uint64_t hash_len0to16(const uint8_t* s, size_t len) {
  if (len > 8) {
    const uint64_t a = fetch64(s);
    // Below 16 bytes the two loads overlap, so no byte is missed: with 9 bytes they start at
    // offsets 0 and 1.
    const uint64_t b = fetch64(s + len - 8);
    return hash_len16(a, rotate_at_least1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    const uint64_t a = fetch32(s);
    return hash_len16(len + (a << 3), fetch32(s + len - 4));
  }
  if (len > 0) {
    const uint8_t a = s[0];
    // A single byte serves as a, b and c; three bytes give offsets 0, 1 and 2.
    const uint8_t b = s[len >> 1];
    const uint8_t c = s[len - 1];
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return shift_mix(y * k2 ^ z * k3) * k2;
  }
  // Empty input is never read, so s may be null here.
  return k2;
}

std::pair<uint64_t, uint64_t> weak_hash_len32_with_seeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                         uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  // The second result needs a as it was before x and y were added.
  const uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weak_hash_len32_with_seeds(const uint8_t* s, uint64_t a, uint64_t b) {
  return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

// The 128-bit hash of inputs shorter than 128 bytes.
Hash128 city_murmur(const uint8_t* s, size_t len, Hash128 seed) {
  uint64_t a = seed.low;
  uint64_t b = seed.high;
  uint64_t c = 0;
  uint64_t d = 0;
  // Signed, so short input goes negative instead of wrapping. With 20 bytes l is 4: c and d take
  // in the last 16 bytes, one round takes the first 16, and l ends at -12.
  auto l = static_cast<ptrdiff_t>(len) - 16;
  if (l <= 0) {
    a = shift_mix(a * k1) * k1;
    c = b * k1 + hash_len0to16(s, len);
    d = shift_mix(a + (len >= 8 ? fetch64(s) : c));
  } else {
    c = hash_len16(fetch64(s + len - 8) + k1, a);
    d = hash_len16(b + len, c + fetch64(s + len - 16));
    a += d;
    do {
      a ^= shift_mix(fetch64(s) * k1) * k1;
      a *= k1;
      b ^= a;
      c ^= shift_mix(fetch64(s + 8) * k1) * k1;
      c *= k1;
      d ^= c;
      s += 16;
      l -= 16;
    } while (l > 0);
  }
  a = hash_len16(a, c);
  b = hash_len16(d, b);
  return {a ^ b, hash_len16(b, a)};
}

}  // namespace

Hash128 cityhash128_v102_with_seed(std::span<const uint8_t> data, Hash128 seed) {
  const uint8_t* s = data.data();
  size_t len = data.size();
  if (len < 128) return city_murmur(s, len, seed);

  std::pair<uint64_t, uint64_t> v, w;
  uint64_t x = seed.low;
  uint64_t y = seed.high;
  uint64_t z = len * k1;
  v.first = rotate(y ^ k1, 49) * k1 + fetch64(s);
  v.second = rotate(v.first, 42) * k1 + fetch64(s + 8);
  w.first = rotate(y + z, 35) * k1 + x;
  w.second = rotate(x + fetch64(s + 88), 53) * k1;

  do {
    for (int half = 0; half < 2; ++half) {
      x = rotate(x + y + v.first + fetch64(s + 16), 37) * k1;
      y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
      x ^= w.second;
      y ^= v.first;
      z = rotate(z ^ w.first, 33);
      // v comes before w because it needs the old w.first.
      v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
      w = weak_hash_len32_with_seeds(s + 32, z + w.second, y);
      std::swap(z, x);
      s += 64;
    }
    len -= 128;
  } while (len >= 128);

  y += rotate(w.first, 37) * k0 + z;
  x += rotate(v.first + z, 49) * k0;
  // Up to four 32-byte chunks from the end of the input.
  for (size_t tail_done = 0; tail_done < len;) {
    // With 40 bytes left, the chunks start at offsets 8 and -24 from s. The second rereads bytes
    // already hashed, which exist because at least 128 came before.
    tail_done += 32;
    y = rotate(y - x, 42) * k0 + v.second;
    w.first += fetch64(s + len - tail_done + 16);
    x = rotate(x, 49) * k0 + w.first;
    w.first += v.first;
    v = weak_hash_len32_with_seeds(s + len - tail_done, v.first, v.second);
  }
  x = hash_len16(x, v.first);
  y = hash_len16(y, w.first);
  return {hash_len16(x + v.second, w.second) + y, hash_len16(x + w.second, y + v.second)};
}

Hash128 cityhash128_v102(std::span<const uint8_t> data) {
  const uint8_t* s = data.data();
  const size_t len = data.size();
  // The seed uses up 16 bytes, so the 128-byte rounds start at 144 bytes of input.
  if (len >= 16) return cityhash128_v102_with_seed(data.subspan(16), {fetch64(s) ^ k3, fetch64(s + 8)});
  // Here the whole input goes into the seed, through two loads that overlap below 16 bytes, and
  // the remainder is empty.
  if (len >= 8) return cityhash128_v102_with_seed({}, {fetch64(s) ^ (len * k0), fetch64(s + len - 8) ^ k1});
  return cityhash128_v102_with_seed(data, {k0, k1});
}

}  // namespace quon::api
