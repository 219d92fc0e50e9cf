// The vassal against the master's real job scheduler on the loopback: the
// test forks a vassal process, which spawns its workers (processes or
// threads) running scripted tests through fake hooks:
//   pass       OK
//   slow       OK after 5 ms
//   segvonce   dies by SIGSEGV the first time it runs (a marker file), then OK
//   bg         starts a background `sleep 30` in the worker's group, then OK
//   hang       writes its worker's process id to "hang.pid", sleeps for a minute
//   waitstop   waits until the vassal asks its worker to stop (the end of
//              the stream on the worker's socket end), then OK
//   oversizeonce / cutonce
//              the first time: writes a frame longer than the limit, or
//              two bytes of a frame and closes the socket, to the vassal
//              over the worker's own socket end, then hangs; then OK
#include "run/vassal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "run/crash_notify.hpp"
#include "run/testing/worker_harness.hpp"
#include "scheduler/testing/fake_hub.hpp"

namespace quon::run {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class TestNode final : public VassalNode {
 public:
  explicit TestNode(bool threaded) : threaded_(threaded) {}
  bool threaded_workers() override { return threaded_; }
  std::shared_ptr<WorkerSession> worker_session() override { return std::make_shared<FakeSession>(WorkerOptions{}); }
  live::Result<void> detect_external_packages() override { return {}; }
  infra::Result<Bytes> compressed_graph() override { return Bytes{1, 2, 3}; }
  void log_report(const scheduler::SessionReport&) override {}
  void close_session() override {}
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  WorkerIntervals worker_intervals() override { return fast_intervals(); }
  void log_system_info() override { ++system_info_logs; }

  int system_info_logs = 0;

 private:
  bool threaded_;
};

class TestHooks final : public ForkingHooks {
 public:
  explicit TestHooks(fs::path dir) : dir_(std::move(dir)) {}
  live::Result<void> init_worker(uint64_t) override { return {}; }
  live::Result<void> close_worker() override { return {}; }
  live::Result<std::string> start_test(const WorkerTask&, db::Span span) override {
    std::lock_guard lock(mu_);
    spans_[std::this_thread::get_id()] = std::move(span);
    return std::string();
  }
  live::Result<TestRunOutput> run_test(const WorkerTask& task, std::optional<std::string>) override {
    const std::string kind = task.name.substr(0, task.name.find('-'));
    if (kind == "slow") std::this_thread::sleep_for(5ms);
    if (kind == "hang") {
      std::ofstream(dir_ / "hang.pid") << ::getpid();
      std::this_thread::sleep_for(60s);
    }
    if ((kind == "oversizeonce" || kind == "cutonce") && !fs::exists(dir_ / task.name)) {
      std::ofstream(dir_ / task.name) << "1";
      const int fd = crash_notify_fd();
      if (kind == "oversizeonce") {
        const uint32_t len = 5000;
        std::vector<uint8_t> frame(sizeof len + 64, 0);
        std::memcpy(frame.data(), &len, sizeof len);
        (void)!::write(fd, frame.data(), frame.size());
      } else {
        const uint8_t half[2] = {5, 0};
        (void)!::write(fd, half, sizeof half);
        ::close(fd);
      }
      std::this_thread::sleep_for(60s);
    }
    if (kind == "waitstop") {
      pollfd p{crash_notify_fd(), POLLIN, 0};
      while (::poll(&p, 1, 60'000) < 0 && errno == EINTR) {
      }
    }
    if (kind == "segvonce" && !fs::exists(dir_ / task.name)) {
      std::ofstream(dir_ / task.name) << "1";
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    }
    if (kind == "bg") {
      pid_t child = ::fork();
      if (child == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(dir_ / "bg.pid") << child;
    }
    TestRunOutput out;
    {
      std::lock_guard lock(mu_);
      out.span = spans_[std::this_thread::get_id()];
    }
    out.payload.assign(task.name.begin(), task.name.end());
    out.span.result = tracer::to_u8(SpanResult::OK);
    out.span.elapsed = 1'000'000;
    return out;
  }
  live::Result<void> finish_batch() override { return {}; }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::map<std::thread::id, db::Span> spans_;
};

class TestSessionHooks final : public SessionHooks {
 public:
  explicit TestSessionHooks(std::shared_ptr<WorkerHooks> hooks) : hooks_(std::move(hooks)) {}
  live::Result<void> preload() override { return {}; }
  live::Result<std::shared_ptr<MasterHooks>> start_master() override {
    return std::unexpected(live::Error::other("not a master"));
  }
  live::Result<std::shared_ptr<WorkerHooks>> start_vassal() override { return hooks_; }

 private:
  std::shared_ptr<WorkerHooks> hooks_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quon_vassal_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A vassal process for workers 0..workers over the master `m`.
struct VassalProcess {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;

  static VassalOptions fast_options() {
    VassalOptions opts;
    opts.kill_timeout = 1s;
    return opts;
  }

  // `signals`: the vassal records SIGINT and SIGTERM in its crash handler;
  // `collect`: it sends the master a collection of these tests before its
  // run, as the master's own vassal does.
  VassalProcess(Master& m, uint64_t workers, bool threaded, const fs::path& dir, bool signals = false,
                VassalOptions opts = fast_options(), std::optional<std::vector<std::string>> collect = {}) {
    m.on_hello = [workers](const hub::HelloMsg& h) {
      if (h.key.is_vassal()) return encode_vassal_init(VassalInit{0, workers, {}, {}, false});
      return encode_worker_hello_reply(false);
    };
    const std::string addr = m.addr;
    pid = ::fork();
    if (pid != 0) return;
    ::alarm(60);
    auto factory = std::make_shared<hub::direct::DirectSocketFactory>(addr);
    auto connected = Vassal::connect(*factory, hub::ClientKey::vassal(0));
    if (!connected) ::_exit(30);
    auto hooks = std::make_shared<TestHooks>(dir);
    tracer::CrashHandler crash;
    if (signals) crash.register_handlers();
    Vassal v(std::make_shared<TestNode>(threaded), factory, std::move(connected->first), hooks,
             std::make_shared<TestSessionHooks>(hooks), connected->second, true, crash, opts);
    if (!v.load(false)) ::_exit(31);
    if (collect) {
      CollectedTestsMsg msg;
      for (const auto& name : *collect) msg.tests.push_back({name, {}, jobs::QueueId::Regular});
      if (!v.finish_collect(msg)) ::_exit(33);
    }
    v.run();
    // Only a threaded vassal returns from run.
    ::_exit(threaded ? 0 : 32);
  }
  bool wait_for(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid)
        reaped = true;
      else
        std::this_thread::sleep_for(10ms);
    }
    return reaped;
  }
  bool exited_ok() const { return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  ~VassalProcess() {
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

std::map<std::string, int> finished_counts(const Master& m) {
  std::map<std::string, int> out;
  for (const auto& f : m.finished()) ++out[f.span.name];
  return out;
}

size_t worker_hellos(const Master& m, uint64_t n) {
  size_t count = 0;
  for (const auto& e : m.events)
    if (auto* c = e.get_if<SchedulerEvent::Connected>(); c && c->hello.key == hub::ClientKey::worker(n)) ++count;
  return count;
}

// Ends the run as the master does: the workers' connections, then the vassal's close request.
void close_run(Master& m) {
  m.sched->finish();
  (void)m.sched->send_encoded(hub::ClientKey::vassal(0), encode_sched2vassal(Sched2VassalMsg{}));
}

class NullConn final : public hub::ClientConn {
 public:
  hub::Result<void> send(std::span<const uint8_t>) override { return {}; }
  hub::Result<hub::ReadResult> read(std::optional<hub::Duration>) override { return hub::ReadResult::no_data(); }
  int as_fd() const override { return -1; }
};

TEST(VassalRestart, QuickFailuresBackOffThenGiveUpAndAHealthyRunResets) {
  auto t = VassalClock::time_point{} + std::chrono::hours(1);
  VassalOptions opts;
  opts.now = [&t] { return t; };
  Vassal v(std::make_shared<TestNode>(false), nullptr, std::make_unique<NullConn>(), nullptr, nullptr, {}, true,
           tracer::CrashHandler(), opts);
  VassalWorkerLink& l = v.links()[3];
  v.links()[4];  // a worker that runs on: the node's workers do not all die at their start
  const std::vector<int> expected_s = {1, 2, 4, 8, 16, 16, 16, 16, 16};
  for (size_t q = 0; q < expected_s.size(); ++q) {
    SCOPED_TRACE(q + 1);
    l.spawned_at = t;
    t += 2s;  // a quick failure: under the 10 s window
    l.dead = true;
    v.handle_dead_worker(3, "died");
    ASSERT_TRUE(l.restart_at);
    EXPECT_EQ(*l.restart_at - t, std::chrono::seconds(expected_s[q]));
    EXPECT_EQ(l.quick_failures, q + 1);
    EXPECT_FALSE(l.no_restart);
    l.restart_at.reset();
  }
  l.spawned_at = t;
  t += 1s;
  v.handle_dead_worker(3, "killed by SIGSEGV");
  EXPECT_TRUE(l.no_restart);  // the tenth gives up
  EXPECT_FALSE(l.restart_at);

  // A run of 10 s or more restarts after 0.1 s and starts the count again.
  l.no_restart = false;
  l.spawned_at = t;
  t += 10s;
  v.handle_dead_worker(3, "died");
  ASSERT_TRUE(l.restart_at);
  EXPECT_EQ(*l.restart_at - t, 100ms);
  EXPECT_EQ(l.quick_failures, 0u);
  // A worker that finished for good stays dead.
  l.restart_at.reset();
  l.no_restart = true;
  v.handle_dead_worker(3, "died");
  EXPECT_FALSE(l.restart_at);
}

// Every worker of the node fails quickly three times in a row (a conftest
// that ends the process): all are given up at once, none restarts, and the
// log names how the last one ended. One that ran for long, or one that
// finished, keeps the node out of it.
TEST(VassalRestart, WorkersThatAllDieAtTheirStartAreGivenUpTogether) {
  struct Case {
    const char* name;
    bool other_finished;  // worker 1 finished for good instead of dying
    bool given_up;
  };
  for (const Case& c : {Case{"all die", false, true}, Case{"one finished", true, false}}) {
    SCOPED_TRACE(c.name);
    auto t = VassalClock::time_point{} + std::chrono::hours(1);
    VassalOptions opts;
    opts.now = [&t] { return t; };
    Vassal v(std::make_shared<TestNode>(false), nullptr, std::make_unique<NullConn>(), nullptr, nullptr, {}, true,
             tracer::CrashHandler(), opts);
    log::Capture logs(log::ERROR);
    for (int round = 1; round <= 3; ++round) {
      for (uint64_t n : {0, 1}) {
        VassalWorkerLink& l = v.links()[n];
        if (n == 1 && c.other_finished) {
          l.no_restart = true;
          continue;
        }
        l.spawned_at = t;
        t += 1s;
        l.dead = true;
        l.exit_reason = "exited with status 3";
        v.handle_dead_worker(n, "died");
      }
    }
    const VassalWorkerLink& l0 = v.links()[0];
    EXPECT_EQ(l0.quick_failures, 3u);
    EXPECT_EQ(l0.no_restart, c.given_up);
    EXPECT_EQ(!l0.restart_at, c.given_up);
    if (c.given_up) {
      EXPECT_TRUE(v.links()[1].no_restart);
      EXPECT_TRUE(
          logs.contains("The workers died at their start: each of the 2 workers of this node ended within "
                        "10000ms of its start 3 times in a row; the last one, worker 1, exited with status 3"))
          << ::testing::PrintToString(logs.messages());
    } else {
      EXPECT_TRUE(logs.messages().empty());
    }
  }
}

// 200 tests queued on worker 0 alone: worker 1 steals, every test is reported
// exactly once, and the vassal ends after the close request.
TEST(VassalRun, BothWorkerModesFinishAScriptedRunWithSteals) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threads" : "processes");
    TempDir dir;
    jobs::SchedulerConfig cfg;
    cfg.rebalance_delay = 10ms;
    cfg.min_resolution = {};
    Master m(2, cfg);
    scheduler::testing::CutPlanner planner;
    m.before_poll = [&] { m.sched->check_rebalance(planner); };
    std::vector<jobs::TaskRef> tasks;
    for (int i = 0; i < 200; ++i) tasks.push_back(m.task("slow-" + std::to_string(i)));
    m.assign(0, tasks);
    m.sched->finish_init();
    VassalProcess v(m, 2, threaded, dir.path);
    ASSERT_TRUE(m.until([&] { return m.finished().size() >= 200; })) << m.finished().size();
    close_run(m);
    EXPECT_TRUE(v.wait_for(10s));
    EXPECT_TRUE(v.exited_ok()) << v.status;
    auto counts = finished_counts(m);
    EXPECT_EQ(counts.size(), 200u);
    for (const auto& [name, n] : counts) EXPECT_EQ(n, 1) << name;
    size_t by_worker1 = 0;
    for (const auto& e : m.events)
      if (auto* f = e.get_if<SchedulerEvent::TaskFinished>(); f && f->worker == 1) ++by_worker1;
    EXPECT_GT(by_worker1, 0u) << "no steal reached worker 1";
  }
}

// A worker killed by a signal in a test is restarted (jw0.2 after a 1 s
// backoff) and the restarted worker runs and reports that test.
TEST(VassalRun, CrashedWorkerIsRestartedAndItsTestReported) {
  TempDir dir;
  Master m(1);
  m.assign(0, {m.task("pass-1"), m.task("segvonce-2"), m.task("pass-3")});
  m.sched->finish_init();
  VassalProcess v(m, 1, false, dir.path);
  ASSERT_TRUE(m.until([&] { return m.finished().size() >= 3; })) << m.finished().size();
  EXPECT_EQ(worker_hellos(m, 0), 2u);
  close_run(m);
  EXPECT_TRUE(v.wait_for(10s));
  EXPECT_TRUE(v.exited_ok()) << v.status;
  auto counts = finished_counts(m);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"pass-1", 1}, {"segvonce-2", 1}, {"pass-3", 1}}));
}

// "no more work" written just before the worker exits, with the vassal
// stopped meanwhile so that the frame and the death are found together: the
// worker is not restarted and the vassal ends on its own, without a close
// request. What the test started in the background dies with it.
TEST(VassalRun, FinishedFrameBeforeExitAndNoTestProcessLeft) {
  TempDir dir;
  Master m(1);
  m.assign(0, {m.task("bg-1")});
  m.sched->finish_init();
  VassalProcess v(m, 1, false, dir.path);
  ASSERT_TRUE(m.until([&] { return m.finished().size() >= 1; }));
  ASSERT_EQ(::kill(v.pid, SIGSTOP), 0);
  m.sched->finish();  // the worker sends "no more work" and exits
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(v.pid, SIGCONT), 0);
  EXPECT_TRUE(v.wait_for(10s));
  EXPECT_TRUE(v.exited_ok()) << v.status;
  for (int i = 0; i < 10; ++i) m.poll();
  EXPECT_EQ(worker_hellos(m, 0), 1u);

  std::ifstream pid_file(dir.path / "bg.pid");
  pid_t bg = 0;
  pid_file >> bg;
  ASSERT_GT(bg, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "background process " << bg << " still runs";
}

// A worker that does not stop within the kill timeout after the close
// request: a process is killed with its group; a thread cannot be killed, it
// is given up, and the threaded vassal still returns.
TEST(VassalRun, HangingWorkerIsKilledOrGivenUpAndTheVassalEnds) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "thread" : "process");
    TempDir dir;
    Master m(1);
    m.assign(0, {m.task("hang-1")});
    m.sched->finish_init();
    VassalProcess v(m, 1, threaded, dir.path);
    ASSERT_TRUE(m.until([&] { return m.count_started() >= 1; }));
    (void)m.sched->send_encoded(hub::ClientKey::vassal(0), encode_sched2vassal(Sched2VassalMsg{}));
    EXPECT_TRUE(v.wait_for(10s));
    EXPECT_TRUE(v.exited_ok()) << v.status;
  }
}

// Neither a timer nor a deadline can end these vassals (both an hour away):
// only the events themselves do.
VassalOptions event_only_options() {
  VassalOptions opts;
  opts.kill_timeout = std::chrono::hours(1);
  opts.max_poll_wait = std::chrono::hours(1);
  return opts;
}

// A worker asked to stop ends its test and exits when the master closes its
// connection; the vassal is woken by that exit, although it no longer reads
// the worker's socket, and ends.
TEST(VassalRun, WorkerExitAfterTheCloseWakesTheVassal) {
  TempDir dir;
  Master m(1);
  m.assign(0, {m.task("waitstop-1")});
  m.sched->finish_init();
  VassalProcess v(m, 1, false, dir.path, false, event_only_options());
  ASSERT_TRUE(m.until([&] { return m.count_started() >= 1; }));
  (void)m.sched->send_encoded(hub::ClientKey::vassal(0), encode_sched2vassal(Sched2VassalMsg{}));
  // The test ends once the vassal has taken the close request.
  ASSERT_TRUE(m.until([&] { return m.finished().size() >= 1; }));
  m.sched->finish();
  EXPECT_TRUE(v.wait_for(20s));
  EXPECT_TRUE(v.exited_ok()) << v.status;
}

// A worker whose tasks are all done ends when its vassal is closed, without
// waiting for the master to close its connection (the master saves its
// baseline and job meanwhile); nothing it ran is reported twice.
TEST(VassalRun, IdleWorkerEndsOnTheVassalsClose) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "thread" : "process");
    TempDir dir;
    Master m(1);
    m.assign(0, {m.task("pass-1")});
    m.sched->finish_init();
    VassalProcess v(m, 1, threaded, dir.path, false, event_only_options());
    ASSERT_TRUE(m.until([&] { return m.finished().size() >= 1; }));
    auto sent = m.sched->send_encoded(hub::ClientKey::vassal(0), encode_sched2vassal(Sched2VassalMsg{}));
    ASSERT_OK(sent);
    EXPECT_TRUE(v.wait_for(20s));
    EXPECT_TRUE(v.exited_ok()) << v.status;
    for (int i = 0; i < 10; ++i) m.poll();
    EXPECT_EQ(finished_counts(m), (std::map<std::string, int>{{"pass-1", 1}}));
  }
}

bool got_collection(const Master& m) {
  for (const auto& e : m.events)
    if (auto* in = e.get_if<SchedulerEvent::Message>(); in && decode_vassal2sched(in->payload)) return true;
  return false;
}

// A vassal that collected no test starts no worker until the master says
// so: a run with nothing to run ends on the close without a worker ever
// connecting; one with tests (a test collected on another node, a test the
// master stages anyway) starts its workers on the master's word. A vassal
// that collected tests starts its workers without waiting.
TEST(VassalRun, VassalWithoutCollectedTestsStartsWorkersOnlyOnTheMastersWord) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threads" : "processes");
    {
      TempDir dir;
      Master m(1);
      m.sched->finish_init();
      VassalProcess v(m, 1, threaded, dir.path, false, event_only_options(), std::vector<std::string>{});
      ASSERT_TRUE(m.until([&] { return got_collection(m); }));
      close_run(m);
      EXPECT_TRUE(v.wait_for(20s));
      EXPECT_TRUE(v.exited_ok()) << v.status;
      EXPECT_EQ(worker_hellos(m, 0), 0u);
    }
    TempDir dir;
    Master m(1);
    m.assign(0, {m.task("pass-1")});
    m.sched->finish_init();
    VassalProcess v(m, 1, threaded, dir.path, false, event_only_options(), std::vector<std::string>{});
    ASSERT_TRUE(m.until([&] { return got_collection(m); }));
    for (int i = 0; i < 10; ++i) m.poll();
    EXPECT_EQ(worker_hellos(m, 0), 0u) << "a worker started before the master's word";
    auto sent = m.sched->send_encoded(hub::ClientKey::vassal(0), encode_sched2vassal(Sched2VassalMsg::start_workers()));
    ASSERT_OK(sent);
    ASSERT_TRUE(m.until([&] { return m.finished().size() >= 1; }));
    close_run(m);
    EXPECT_TRUE(v.wait_for(20s));
    EXPECT_TRUE(v.exited_ok()) << v.status;
    EXPECT_EQ(worker_hellos(m, 0), 1u);
    EXPECT_EQ(finished_counts(m), (std::map<std::string, int>{{"pass-1", 1}}));
  }

  TempDir dir;
  Master m(1);
  m.assign(0, {m.task("pass-1")});
  m.sched->finish_init();
  VassalProcess v(m, 1, false, dir.path, false, event_only_options(), std::vector<std::string>{"pass-1"});
  ASSERT_TRUE(m.until([&] { return m.finished().size() >= 1; }));
  close_run(m);
  EXPECT_TRUE(v.wait_for(20s));
  EXPECT_TRUE(v.exited_ok()) << v.status;
  EXPECT_EQ(finished_counts(m), (std::map<std::string, int>{{"pass-1", 1}}));
}

// A worker still waiting for the master's hello reply when the vassal is
// closed (a master that ended its run answers no late hello) gives up at
// once instead of waiting to be killed; what was assigned to it stays
// unfinished on the master, none of it reported as run.
TEST(VassalRun, WorkerWaitingForItsHelloReplyGivesUpOnClose) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "thread" : "process");
    TempDir dir;
    Master m(1);
    m.assign(0, {m.task("pass-1"), m.task("pass-2")});
    m.sched->finish_init();
    VassalProcess v(m, 1, threaded, dir.path, false, event_only_options());
    auto vassal_connected = [&] {
      for (const auto& e : m.events)
        if (auto* c = e.get_if<SchedulerEvent::Connected>(); c && c->hello.key.is_vassal()) return true;
      return false;
    };
    // No poll after this one: the worker's hello is never answered.
    ASSERT_TRUE(m.until(vassal_connected));
    auto sent = m.sched->send_encoded(hub::ClientKey::vassal(0), encode_sched2vassal(Sched2VassalMsg{}));
    ASSERT_OK(sent);
    EXPECT_TRUE(v.wait_for(20s));
    EXPECT_TRUE(v.exited_ok()) << v.status;
    for (int i = 0; i < 10; ++i) m.poll();
    EXPECT_TRUE(m.finished().empty());
    EXPECT_EQ(m.count_started(), 0u);
    EXPECT_EQ(m.sched->staged().size() + m.sched->pending_count(), 2u);
  }
}

// A worker whose stream to the vassal breaks (a frame over the length limit,
// or one cut off by the end of the stream) is stopped and killed, then
// restarted; the test it was running is reported once, by the new worker.
TEST(VassalRun, BrokenWorkerStreamStopsAndRestartsTheWorker) {
  for (std::string kind : {"oversizeonce", "cutonce"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    Master m(1);
    m.assign(0, {m.task("pass-1"), m.task(kind + "-2"), m.task("pass-3")});
    m.sched->finish_init();
    VassalProcess v(m, 1, false, dir.path);
    ASSERT_TRUE(m.until([&] { return m.finished().size() >= 3; })) << m.finished().size();
    EXPECT_EQ(worker_hellos(m, 0), 2u);
    close_run(m);
    EXPECT_TRUE(v.wait_for(10s));
    EXPECT_TRUE(v.exited_ok()) << v.status;
    EXPECT_EQ(finished_counts(m), (std::map<std::string, int>{{"pass-1", 1}, {kind + "-2", 1}, {"pass-3", 1}}));
  }
}

// SIGTERM or SIGINT to a vassal process is forwarded to its workers as SIGINT;
// a worker that ignores it is killed at its deadline, none is restarted, and
// the vassal ends with status 0 without a close request.
TEST(VassalRun, TerminationSignalIsForwardedAndEndsTheNode) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Master m(1);
    m.assign(0, {m.task("hang-1"), m.task("pass-2")});
    m.sched->finish_init();
    VassalProcess v(m, 1, false, dir.path, /*signals=*/true);
    ASSERT_TRUE(m.until([&] { return fs::exists(dir.path / "hang.pid") && fs::file_size(dir.path / "hang.pid") > 0; }));
    pid_t worker = 0;
    std::ifstream(dir.path / "hang.pid") >> worker;
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(v.pid, sig), 0);
    EXPECT_TRUE(v.wait_for(10s));
    EXPECT_TRUE(v.exited_ok()) << v.status;
    for (int i = 0; i < 10; ++i) m.poll();
    EXPECT_EQ(worker_hellos(m, 0), 1u);
    EXPECT_NE(::kill(worker, 0), 0) << "worker " << worker << " still runs";
  }
}

// A vassal on this process, connected to `m` (which answers with workers
// 0..1) and loaded; null when it cannot connect or load.
std::unique_ptr<Vassal> vassal_in_this_process(Master& m, std::shared_ptr<TestNode> node, const fs::path& dir,
                                               bool own) {
  m.on_hello = [](const hub::HelloMsg&) { return encode_vassal_init(VassalInit{0, 1, {}, {}, false}); };
  auto factory = std::make_shared<hub::direct::DirectSocketFactory>(m.addr);
  std::optional<live::Result<std::pair<std::unique_ptr<hub::ClientConn>, VassalInit>>> connected;
  std::thread t([&] { connected = Vassal::connect(*factory, hub::ClientKey::vassal(0)); });
  m.until([&] { return m.events.size() >= 1; });
  t.join();
  if (!connected || !*connected) return nullptr;
  auto hooks = std::make_shared<TestHooks>(dir);
  auto v = std::make_unique<Vassal>(std::move(node), factory, std::move((*connected)->first), hooks,
                                    std::make_shared<TestSessionHooks>(hooks), (*connected)->second, own,
                                    tracer::CrashHandler());
  if (!v->load(false)) return nullptr;
  return v;
}

// The collection goes to the master from the master's own vassal only, with
// the node's graph as its coverage; a bad hello reply fails the connect.
TEST(VassalCollect, OwnNodeSendsTheCollectionWithItsGraph) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own);
    TempDir dir;
    Master m(1);
    auto vassal = vassal_in_this_process(m, std::make_shared<TestNode>(false), dir.path, own);
    ASSERT_TRUE(vassal);
    Vassal& v = *vassal;
    CollectedTestsMsg msg;
    msg.tests.push_back({"t.py::a", {}, jobs::QueueId::Regular});
    ASSERT_OK(v.finish_collect(msg));
    std::optional<Vassal2SchedMsg> got;
    for (int i = 0; i < 50 && !got; ++i) {
      m.poll();
      for (const auto& e : m.events)
        if (auto* in = e.get_if<SchedulerEvent::Message>())
          if (auto d = decode_vassal2sched(in->payload)) got = *d;
    }
    if (!own) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    const auto& sent = std::get<CollectedTestsMsg>(got->collected);
    EXPECT_EQ(sent.tests, msg.tests);
    EXPECT_EQ(sent.coverage, (Bytes{1, 2, 3}));
  }

  Master m(1);
  m.on_hello = [](const hub::HelloMsg&) { return std::vector<uint8_t>{0xff}; };
  hub::direct::DirectSocketFactory factory(m.addr);
  std::optional<live::Result<std::pair<std::unique_ptr<hub::ClientConn>, VassalInit>>> connected;
  std::thread t([&] { connected = Vassal::connect(factory, hub::ClientKey::vassal(0)); });
  m.until([&] { return m.events.size() >= 1; });
  t.join();
  ASSERT_TRUE(connected && !*connected);
  EXPECT_NE(connected->error().to_string().find("parsing vassal hello reply"), std::string::npos)
      << connected->error().to_string();
}

// The node's system information is read once per vassal, out of the way of
// its collection: not when the vassal is made, but after the collection went
// out when the workers wait for the master's word; otherwise after they were
// started (or, for a vassal that never got there, when it closes).
TEST(VassalCollect, SystemInformationIsLoggedOnceAfterTheCollection) {
  struct Case {
    bool own;
    bool with_tests;
    int after_collect;
  };
  for (const Case& c : {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
    SCOPED_TRACE(fmt::format("own={} tests={}", c.own, c.with_tests));
    TempDir dir;
    Master m(1);
    auto node = std::make_shared<TestNode>(false);
    auto vassal = vassal_in_this_process(m, node, dir.path, c.own);
    ASSERT_TRUE(vassal);
    Vassal& v = *vassal;
    EXPECT_EQ(node->system_info_logs, 0) << "read before the collection";
    CollectedTestsMsg msg;
    if (c.with_tests) msg.tests.push_back({"t.py::a", {}, jobs::QueueId::Regular});
    ASSERT_OK(v.finish_collect(msg));
    EXPECT_EQ(node->system_info_logs, c.after_collect);
    v.close();
    v.close();
    EXPECT_EQ(node->system_info_logs, 1);
  }
}

// A vassal forked from the master holds the master's listening socket, so
// its connection is accepted even when the master is gone: the wait for the
// hello reply ends once its parent is not the master, and goes on while it is.
TEST(VassalConnect, ForkedVassalStopsWaitingForADeadMaster) {
  {
    // Not answered, and the parent named is not this process's parent.
    Master m(1);
    hub::direct::DirectSocketFactory factory(m.addr);
    auto orphaned = Vassal::connect(factory, hub::ClientKey::vassal(0), DEFAULT_HELLO_TIMEOUT, ::getppid() + 1);
    ASSERT_FALSE(orphaned);
    EXPECT_EQ(orphaned.error().to_string(), "master process ended before answering the vassal's hello");
  }

  // The parent lives: a late answer is still taken.
  Master m(1);
  m.on_hello = [](const hub::HelloMsg&) { return encode_vassal_init(VassalInit{0, 1, {}, {}, false}); };
  hub::direct::DirectSocketFactory factory(m.addr);
  std::optional<live::Result<std::pair<std::unique_ptr<hub::ClientConn>, VassalInit>>> connected;
  std::atomic<bool> answered{false};
  std::thread t([&] {
    connected = Vassal::connect(factory, hub::ClientKey::vassal(0), DEFAULT_HELLO_TIMEOUT, ::getppid());
    answered = true;
  });
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(m.until([&] { return answered.load(); }));
  t.join();
  ASSERT_TRUE(connected && *connected) << (connected ? connected->error().to_string() : "");
}

}  // namespace
}  // namespace quon::run
