/*
 * Converts UUIDs to and from their canonical text and makes random ones, with the byte order equal
 * to the text order in both directions.
 */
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

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // 32 digits and 4 hyphens make 36 characters. The loop below reads exactly that many, so this
  // check keeps every index in range.
  if (text.size() != 36) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Uuid u;
  size_t at = 0;
  for (size_t i = 0; i < u.bytes.size(); ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[at++] != '-') return std::nullopt;
    }
    const int hi = nibble(text[at++]);
    const int lo = nibble(text[at++]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

Uuid new_uuid_v4() {
  Uuid u;
  if (::getentropy(u.bytes.data(), u.bytes.size()) != 0) fatal_plain("Cannot get random UUID");
  // Only the high bits are overwritten: 0xff becomes 0x4f here and 0xbf in byte 8.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace quon::infra
