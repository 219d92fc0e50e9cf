// The worker's pieces that need no master: span flags, forked-child results,
// the private-memory figure, the hello reply, undecodable commands, the crash
// frame sent once, and the production session's coverage.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"
#include "run/crash_notify.hpp"
#include "run/hello_messages.hpp"
#include "run/testing/worker_harness.hpp"
#include "run/worker.hpp"
#include "run/worker_session.hpp"

namespace quon::run {
namespace {

using tracer::SpanResult;

// Pins how the task's two counts become flag bits: no baseline marks the test new, fewer selected
// than the baseline (1 of 2) marks it partial, and equal counts (2 of 2) set neither bit.
TEST(WorkerSpanFlags, BaselineBitsComeFromTheTask) {
  struct Case {
    uint8_t baseline, selected;
    uint32_t extra, want_bits;
  };
  constexpr uint32_t base = 0x20 | tracer::SpanFlags::TXN;  // coverage mode 1, bit 17
  const std::vector<Case> cases = {
      {0, 0, 0, base | FLAG_NEW_TEST},
      {2, 1, 0, base | FLAG_PARTIAL_BASELINE},
      {2, 2, 0, base},
      // The caller's bits 20 and 21 are replaced; 18 and 19 kept.
      {2, 2, FLAG_NEW_TEST | FLAG_PARTIAL_BASELINE | FLAG_FORKED | FLAG_REVERSE, base | FLAG_FORKED | FLAG_REVERSE},
  };
  for (const auto& c : cases) {
    jobs::WorkerTask t;
    t.select.baseline_count = c.baseline;
    t.select.selected_count = c.selected;
    EXPECT_EQ(test_span_flags(t, c.extra), c.want_bits) << int(c.baseline) << "/" << int(c.selected);
  }
}

// Feeds `forked_result` real wait statuses rather than hand-built integers, so the platform's own
// encoding of exits and signals is what gets decoded.
TEST(WorkerForkedResult, ExitStatusAndSignals) {
  // Runs `body` in a forked child and returns the raw wait status. The child must leave through
  // `_exit`, also when `body` returns: otherwise it would go on as a second copy of the test
  // runner.
  auto status_of = [](const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int s = 0;
    ::waitpid(pid, &s, 0);
    return s;
  };
  EXPECT_EQ(forked_result(status_of([] { ::_exit(2); })), SpanResult::FAILED);
  EXPECT_EQ(forked_result(status_of([] { ::_exit(12); })), SpanResult::SKIPPED_AFTER_ERROR);
  // Exit code 0 is not read as a pass: like the unmapped 13, it gives NOT_SET, so a child that
  // ends without a result code cannot be mistaken for a successful test.
  EXPECT_EQ(forked_result(status_of([] { ::_exit(0); })), SpanResult::NOT_SET);
  EXPECT_EQ(forked_result(status_of([] { ::_exit(13); })), SpanResult::NOT_SET);
  EXPECT_EQ(forked_result(status_of([] { ::raise(SIGKILL); })), SpanResult::KILLED);
}

TEST(WorkerMemory, PrivateMemoryFromSmapsRollup) {
  const char* text =
      "55d0c0a0e000-7ffd5b3f2000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:               40960 kB\n"
      "Private_Clean:       512 kB\n"
      "Private_Dirty:     20480 kB\n"
      "Swap:                  0 kB\n";
  // 512 + 20480 = 20992; the Rss and Swap lines do not enter the sum.
  EXPECT_EQ(parse_smaps_rollup_private_kb(text), 20992u);
  // Both fields are required. A missing one, a value that is not a number or an empty text gives
  // no figure at all, rather than a partial sum that would read too low.
  EXPECT_EQ(parse_smaps_rollup_private_kb("Private_Clean: 5 kB\n"), std::nullopt);
  EXPECT_EQ(parse_smaps_rollup_private_kb("Private_Clean: x kB\nPrivate_Dirty: 1 kB\n"), std::nullopt);
  EXPECT_EQ(parse_smaps_rollup_private_kb(""), std::nullopt);

  // The real figure counts memory this process touched: while 32 MB of fresh
  // anonymous pages (not the allocator's, which may hand out memory already
  // counted) are held dirty, it is at least that much. A rise between two
  // readings is not asserted: other threads of the process (the sanitizer's
  // among them) may give memory back in between, and under load they did.
  const size_t size = 32 << 20;
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  // An anonymous mapping takes no memory until its pages are written, so without this write the
  // block would not show up in Private_Dirty. The reading below must also come before the unmap.
  std::memset(block, 1, size);
  auto held = read_private_memory_kb();
  ::munmap(block, size);
  ASSERT_OK(held);
  EXPECT_GE(*held, uint64_t{32} * 1024) << "private memory below the 32 MB this process holds dirty";
  // The path becomes "/nonexistent/self/smaps_rollup", which cannot be opened: that is an error,
  // not a figure of zero.
  EXPECT_FALSE(read_private_memory_kb("/nonexistent"));
}

// An in-memory hub connection: scripted reads, recorded sends.
class ScriptedConn final : public hub::ClientConn {
 public:
  // Handed out from the front, one for each `read`. `Worker::create` takes the first as the hello
  // reply, so a script for a worker that starts must begin with one.
  std::deque<hub::ReadResult> reads;
  std::vector<std::vector<uint8_t>> sent;
  hub::Result<void> send(std::span<const uint8_t> p) override {
    // Copied, because the span only borrows the sender's bytes and the tests look at them after
    // the call.
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
  // The timeout is ignored, so a read returns at once. When the script runs out, the connection
  // reads as closed, which is how these tests end a `run()` without a master.
  hub::Result<hub::ReadResult> read(std::optional<hub::Duration>) override {
    if (reads.empty()) return hub::ReadResult::closed();
    auto r = std::move(reads.front());
    reads.pop_front();
    return r;
  }
  int as_fd() const override { return -1; }
};

// Builds worker 3 in fork mode over the script. A hello that is refused comes back as the error of
// `create`, before `run` is ever called.
live::Result<std::unique_ptr<Worker>> worker_over(std::unique_ptr<ScriptedConn> conn) {
  auto hooks = std::make_shared<testing::ScriptedHooks>(-1, -1);
  return Worker::create(std::make_shared<testing::FakeSession>(WorkerOptions{}), 3, 1, std::move(conn), hooks, true,
                        testing::fast_intervals());
}

// Each way the first read can go: accepted, accepted by a master already closed, connection
// closed, no data, and last a reply that does not decode.
TEST(WorkerStart, HelloReplies) {
  struct Case {
    std::vector<hub::ReadResult> reads;
    std::string error;  // empty: the worker starts
  };
  const std::vector<Case> cases = {
      {{hub::ReadResult::data(encode_worker_hello_reply(false))}, ""},
      {{hub::ReadResult::data(encode_worker_hello_reply(true))}, "Master is down when already closed in hello reply"},
      {{hub::ReadResult::closed()}, "Master is down when waiting for worker hello reply"},
      {{hub::ReadResult::no_data()}, "no data in worker hello reply"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_unique<ScriptedConn>();
    conn->reads.assign(c.reads.begin(), c.reads.end());
    auto w = worker_over(std::move(conn));
    if (c.error.empty()) {
      EXPECT_OK(w);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().to_string(), c.error);
    }
  }
  auto conn = std::make_unique<ScriptedConn>();
  conn->reads.push_back(hub::ReadResult::data({2}));
  auto bad = worker_over(std::move(conn));
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the rest of the text comes from the decoder.
  EXPECT_TRUE(bad.error().to_string().starts_with("parsing worker hello reply")) << bad.error().to_string();
}

TEST(WorkerCommands, UndecodableCommandEndsThePollWithAHexDump) {
  auto conn = std::make_unique<ScriptedConn>();
  // Consumed by `create`, which leaves the undecodable bytes below as the first thing
  // `poll_commands` reads.
  conn->reads.push_back(hub::ReadResult::data(encode_worker_hello_reply(false)));
  conn->reads.push_back(hub::ReadResult::data({9, 'q', 'u', 'o', 'n'}));
  auto w = worker_over(std::move(conn));
  ASSERT_OK(w);
  quon::log::Capture logs;
  auto r = (*w)->poll_commands();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("deserializing worker command")) << r.error().to_string();
  bool dumped = false;
  // The dump shows the bytes in hex and as text: 9 is "09" and prints as a dot, and "quon" is 71
  // 75 6f 6e, hence "|.quon|".
  for (const auto& m : logs.messages())
    dumped |= m.starts_with("Worker #3 failed to deserialize command: ") &&
              m.find("00000000  09 71 75 6f 6e") != std::string::npos && m.find("|.quon|") != std::string::npos;
  EXPECT_TRUE(dumped);
}

TEST(WorkerCommands, GenericTasksAreDroppedAndTheMastersCloseEndsTheRun) {
  auto conn = std::make_unique<ScriptedConn>();
  // The connection moves into the worker below, so this plain pointer is how the test reaches
  // `sent` afterwards. It is valid only while `w` lives.
  auto* c = conn.get();
  conn->reads.push_back(hub::ReadResult::data(encode_worker_hello_reply(false)));
  jobs::WorkerTask generic;
  generic.kind = jobs::WorkerTaskKind::Generic;
  generic.name = "g";
  conn->reads.push_back(
      hub::ReadResult::data(scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::AssignWork{{generic}}}.encode()));
  // An affinity command is neither answered nor counted as a batch: the single request checked at
  // the end still says one batch received.
  conn->reads.push_back(
      hub::ReadResult::data(scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::SetAffinity{{1, 2}}}.encode()));
  conn->reads.push_back(hub::ReadResult::no_data());  // the queue holds the task: run it
  conn->reads.push_back(hub::ReadResult::no_data());  // then idle: ask for work, and the master closes
  auto w = worker_over(std::move(conn));
  ASSERT_OK(w);
  quon::log::Capture logs;
  ASSERT_TRUE((*w)->run());
  EXPECT_TRUE(logs.contains("Generic task type not implemented: g"));
  // The one message sent: the work request after the generic task, with
  // nothing finished and the one batch received.
  ASSERT_EQ(c->sent.size(), 1u);
  auto req = scheduler::Worker2SchedMsg::decode(c->sent[0]);
  ASSERT_OK(req);
  EXPECT_EQ(*req, (scheduler::Worker2SchedMsg{scheduler::Worker2SchedMsg::RequestWork{0, 1}}));
}

// The hooks write a line to the pipe for each call, so the text read back shows both which hooks
// ran and how often.
TEST(WorkerCommands, TheMastersCloseCommandClosesTheHooksOnceAndIsAnswered) {
  int ctl[2];
  ASSERT_EQ(::pipe(ctl), 0);
  auto conn = std::make_unique<ScriptedConn>();
  auto* c = conn.get();
  conn->reads.push_back(hub::ReadResult::data(encode_worker_hello_reply(false)));
  conn->reads.push_back(hub::ReadResult::data(scheduler::Sched2WorkerMsg{
      scheduler::Sched2WorkerMsg::Ext{infra::encode(
          WorkerCommandMsg{command::Close{}})}}.encode()));
  // Then the master closes the connection.
  auto hooks = std::make_shared<testing::ScriptedHooks>(ctl[1], -1);
  auto w = Worker::create(std::make_shared<testing::FakeSession>(WorkerOptions{}), 3, 1, std::move(conn), hooks, true,
                          testing::fast_intervals());
  ASSERT_OK(w);
  ASSERT_TRUE((*w)->run());
  ::close(ctl[1]);
  std::string lines;
  char buf[256];
  // Reads to end of file, which comes only once no write end is open; without the close above,
  // this loop would block after the last line.
  for (ssize_t n; (n = ::read(ctl[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<size_t>(n));
  ::close(ctl[0]);
  EXPECT_EQ(lines, "init\nclose\n");  // closed by the command, not again at the worker's end
  ASSERT_EQ(c->sent.size(), 1u);
  auto answer = scheduler::Worker2SchedMsg::decode(c->sent[0]);
  ASSERT_OK(answer);
  const auto* ext = answer->get_if<scheduler::Worker2SchedMsg::Ext>();
  ASSERT_NE(ext, nullptr);
  auto closed = infra::decode<WorkerFinishedMsg>(ext->data);
  ASSERT_OK(closed);
  EXPECT_TRUE(std::holds_alternative<finished::Closed>(*closed));
}

// The 64 MB block is four times the 16 MB limit, yet only the fork-mode case exits with 9. A
// threaded worker, or a limit of 0, passes the checkpoint and exits with 0.
TEST(WorkerMemory, LimitEndsOnlyAForkedWorkerWithALimit) {
  struct Case {
    bool fork_mode;
    uint64_t limit_mb;
    int want_exit;
  };
  for (const Case& c : std::vector<Case>{{true, 16, 9}, {false, 16, 0}, {true, 0, 0}}) {
    // Each case needs its own process, because passing the limit ends the process that calls the
    // checkpoint.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto conn = std::make_unique<ScriptedConn>();
      conn->reads.push_back(hub::ReadResult::data(encode_worker_hello_reply(false)));
      WorkerOptions opts;
      opts.threaded = !c.fork_mode;
      opts.max_worker_mem_mb = c.limit_mb;
      auto w = Worker::create(std::make_shared<testing::FakeSession>(opts), 0, 1, std::move(conn),
                              std::make_shared<testing::ScriptedHooks>(-1, -1), c.fork_mode, testing::fast_intervals());
      // Codes 20 and 21 mark a failed setup, so it cannot be taken for the limit's 9 or for a
      // normal 0.
      if (!w) ::_exit(20);
      const size_t size = 64 << 20;
      void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) ::_exit(21);
      std::memset(block, 1, size);
      (*w)->memory_checkpoint();
      ::_exit(0);
    }
    int s = 0;
    ::waitpid(pid, &s, 0);
    ASSERT_TRUE(WIFEXITED(s));
    EXPECT_EQ(WEXITSTATUS(s), c.want_exit) << c.fork_mode << " " << c.limit_mb;
  }
}

TEST(CrashNotify, TwoFatalSignalsSendOneFrame) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Forked so that the crash-notify state set up here stays in the child and does not reach the
  // other tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    setup_crash_notify(sv[1]);
    notify_vassal_crash();
    notify_vassal_crash();
    ::_exit(0);
  }
  ::close(sv[1]);
  // With the child gone and the parent's copy of its end closed, everything it sent is already
  // buffered, and the read below returns 0 instead of blocking if nothing was.
  int s = 0;
  ::waitpid(pid, &s, 0);
  std::vector<uint8_t> got(16);
  ssize_t n = ::read(sv[0], got.data(), got.size());
  ASSERT_GE(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, encode_worker_frame(w2v::Crashed{}));
  ::close(sv[0]);
}

TEST(LiveWorkerSession, WholeGraphOnceThenDeltasAndFatCollectors) {
  live::testing::LiveFixture f;
  // The guard may be null: no Python session is involved here, so there is nothing to lock.
  LiveWorkerSession ws(*f.session, [] { return std::shared_ptr<void>(); });
  WorkerOptions o = ws.start(false);
  // `start` has to come before the first flush, since it turns on the delta tracking without which
  // `flush_coverage` fails.
  EXPECT_TRUE(f.session->delta.has_value());
  EXPECT_EQ(o.codec, f.session->config.compress_type);
  EXPECT_TRUE(o.threaded);

  auto first = ws.flush_coverage();
  ASSERT_OK(first);
  EXPECT_TRUE(std::holds_alternative<coverage::BaselineAndDelta>(*first));
  // Nothing ran in between, and the answer is still a `Delta`: the whole graph goes out once per
  // session object, whether or not there is anything new.
  auto second = ws.flush_coverage();
  ASSERT_OK(second);
  EXPECT_TRUE(std::holds_alternative<coverage::Delta>(*second));

  auto missing = ws.fat_collector("test:nope", core::CompressType::Lz4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "coverage span not found for finished test");
  // Creates the span whose key is "test:t1", type and name joined by a colon, so the lookup that
  // failed for "test:nope" now has something to find.
  f.session->get_span("test", "t1", {});
  auto fat = ws.fat_collector("test:t1", core::CompressType::Lz4);
  ASSERT_OK(fat);
  EXPECT_FALSE(fat->empty());
}

}  // namespace
}  // namespace quon::run
