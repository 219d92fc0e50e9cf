/*
 * Checks the dump end to end by running it in child processes and comparing the text they print.
 * The signal handler, collectors and telemetry hooks are process-wide, so a child per run keeps
 * one test's setup out of the next. Threads to be dumped come from ParkedThreads, which must stay
 * alive during the dump, and ids and results reach the parent as printed lines that it parses. The
 * last tests call the formatting helpers directly in the test process.
 */
#include "tracer/backtrace_dump.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/testing/support.hpp"
#include "tracer/testing/sink.hpp"
#include "tracer/trace_access.hpp"

namespace quon::tracer {
namespace {

using quon::testing::ChildResult;

ChildResult run_child(const std::function<int()>& body) { return quon::testing::run_in_child(body); }

uint32_t gettid32() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Threads parked on a condition variable until released; their ids known.
class ParkedThreads {
 public:
  explicit ParkedThreads(int n, bool block_sigusr1 = false) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, block_sigusr1] {
        // Masked before the id is published, so the constructor cannot return while the thread
        // would still accept SIGUSR1.
        if (block_sigusr1) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGUSR1);
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
        }
        std::unique_lock lock(mu_);
        tids_.push_back(gettid32());
        // Wakes all waiters because parked threads share this condition variable with the
        // constructor; waking only one could pick a parked thread and leave the constructor
        // asleep.
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock lock(mu_);
    // The full count can be seen here only after the last thread has given up the mutex inside its
    // own wait, so on return all n threads are parked.
    cv_.wait(lock, [&] { return tids_.size() == static_cast<size_t>(n); });
  }
  ~ParkedThreads() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::vector<uint32_t> tids() {
    std::lock_guard lock(mu_);
    return tids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<uint32_t> tids_;
  std::vector<std::thread> threads_;
};

TEST(BacktraceDump, OneThreadRunsCollectorsAndSignalsNobody) {
  auto r = run_child([] {
    install_thread_tracer();
    add_debug_collector([] { debug_write("collector one\n", nullptr); });
    add_debug_collector([] { debug_write("collector two\n", nullptr); });
    debug_write("self=" + std::to_string(gettid32()) + "\n", nullptr);
    log_all_backtraces();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  // The prefix "self=" has five characters: in "self=4711" the newline is at 9, so 9 - 5 = 4
  // characters are taken.
  const std::string self = r.output.substr(5, r.output.find('\n') - 5);
  const std::string expected = "self=" + self + "\nLogging backtraces triggered by tid " + self +
                               ", calling debug collectors\ncollector one\ncollector two\n"
                               "Logging backtraces for 0 threads\n";
  // Comparing the whole output also shows that no signal was sent and that the collectors ran in
  // registration order between the two headers.
  EXPECT_EQ(r.output, expected);
}

TEST(BacktraceDump, EveryOtherThreadAnswersWithItsFrames) {
  auto r = run_child([] {
    install_thread_tracer();
    ParkedThreads parked(3);
    for (uint32_t tid : parked.tids()) debug_write("parked " + std::to_string(tid) + "\n", nullptr);
    log_all_backtraces();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_NE(r.output.find("Logging backtraces for 3 threads\n"), std::string::npos) << r.output;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = r.output.find("parked ", pos);
    ASSERT_NE(pos, std::string::npos) << r.output;
    pos += 7;
    const std::string tid = r.output.substr(pos, r.output.find('\n', pos) - pos);
    for (const std::string& line :
         {"Sending SIGUSR1 to thread " + tid + "\n", "Dumping backtrace for thread " + tid + "\n",
          "Capturing backtrace for thread " + tid + "\n", "Flushing backtrace for thread " + tid + "\n",
          "Reading thread info from tid=" + tid + "\n"}) {
      // Exactly one match means a single handler run per thread. The closing newline keeps id 12
      // from matching inside 123.
      EXPECT_EQ(count_of(r.output, line), 1u) << line << r.output;
    }
    // The thread's frames follow its header, one per line; the parked
    // thread waits inside the C library.
    const size_t info = r.output.find("Thread info: tid=" + tid + "   #0 0x");
    ASSERT_NE(info, std::string::npos) << r.output;
    // For the last thread this is npos; npos - info is still larger than what remains, and substr
    // stops at the end.
    const size_t next = r.output.find("\nThread info: ", info + 1);
    const std::string frames = r.output.substr(info, next - info);
    EXPECT_NE(frames.find("\n  #1 0x"), std::string::npos) << frames;
    EXPECT_NE(frames.find("libc.so"), std::string::npos) << frames;
  }
  // Each failure message of the dump starts with this word, so its absence covers them all.
  EXPECT_EQ(r.output.find("Cannot"), std::string::npos) << r.output;
}

// The signal stays pending on the masked thread, so no handler closes the write end and the read
// runs into the five-second timeout, reported as EAGAIN. The other thread's answer must still be
// printed, whichever is read first.
TEST(BacktraceDump, ThreadWithSigusr1MaskedTimesOutAndDumpGoesOn) {
  auto r = run_child([] {
    install_thread_tracer();
    ParkedThreads masked(1, true);
    ParkedThreads answering(1);
    debug_write("masked " + std::to_string(masked.tids()[0]) + "\n", nullptr);
    debug_write("answering " + std::to_string(answering.tids()[0]) + "\n", nullptr);
    log_all_backtraces();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  // Takes the rest of the line after the first match, which is the child's own line, as that is
  // printed before the dump. A missing key gives an empty id, and the checks below then fail.
  auto value_after = [&](const std::string& key) {
    size_t at = r.output.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return r.output.substr(at, r.output.find('\n', at) - at);
  };
  const std::string masked = value_after("masked ");
  const std::string answering = value_after("answering ");
  EXPECT_NE(r.output.find("Cannot read thread info for tid=" + masked + ": Resource temporarily unavailable\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Thread info: tid=" + answering + "   #0 0x"), std::string::npos) << r.output;
}

// Telemetry hooks that record what the dump hands over.
class RecordingHooks : public TelemetryHooks {
 public:
  explicit RecordingHooks(bool running) : running_(running) {}
  bool sender_running() override { return running_; }
  void send_logs_direct(std::vector<db::Log> logs) override {
    ++direct_calls;
    sent = std::move(logs);
  }
  void flush(std::chrono::milliseconds) override {}
  int direct_calls = 0;
  std::vector<db::Log> sent;

 private:
  bool running_;
};

TEST(BacktraceDump, RecordsGoToTheDirectLogPathOnlyWhileTheSenderRuns) {
  struct Case {
    bool running;
    int direct_calls;
  };
  for (Case c : {Case{true, 1}, Case{false, 0}}) {
    auto r = run_child([&] {
      auto sink = std::make_shared<testing::CollectingSink>();
      auto snap = sink->snapshot();
      (void)set_trace_context(TraceContext(sink, snap, "master", testing::uuid_with(1, 1), testing::uuid_with(2, 2)));
      RecordingHooks hooks(c.running);
      set_telemetry_hooks(&hooks);
      install_thread_tracer();
      ParkedThreads parked(1);
      log_all_backtraces();
      set_telemetry_hooks(nullptr);
      // The hooks live in the child, so what they recorded is printed as a summary for the parent
      // to check.
      std::string summary = "calls=" + std::to_string(hooks.direct_calls) + " n=" + std::to_string(hooks.sent.size());
      for (const auto& log : hooks.sent) {
        // Each record keeps the newline that was printed, and its job id is the last one given to
        // the trace context above.
        if (log.scope_name != "deadlock_handler" || log.level != 40 || log.msg.empty() || log.msg.back() != '\n' ||
            !log.attribs.empty() || log.job_id != testing::uuid_with(2, 2))
          summary += " bad:" + log.msg;
      }
      summary += " first=" + (hooks.sent.empty() ? std::string() : hooks.sent[0].msg);
      debug_write("\nSUMMARY " + summary, nullptr);
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    const std::string summary = r.output.substr(r.output.find("SUMMARY ") + 8);
    EXPECT_EQ(summary.find("bad:"), std::string::npos) << summary;
    EXPECT_NE(summary.find("calls=" + std::to_string(c.direct_calls)), std::string::npos) << summary;
    // Lines the handler prints itself do not go through debug_write, so they add no records.
    if (c.running) {
      // The two headers, one line per signalled thread for sending and
      // reading, and its thread info.
      EXPECT_NE(summary.find(" n=5 "), std::string::npos) << summary;
      EXPECT_NE(summary.find("first=Logging backtraces triggered by tid "), std::string::npos) << summary;
    } else {
      EXPECT_NE(summary.find(" n=0 "), std::string::npos) << summary;
    }
    // The text reaches standard error either way.
    EXPECT_NE(r.output.find("Logging backtraces for 1 threads\n"), std::string::npos) << r.output;
  }
}

// raise returns only after the handler has run on this thread, so the order of the lines is fixed.
// No dump has registered a socket, so the handler reports that and returns without capturing.
TEST(BacktraceDump, SignalWithoutRegisteredSocketIsReported) {
  auto r = run_child([] {
    install_thread_tracer();
    debug_write("self=" + std::to_string(gettid32()) + "\n", nullptr);
    ::raise(SIGUSR1);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  const std::string self = r.output.substr(5, r.output.find('\n') - 5);
  EXPECT_EQ(r.output, "self=" + self + "\nDumping backtrace for thread " + self +
                          "\nCannot find thread pipe for tid=" + self + "\n");
}

TEST(BacktraceDump, CapturedTextHasOneNumberedFramePerLine) {
  const std::string text = capture_backtrace_text();
  ASSERT_FALSE(text.empty());
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  // Numbering starts at 0 although the function's own frame is dropped.
  EXPECT_EQ(text.rfind("  #0 0x", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  #1 0x"), std::string::npos) << text;
}

TEST(BacktraceDump, Utf8LossyReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A sequence rejected at its second byte costs one replacement per byte: ED A0 80 gives one for
  // ED, then one each for A0 and 80, which cannot start a sequence.
  for (const Case& c : std::vector<Case>{
           {"plain ascii", "plain ascii"},
           {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
           {"a\xFFz", "a" + R + "z"},
           {"a\xC3", "a" + R},                   // cut at the end
           {"a\xE2\x82z", "a" + R + "z"},        // cut inside: one replacement
           {"\xC0\xAF", R + R},                  // overlong two-byte form
           {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
           {"\xED\xA0\x80", R + R + R},          // surrogate
           {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
}

TEST(BacktraceDump, SignalLineFormatsNumbers) {
  detail::SignalLine line;
  line.text("n=")
      .num(0)
      .text(" ")
      .num(18446744073709551615ull)
      .text(" s=")
      .snum(-42)
      .text(" h=")
      .hex(0)
      .text(" ")
      .hex(0xdeadBEEF);
  // The long number is 2^64 - 1 and fills all 20 digit places; the two zeros check that one digit
  // is still printed.
  EXPECT_EQ(line.view(), "n=0 18446744073709551615 s=-42 h=0x0 0xdeadbeef");
}

}  // namespace
}  // namespace quon::tracer
