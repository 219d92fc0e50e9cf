// A UUID (16 bytes in the order of its canonical text form) and fresh random
// ones (version 4) for job ids, session ids, trace ids and app clients.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quon::infra {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static constexpr Uuid nil() { return Uuid{}; }
  bool is_nil() const { return *this == Uuid{}; }
  // The canonical text: 8-4-4-4-12 lower-case hexadecimal digits.
  std::string to_string() const;
  // The UUID of a canonical text (either case); nullopt for any other text.
  static std::optional<Uuid> parse(std::string_view text);
  auto operator<=>(const Uuid&) const = default;
};

// A version-4 UUID from the kernel's entropy source (getentropy). Stops the
// process with "Cannot get random UUID" when that source fails, which it does
// not on a working system.
Uuid new_uuid_v4();

}  // namespace quon::infra

template <>
struct fmt::formatter<quon::infra::Uuid> : fmt::formatter<std::string_view> {
  auto format(const quon::infra::Uuid& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
  }
};
