// Test support: column values written briefly. `bytes("0a0b")` decodes hex
// (the text must be valid hex), `uuid_of` makes a UUID from 32 hex digits,
// `ymd(2023, 12, 3)` a Date, `random_uuid()` a UUID of random bytes (a
// process-wide generator seeded from the system). Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "db/rowbinary.hpp"
#include "infra/hex.hpp"

namespace quon::db::testing {

inline std::vector<uint8_t> bytes(std::string_view hex) { return *infra::from_hex(hex); }

inline Uuid uuid_of(std::string_view hex32) {
  Uuid u;
  auto b = bytes(hex32);
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return u;
}

inline Date ymd(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d));
}

inline Uuid random_uuid() {
  static std::mt19937_64 rng(std::random_device{}());
  Uuid u;
  for (auto& b : u.bytes) b = static_cast<uint8_t>(rng());
  return u;
}

}  // namespace quon::db::testing
