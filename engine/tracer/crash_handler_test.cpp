/*
 * Checks signal handling from the outside: a scenario runs in a child process, and the parent
 * judges it by the wait status and the collected output. This split is needed because registering
 * changes signal actions for the whole process and several scenarios end it. In the child, a body
 * registers handlers, raises signals or crashes, and reports what it saw through say; the
 * assertions stay in the parent, where a failure reaches the test runner. The output starts with
 * the child's process id, which the parent needs to build the expected messages.
 */
#include "tracer/crash_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "infra/log.hpp"
#include "infra/testing/support.hpp"
#include "tracer/backtrace_dump.hpp"

namespace quon::tracer {
namespace {

using quon::testing::ChildResult;

// The child's output, led by a line "pid=<its process id>".
ChildResult run_child_with_pid(const std::function<int()>& body) {
  ChildResult r = quon::testing::run_in_child(body);
  r.output.insert(0, "pid=" + std::to_string(r.pid) + "\n");
  return r;
}

// Works only on results of run_child_with_pid, whose first line has the form "pid=N". The prefix
// is 4 characters long, so for "pid=123" the newline is at 7 and the 3 characters from position 4
// are returned.
std::string pid_of(const ChildResult& r) { return r.output.substr(4, r.output.find('\n') - 4); }

// Adds the line end itself, so text that already ends in one is followed by an empty line;
// CheckIsTerminatedLogsOnceAndSigtermWins relies on that.
void say(const std::string& text) { debug_write(text + "\n", nullptr); }

// Positions of `lines` in `out`, which must appear in this order.
void expect_in_order(const std::string& out, std::initializer_list<std::string> lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = out.find(line, at);
    // A failed ASSERT leaves only this helper, not the calling test, so the caller's later checks
    // still run.
    ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << out;
    // The next search starts behind this match, so one stretch of output cannot satisfy two
    // expected lines.
    at = found + line.size();
  }
}

int count_of_received(const std::string& out) {
  int n = 0;
  for (size_t at = out.find("quon: Received signal"); at != std::string::npos;
       at = out.find("quon: Received signal", at + 1))
    ++n;
  return n;
}

// Stands for a handler the process had before registration. It runs in signal context, so it only
// calls write on a fixed array; sizeof counts the terminating zero, hence the minus 1.
void earlier_sigint_handler(int) {
  const char msg[] = "earlier handler\n";
  (void)!::write(2, msg, sizeof msg - 1);
}

// Compares the whole output, so the order is fixed too: the earlier handler runs before the notice
// on both interrupts, and "still running" must not appear because the second interrupt ends the
// process inside raise.
TEST(CrashHandler, FirstInterruptNotesSecondForcesExit130) {
  auto r = run_child_with_pid([] {
    ::signal(SIGINT, earlier_sigint_handler);
    CrashHandler h;
    h.register_handlers();
    say(h.received_signal() ? "early signal" : "no signal yet");
    ::raise(SIGINT);
    // The fallbacks -1 and "none" would make a lost signal visible in the output instead of
    // failing inside the child.
    say("signal=" + std::to_string(h.received_signal().value_or(-1)) +
        " name=" + std::string(h.received_signal_name().value_or("none")) + " count=" + std::to_string(sigint_count()));
    ::raise(SIGINT);
    say("still running");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  // 130 is 128 plus signal number 2, the shell convention for a process ended by SIGINT.
  EXPECT_EQ(WEXITSTATUS(r.status), 130);
  const std::string pid = pid_of(r);
  EXPECT_EQ(r.output, "pid=" + pid + "\nno signal yet\nearlier handler\n\nquon: Interrupted (pid=" + pid +
                          "), shutting down... (press Ctrl+C again to force exit)\n"
                          "signal=2 name=SIGINT count=1\nearlier handler\n\nquon: Force exit (pid=" +
                          pid + ").\n");
}

TEST(CrashHandler, FirstInterruptPrintsFramesOnlyWhenBacktracesAreOn) {
  struct Case {
    const char* value;  // QUON_BACKTRACE at registration; null: unset
    bool frames;
  };
  // Unset and "0" both mean off, while another value, not just "1", turns the frames on.
  for (Case c : {Case{nullptr, false}, Case{"0", false}, Case{"1", true}, Case{"full", true}}) {
    auto r = run_child_with_pid([&] {
      // The variable is changed in the child and before register_handlers, since its value counts
      // at registration; the parent's environment stays as it was for the next case.
      if (c.value != nullptr)
        ::setenv("QUON_BACKTRACE", c.value, 1);
      else
        ::unsetenv("QUON_BACKTRACE");
      CrashHandler h;
      h.register_handlers();
      ::raise(SIGINT);
      say("after");
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    const std::string notice = "(press Ctrl+C again to force exit)\n";
    const size_t at = r.output.find(notice);
    ASSERT_NE(at, std::string::npos) << r.output;
    // What follows the notice is either the frames or directly the "after" line, so checking the
    // start of this rest shows whether something was printed in between.
    const std::string rest = r.output.substr(at + notice.size());
    if (c.frames) {
      EXPECT_EQ(rest.rfind("  #0 0x", 0), 0u) << rest;
      EXPECT_NE(rest.find("\n\nafter\n"), std::string::npos) << rest;  // frames, then an empty line
    } else {
      EXPECT_EQ(rest, "after\n");
    }
  }
}

// One SIGINT reaches the handlers of both registrations but must count once. If each registration
// counted it, the second would take it for a repeated interrupt and force the exit with 130.
TEST(CrashHandler, TwoRegistrationsShareOneInterruptCount) {
  auto r = run_child_with_pid([] {
    CrashHandler a;
    CrashHandler b;
    a.register_handlers();
    b.register_handlers();
    ::raise(SIGINT);
    say(std::string("a=") + (a.received_signal() == SIGINT ? "2" : "-") +
        " b=" + (b.received_signal() == SIGINT ? "2" : "-") + " count=" + std::to_string(sigint_count()));
    ::raise(SIGTERM);
    // The SIGINT flags are still set here, so 15 from both handlers shows that SIGTERM takes
    // precedence even when it arrives later.
    say(std::string("a=") + std::to_string(a.received_signal().value_or(-1)) +
        " b=" + std::to_string(b.received_signal().value_or(-1)));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  EXPECT_EQ(r.output.find("Force exit"), std::string::npos) << r.output;
  expect_in_order(r.output, {"quon: Interrupted", "a=2 b=2 count=1\n", "a=15 b=15\n"});
}

TEST(CrashHandler, CheckIsTerminatedLogsOnceAndSigtermWins) {
  struct Case {
    std::vector<int> signals;
    int expected_signal;
    std::string expected_log;
  };
  // The first case raises both signals and expects only the SIGTERM message. Its single SIGINT is
  // the first one in that child, so it prints the notice and does not force an exit.
  for (const Case& c : std::vector<Case>{
           {{SIGTERM, SIGINT},
            15,
            "ERROR quon_tracer::crash_handler: Received SIGTERM (pid={}), shutting down gracefully."},
           {{SIGINT}, 2, "INFO quon_tracer::crash_handler: Received SIGINT (pid={}), shutting down."},
       }) {
    auto r = run_child_with_pid([&] {
      log::Capture capture;
      CrashHandler h;
      h.register_handlers();
      // Polling before a signal must give false and must not use up the one-time log message.
      const bool before = h.check_is_terminated();
      for (int s : c.signals) ::raise(s);
      const bool first = h.check_is_terminated();
      const bool second = h.check_is_terminated();
      std::string out = "before=" + std::to_string(before) + " first=" + std::to_string(first) +
                        " second=" + std::to_string(second) +
                        " signal=" + std::to_string(h.received_signal().value_or(-1)) + "\n";
      for (const auto& e : capture.events()) out += log::level_name(e.level) + " " + e.target + ": " + e.message + "\n";
      say(out);
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    std::string log = c.expected_log;
    // The process id is known only after the child has run, so the two-character placeholder is
    // filled in here.
    log.replace(log.find("{}"), 2, pid_of(r));
    // The empty line after the log text comes from the newline of the last event plus the one
    // added by say. Matching it directly behind the expected message proves that exactly one event
    // was captured, although check_is_terminated returned true twice.
    EXPECT_NE(
        r.output.find("before=0 first=1 second=1 signal=" + std::to_string(c.expected_signal) + "\n" + log + "\n\n"),
        std::string::npos)
        << r.output;
  }
}

// Telemetry hooks whose flush prints its time-out.
class PrintingHooks : public TelemetryHooks {
 public:
  bool sender_running() override { return false; }
  void send_logs_direct(std::vector<db::Log>) override {}
  void flush(std::chrono::milliseconds timeout) override { say("flushed timeout=" + std::to_string(timeout.count())); }
};

TEST(CrashHandler, KeyboardInterruptWithoutSignalOnlyWarns) {
  auto r = run_child_with_pid([] {
    // Static, because only a pointer is handed over and the object has to stay valid after this
    // body has returned.
    static PrintingHooks hooks;
    set_telemetry_hooks(&hooks);
    CrashHandler h;
    h.register_handlers();
    // No signal was raised, so the flags are clear and the call must come back after the warning
    // and the flush; "returned" proves it did.
    h.handle_signaled("Worker 3");
    say("returned");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  expect_in_order(r.output, {"WARNING quon_tracer::crash_handler: Worker 3: KeyboardInterrupt without OS signal "
                             "(user code)\n",
                             "flushed timeout=5000\n", "returned\n"});
}

TEST(CrashHandler, KeyboardInterruptAfterSigtermEndsBySigterm) {
  auto r = run_child_with_pid([] {
    static PrintingHooks hooks;
    set_telemetry_hooks(&hooks);
    CrashHandler h;
    h.register_handlers();
    ::raise(SIGTERM);
    h.handle_signaled("Worker 3");
    say("returned");
    return 0;
  });
  // The wait status must show death by the signal itself, not an exit code, so that a parent
  // process can tell why the worker ended. The flush line in the output shows that telemetry went
  // out before the signal was raised again.
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  expect_in_order(r.output, {"INFO quon_tracer::crash_handler: Worker 3: killed by SIGTERM (pid=" + pid_of(r) +
                                 "), flushing and re-raising\n",
                             "flushed timeout=5000\n"});
  EXPECT_EQ(r.output.find("returned"), std::string::npos) << r.output;
}

TEST(CrashHandler, ForkedChildGetsDefaultInterruptActions) {
  auto r = run_child_with_pid([] {
    CrashHandler h;
    h.register_handlers();
    pid_t child = ::fork();
    // With the default action back in place, raise ends the child, and the _exit behind it is
    // reached only if the signal was handled or ignored. _exit also keeps the child from returning
    // into the surrounding test body.
    if (child == 0) {
      ::raise(SIGINT);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    say(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT ? "child ended by SIGINT" : "child survived");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_NE(r.output.find("child ended by SIGINT\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("quon: Interrupted"), std::string::npos) << r.output;
}

// Registering again (the master registers for its session and for its
// scheduler) takes no second copy of standard error while it names the same
// file; a new standard error gets a copy of its own.
TEST(CrashHandler, RegisteringAgainKeepsOneCopyOfStandardError) {
  auto r = run_child_with_pid([] {
    // Counts open descriptors below 1024: F_GETFD fails on a number that is not open, so each
    // success is one descriptor.
    auto open_count = [] {
      int n = 0;
      for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
      return n;
    };
    CrashHandler().register_handlers();
    const int once = open_count();
    CrashHandler().register_handlers();
    const int twice = open_count();
    int ends[2];
    if (::pipe(ends) != 0) return 1;
    // Keeps the original standard error so it can be put back before the result is printed;
    // otherwise the line would go into the pipe.
    const int saved = ::dup(2);
    ::dup2(ends[1], 2);
    CrashHandler().register_handlers();
    const int moved = open_count();
    ::dup2(saved, 2);
    // The expected 4 are the two pipe ends, the saved descriptor and the one new copy made by the
    // third registration. Replacing descriptor 2 adds nothing, since that number was already open.
    say(fmt::format("again={} moved={}", twice - once, moved - twice));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_NE(r.output.find("again=0 moved=4\n"), std::string::npos) << r.output;
}

// A handler the process had before registering (the interpreter's SIGINT
// handler) is the forked child's again, without the dispatcher's actions:
// the child's program handles its own interrupt as it would without us.
TEST(CrashHandler, ForkedChildGetsTheHandlerItHadBeforeRegistering) {
  auto r = run_child_with_pid([] {
    ::signal(SIGINT, [](int) { (void)!::write(1, "program's handler\n", 18); });
    CrashHandler h;
    h.register_handlers();
    // The program's handler returns, so raise returns as well and the child reaches _exit with 5,
    // a code chosen to differ from the ordinary 0 that would say less.
    pid_t child = ::fork();
    if (child == 0) {
      ::raise(SIGINT);
      ::_exit(5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    say(WIFEXITED(status) && WEXITSTATUS(status) == 5 ? "child went on" : "child ended");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_NE(r.output.find("program's handler\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("child went on\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("quon: Interrupted"), std::string::npos) << r.output;
}

// The child installs a handler of its own (as the interpreter does when the
// program sets one): a child it forks keeps that handler, not the default.
TEST(CrashHandler, AForkedChildsOwnHandlerSurvivesItsForks) {
  auto r = run_child_with_pid([] {
    CrashHandler h;
    h.register_handlers();
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGINT, [](int) { (void)!::write(1, "handled\n", 8); });
      // This second fork is the point of the test: the fork handling inherited from the first
      // process runs again here and must leave the child's newer handler alone.
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::raise(SIGINT);
        ::_exit(0);
      }
      // The grandchild's fate is passed up as an exit code: 0 when it exited normally after
      // handling SIGINT, 1 when the signal ended it.
      int status = 0;
      ::waitpid(grandchild, &status, 0);
      ::_exit(WIFEXITED(status) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    say(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "grandchild kept the handler" : "grandchild ended");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_NE(r.output.find("handled\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("grandchild kept the handler\n"), std::string::npos) << r.output;
}

void notify_hook() {
  const char msg[] = "notify hook ran\n";
  (void)!::write(2, msg, sizeof msg - 1);
}

// A child that crashes with `crash` after registering, with one extra thread
// parked so that the all-thread dump has someone to ask.
ChildResult crash_child(void (*crash)()) {
  return run_child_with_pid([crash] {
    // Sanitizer runtimes install their own SIGSEGV handler, which would run
    // first and end the process: start from the default action.
    ::signal(SIGSEGV, SIG_DFL);
    static PrintingHooks hooks;
    set_telemetry_hooks(&hooks);
    install_thread_tracer();
    CrashHandler h;
    h.register_handlers();
    set_crash_notify(notify_hook);
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    // The predicate is never true, so this thread stays in the wait until the crash ends the
    // process.
    std::thread parked([&] {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [] { return false; });
    });
    {
      // Crashing before the thread runs could leave it out of the dump, and the tests expect
      // "Logging backtraces for 1 threads". The flag is read under the mutex, so a notification
      // sent before this wait is not lost.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    crash();
    parked.join();
    return 0;
  });
}

TEST(CrashHandler, SegfaultReportsEverythingThenAborts) {
  // Writing to 0x10 faults because the lowest page is normally not mapped, and the report must
  // name this same address. The process still ends by SIGABRT, not SIGSEGV, as the handler aborts
  // after its report.
  auto r = crash_child([] {
    volatile uintptr_t addr = 0x10;  // opaque to the optimizer
    *reinterpret_cast<volatile int*>(addr) = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT) << r.output;
  const std::string pid = pid_of(r);
  expect_in_order(r.output,
                  {"notify hook ran\n", "quon: Received signal 11 (pid=" + pid + ")\n", "quon: Faulted address: 0x10\n",
                   "[0x", "quon: Native symbols dumped", "quon: Program backtrace:\n  #0 0x", "quon: Backtrace dumped",
                   "Logging backtraces triggered by tid ", "Logging backtraces for 1 threads\n",
                   "Thread info: tid=", "quon: Flushing telemetry and aborting.\n", "flushed timeout=5000\n"});
  EXPECT_EQ(r.output.find("while handling a crash"), std::string::npos) << r.output;
}

TEST(CrashHandler, AbortReportsWithoutFaultedAddressAndEnds) {
  auto r = crash_child([] { std::abort(); });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT) << r.output;
  expect_in_order(r.output, {"notify hook ran\n", "quon: Received signal 6 (pid=" + pid_of(r) + ")\n",
                             "quon: Native symbols dumped", "Logging backtraces for 1 threads\n",
                             "quon: Flushing telemetry and aborting.\n", "flushed timeout=5000\n"});
  EXPECT_EQ(r.output.find("Faulted address"), std::string::npos) << r.output;
  // The handler itself ends with an abort. Exactly one report shows that SIGABRT's default action
  // was back by then, so the handler was not entered a second time.
  EXPECT_EQ(count_of_received(r.output), 1);
}

}  // namespace
}  // namespace quon::tracer
