/*
 * Rounds a duration to whole seconds, then picks a layout by its size.
 */
#include "infra/datetime_fmt.hpp"

#include <fmt/format.h>

namespace quon::infra {

std::string fmt_secs(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count() < 0 ? 0 : duration.count();
  uint64_t s = static_cast<uint64_t>(ns / 1'000'000'000);
  // Rounding comes before the layout choice, so 59.6 seconds prints as "1:00s", not "60s".
  if (ns % 1'000'000'000 > 500'000'000) ++s;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}:{:02}s", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}s", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace quon::infra
