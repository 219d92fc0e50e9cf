#include "infra/process_id.hpp"

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quon::infra
