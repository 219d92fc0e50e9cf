#include "infra/process_id.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace quon::infra {
namespace {

// 0 until the first read; set again in every forked child.
std::atomic<uint32_t> g_pid{0};

void refresh_pid() { g_pid.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed); }

}  // namespace

uint32_t current_pid() {
  const uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) [[likely]]
    return pid;
  // The handler is in place before the first value is stored, so no fork can
  // copy a stored value into a child that keeps it.
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, refresh_pid); });
  refresh_pid();
  return g_pid.load(std::memory_order_relaxed);
}

std::optional<uint64_t> parse_stat_start_ticks(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the name: state is field 3, the start time field 22.
  for (int field = 3;; ++field) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      uint64_t ticks = 0;
      const std::string_view text = rest.substr(0, end);
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
      if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::chrono::nanoseconds> process_age() {
  std::ifstream f("/proc/self/stat");
  if (!f) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto ticks = parse_stat_start_ticks(stat);
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto started =
      std::chrono::nanoseconds(static_cast<int64_t>(*ticks * 1'000'000'000ULL / static_cast<uint64_t>(hz)));
  const auto up = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return up > started ? up - started : std::chrono::nanoseconds::zero();
}

}  // namespace quon::infra
