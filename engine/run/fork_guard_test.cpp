#include "run/fork_guard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "infra/log.hpp"
#include "tracer/backtrace_dump.hpp"

namespace quon::run {
namespace {

// Stands in for the telemetry sender in the child: on flush, writes every log
// message seen so far and a "FLUSHED" marker to the parent's pipe.
class PipeHooks final : public tracer::TelemetryHooks {
 public:
  PipeHooks(int fd, log::Capture& cap) : fd_(fd), cap_(cap) {}
  bool sender_running() override { return true; }
  void send_logs_direct(std::vector<db::Log>) override {}
  void flush(std::chrono::milliseconds timeout) override {
    std::string out;
    for (const auto& e : cap_.events()) out += fmt::format("[{} {}] {}\n", e.level, e.target, e.message);
    out += fmt::format("FLUSHED {}ms\n", timeout.count());
    [[maybe_unused]] auto n = ::write(fd_, out.data(), out.size());
  }

 private:
  int fd_;
  log::Capture& cap_;
};

bool failing_body() { return false; }

struct ChildRun {
  int status = -1;
  std::string output;
};

// Forks a child that arms a guard with `code` and runs `body` under it.
template <class Body>
ChildRun run_child(int32_t code, Body body) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    log::Capture cap;
    static PipeHooks* hooks = new PipeHooks(p[1], cap);
    tracer::set_telemetry_hooks(hooks);
    {
      ForkGuard guard(code);
      body();
    }
    ::_exit(99);  // not reached: the guard ends the process
  }
  ::close(p[1]);
  ChildRun r;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(::waitpid(pid, &r.status, 0), pid);
  return r;
}

TEST(ForkGuard, UnwindingChildExitsWithItsCodeAfterFlushingTheErrorLine) {
  ChildRun r = run_child(7, [] {
    if (!failing_body()) return;  // the body fails and the main path returns
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 7);
  auto at = r.output.find("ForkGuard: child process did not exit normally, forcing exit(7)\n");
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[40 quon_run::fork_guard]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("#"), std::string::npos) << "backtrace frames expected:\n" << r.output;
  // The error line was there when telemetry was flushed, with the 5 s limit.
  EXPECT_GT(r.output.find("FLUSHED 5000ms"), at);
}

TEST(ForkGuard, ExceptionUnwindingAlsoEndsTheChild) {
  ChildRun r = run_child(3, [] {
    try {
      ForkGuard inner(9);
      throw std::runtime_error("body failed");
    } catch (...) {
    }
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 9);  // the innermost guard ends the process
  EXPECT_NE(r.output.find("forcing exit(9)"), std::string::npos) << r.output;
}

TEST(ForkGuard, ChildThatExitsItselfNeverLogsTheGuardMessage) {
  ChildRun r = run_child(7, [] { ::_exit(0); });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace quon::run
