// JobRef: a job's identity as the rest of the engine passes it around.
//
// Every run is one job. Its `JobRef` travels in the parallel session and the
// run layer's messages, and a copy is stored in every saved program graph so
// that a baseline names the job that produced it. A JobRef owns its texts;
// copying it copies them.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quon::scheduler {

// A UUID: 16 bytes in the order of its canonical text form.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static constexpr Uuid nil() { return Uuid{}; }
  bool is_nil() const { return *this == Uuid{}; }
  // The canonical text: 8-4-4-4-12 lower-case hexadecimal digits.
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;
};

// A UTC instant with nanosecond precision (nanoseconds since the Unix epoch).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct JobRef {
  Uuid id;
  std::string pretty_id;  // short job reference such as "j0312.7"
  std::string branch;
  std::string project_uri;
  std::string git_hash;
  std::string user_id;
  UtcTime start_time{};
  std::string version;

  bool operator==(const JobRef&) const = default;
};

}  // namespace quon::scheduler

template <>
struct fmt::formatter<quon::scheduler::Uuid> : fmt::formatter<std::string_view> {
  auto format(const quon::scheduler::Uuid& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
  }
};
