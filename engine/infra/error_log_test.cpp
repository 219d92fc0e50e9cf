#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/error.hpp"
#include "infra/log.hpp"

namespace quon::infra {
namespace {

TEST(Error, ContextChainsOuterFirst) {
  Error e = Error::invalid_data("bad mark 7");
  Error wrapped = e.context("read graph").context("load baseline");
  EXPECT_EQ(wrapped.to_string(), "load baseline: read graph: bad mark 7");
  EXPECT_EQ(wrapped.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(e.to_string(), "bad mark 7");
}

TEST(Error, FromErrnoKeepsKindAndCode) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  for (Case c : {Case{ENOENT, ErrorKind::NotFound}, Case{EACCES, ErrorKind::PermissionDenied},
                 Case{EEXIST, ErrorKind::AlreadyExists}, Case{EIO, ErrorKind::Other}}) {
    Error e = Error::from_errno(c.code, "open x");
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_TRUE(e.to_string().starts_with("open x: ")) << e.to_string();
    EXPECT_TRUE(e.to_string().ends_with(fmt::format("(os error {})", c.code))) << e.to_string();
  }
}

TEST(Error, WithContextLeavesValues) {
  Result<int> ok = 3;
  EXPECT_EQ(*with_context(ok, "x"), 3);
  Result<int> bad = std::unexpected(Error::other("boom"));
  EXPECT_EQ(with_context(bad, "step").error().to_string(), "step: boom");
}

TEST(Log, CaptureSeesEventsAtOrAboveThreshold) {
  log::Capture cap(log::INFO);
  QUON_LOG_DEBUG("quon_infra::test", "hidden {}", 1);
  QUON_LOG_INFO("quon_infra::test", "shown {}", 2);
  QUON_LOG_ERROR("quon_infra::other", "bad {}", "x");
  auto ev = cap.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].level, log::INFO);
  EXPECT_EQ(ev[0].target, "quon_infra::test");
  EXPECT_EQ(ev[0].message, "shown 2");
  EXPECT_EQ(ev[1].level, log::ERROR);
  EXPECT_TRUE(cap.contains("bad x"));
}

TEST(Log, CaptureRestoresThreshold) {
  int before = log::threshold();
  {
    log::Capture cap(log::TRACE);
    EXPECT_EQ(log::threshold(), log::TRACE);
  }
  EXPECT_EQ(log::threshold(), before);
  EXPECT_EQ(log::level_name(25), "NOTICE");
  EXPECT_EQ(log::level_name(7), "7");
}

// Waits for a forked child; a deadlocked one never exits, so after a
// generous wait it is killed and reaped, and the result is false.
bool wait_child(pid_t pid, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A sink that logs (the tracer's, on a thread's first event at trace level)
// gets its own event after the one in hand, on the same thread: the facade's
// lock is not re-entrant, and taking it again would wait forever. Run in a
// child, so that a deadlock fails the test instead of hanging it.
TEST(Log, EventLoggedByTheSinkFollowsTheOneInHand) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::string> seen;
    log::Sink previous = log::set_sink([&seen](const log::Record& r) {
      seen.emplace_back(r.message);
      if (r.message == "outer") {
        log::write(log::ERROR, "quon_infra::test", "inner 1");
        log::write(log::ERROR, "quon_infra::test", "inner 2");
      }
    });
    log::write(log::ERROR, "quon_infra::test", "outer");
    log::write(log::ERROR, "quon_infra::test", "after");
    log::set_sink(std::move(previous));
    ::_exit(seen == std::vector<std::string>{"outer", "inner 1", "inner 2", "after"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(wait_child(pid, status)) << "an event logged inside the sink deadlocked";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "events out of order";
}

// A process forked while another thread is inside the sink gets a logger it
// can use: without the fork handlers the child's first event waits forever
// for the lock the writing thread held when the fork copied it.
TEST(Log, ChildForkedWhileAnotherThreadLogsCanLog) {
  std::atomic<bool> stop{false};
  log::Sink previous =
      log::set_sink([](const log::Record&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  std::thread writer([&] {
    while (!stop.load()) log::write(log::ERROR, "quon_infra::test", "busy");
  });
  int hung = 0;
  for (int i = 0; i < 50 && hung == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(150));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      log::write(log::ERROR, "quon_infra::test", "child");
      ::_exit(0);
    }
    int status = 0;
    if (!wait_child(pid, status)) ++hung;
  }
  stop = true;
  writer.join();
  log::set_sink(std::move(previous));
  EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace quon::infra
