// CityHash128 as of release 1.0.2 of the algorithm: the checksum of
// ClickHouse's compressed blocks. Later releases changed the function, so
// this exact release is kept here rather than taken from a newer library.
//
//   Hash128 h = cityhash128_v102(bytes);   // h.low is stored first
#pragma once

#include <cstdint>
#include <span>

namespace quon::api {

struct Hash128 {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const Hash128&) const = default;
};

Hash128 cityhash128_v102(std::span<const uint8_t> data);
Hash128 cityhash128_v102_with_seed(std::span<const uint8_t> data, Hash128 seed);

}  // namespace quon::api
