#include "infra/process_id.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

// A forked child reads its own id, whether or not the parent had read (and
// cached) its id before the fork; so does a child's child.
TEST(ProcessId, ForkedChildrenSeeTheirOwnId) {
  EXPECT_EQ(current_pid(), static_cast<uint32_t>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = current_pid() == static_cast<uint32_t>(::getpid());
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(current_pid() == static_cast<uint32_t>(::getpid()) ? 0 : 1);
    int st = 0;
    ok = ok && grandchild > 0 && ::waitpid(grandchild, &st, 0) == grandchild && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(current_pid(), static_cast<uint32_t>(::getpid()));
}

// The start time is the 22nd field, counted after a command name that may
// itself hold spaces and parentheses; a short or garbled line has none.
TEST(ProcessAge, StartTicksOfStatLines) {
  struct Case {
    std::string_view line;
    std::optional<uint64_t> ticks;
  };
  const Case cases[] = {
      {"4242 (python3.12) S 1 4242 4242 0 -1 4194560 9061 0 0 0 31 6 0 0 20 0 1 0 123456 27021312 4373", 123456},
      {"7 (a) b (c)) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", 99},
      {"7 (pytest) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"7 (pytest) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12x 0", std::nullopt},
      {"no name here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stat_start_ticks(c.line), c.ticks) << c.line;
}

// A running process has an age, and it does not shrink.
TEST(ProcessAge, OfThisProcess) {
  const auto first = process_age();
  ASSERT_TRUE(first.has_value());
  const auto second = process_age();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(*second, *first);
  EXPECT_LT(*first, std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace quon::infra
