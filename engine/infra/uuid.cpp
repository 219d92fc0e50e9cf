#include "infra/uuid.hpp"

#include <unistd.h>

#include "infra/fatal.hpp"

namespace quon::infra {

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

Uuid new_uuid_v4() {
  Uuid u;
  if (::getentropy(u.bytes.data(), u.bytes.size()) != 0) fatal_plain("Cannot get random UUID");
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace quon::infra
