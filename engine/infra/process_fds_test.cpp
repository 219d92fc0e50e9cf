#include "infra/process_fds.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

// What a forked child finds open of `fds`, one bit each (bit i: fds[i]),
// as its exit status.
template <size_t N>
int open_in_child(const int (&fds)[N], void (*in_child)() = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in_child != nullptr) in_child();
    int bits = 0;
    for (size_t i = 0; i < N; ++i)
      if (::fcntl(fds[i], F_GETFD) >= 0) bits |= 1 << i;
    ::_exit(bits);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessFds, AForkedChildClosesWhatTheProcessKeptForItself) {
  int kept[2], plain[2];
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(plain, O_CLOEXEC), 0);
  keep_in_this_process(kept[0]);
  keep_in_this_process(kept[1]);
  const int fds[] = {kept[0], kept[1], plain[0], plain[1]};
  EXPECT_EQ(open_in_child(fds), 0b1100);
  // The parent keeps them, and so does the registry (a second fork).
  EXPECT_EQ(open_in_child(fds), 0b1100);
  EXPECT_GE(::fcntl(kept[0], F_GETFD), 0);
  // Forgotten (the process closes or hands it on): a child keeps it.
  forget_process_fd(kept[1]);
  EXPECT_EQ(open_in_child(fds), 0b1110);
  forget_process_fd(kept[0]);
  for (int fd : fds) ::close(fd);
}

TEST(ProcessFds, ANumberReusedForAnotherFileIsLeftAlone) {
  int kept[2];
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  keep_in_this_process(kept[0]);
  // Closed without forgetting it, and the number taken by another file.
  ::close(kept[0]);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (other != kept[0]) {
    ASSERT_EQ(::dup2(other, kept[0]), kept[0]);
    ::close(other);
  }
  const int fds[] = {kept[0]};
  EXPECT_EQ(open_in_child(fds), 0b1);
  forget_process_fd(kept[0]);
  ::close(kept[0]);
  ::close(kept[1]);
}

TEST(ProcessFds, AChildStartsWithNoRegistration) {
  int kept[2];
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  keep_in_this_process(kept[0]);
  const int fds[] = {kept[0]};
  EXPECT_EQ(open_in_child(fds,
                          [] {
                            if (process_fd_count() != 0) ::_exit(100);
                          }),
            0);
  forget_process_fd(kept[0]);
  ::close(kept[0]);
  ::close(kept[1]);
}

}  // namespace
}  // namespace quon::infra
