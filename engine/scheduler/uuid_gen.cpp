/*
 * Fills 16 bytes with entropy, then fixes six bits, leaving 122 random.
 */
#include "scheduler/uuid_gen.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quon::scheduler {

Uuid new_uuid_v4() {
  Uuid u;
  if (getentropy(u.bytes.data(), u.bytes.size()) != 0) {
    std::fputs("Cannot get random UUID\n", stderr);
    std::abort();
  }
  // Keeps the low nibble: 0xa7 becomes 0x47.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace quon::scheduler
