// Helpers of the worker's tests: the master's real job scheduler on the
// loopback, a worker process forked by the test with scripted `WorkerHooks`
// and an in-memory session, and the control pipe through which the scripted
// tests tell the test what they do.
//
// Scripted outcomes, by the test's name up to the first '-':
//   pass, fail, error, flaky   the span result OK, FAILED, ERROR, OK_FLAKY
//   raise                      the run_test hook returns an engine error
//   segv                       a null write (SIGSEGV)
//   exit                       the process ends with status 0 inside the test
//   hang                       writes "pid:<pid>" and waits for a signal
//   alloc                      touches 64 MiB that it keeps, then OK
//   block                      waits for one byte on the release pipe, then OK
//   claim                      claims the next test (claim_next_test), writes
//                              "claimed:<name or ->", then as block
//   ext                        FAILED in the reverse discovery phase, else OK
//   inproc                     FAILED in a child forked for it, else OK
//   progress                   sends "a" then "bc" ahead (send_test_progress),
//                              writing "progress:<1 sent, 0 not>" for each
// Every hook writes a line to the control pipe: "init", "start:<name>",
// "run:<name>:<next or ->", "finish_batch", "close".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/direct_factory.hpp"
#include "hub/direct_hub.hpp"
#include "run/crash_notify.hpp"
#include "run/hello_messages.hpp"
#include "run/worker.hpp"
#include "scheduler/client.hpp"
#include "scheduler/parallel_config.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/testing/fake_hub.hpp"
#include "tracer/crash_handler.hpp"

namespace quon::run::testing {

using namespace std::chrono_literals;
using jobs::WorkerTask;
using scheduler::SchedulerEvent;
using tracer::SpanResult;

inline void put_line(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// Forks plainly and runs each thread's body on a detached thread: the
// process side of scripted worker hooks.
class ForkingHooks : public WorkerHooks {
 public:
  infra::Result<pid_t> fork(std::string, std::optional<db::Span>) override {
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(infra::Error::last_os_error("fork"));
    return pid;
  }
  infra::Result<void> run_in_thread(std::string, std::function<void()> body) override {
    std::thread(std::move(body)).detach();
    return {};
  }
};

// Coverage as counters: the first flush is BaselineAndDelta, later ones Delta.
class FakeSession final : public WorkerSession {
 public:
  explicit FakeSession(WorkerOptions opts) : opts_(opts) {}
  WorkerOptions start(bool) override { return opts_; }
  infra::Result<CoverageMsg> flush_coverage() override {
    uint8_t n = flushes_++;
    if (n == 0) return CoverageMsg{coverage::BaselineAndDelta{{0xB0}, {n}}};
    return CoverageMsg{coverage::Delta{{n}}};
  }
  infra::Result<Bytes> fat_collector(std::string_view key, core::CompressType) override {
    return Bytes(key.begin(), key.end());
  }
  void close_session(SpanResult) override {}
  void kick_watchdog(std::chrono::nanoseconds) override { ++kicks; }
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  std::optional<uint64_t> private_memory_kb() override {
    auto kb = read_private_memory_kb();
    return kb ? std::optional<uint64_t>(*kb) : std::nullopt;
  }

 private:
  WorkerOptions opts_;
  uint8_t flushes_ = 0;

 public:
  int kicks = 0;
};

class ScriptedHooks final : public ForkingHooks {
 public:
  ScriptedHooks(int ctl, int release) : ctl_(ctl), release_(release) {}

  // The body runs on the calling thread.
  infra::Result<void> run_in_thread(std::string, std::function<void()> body) override {
    body();
    return {};
  }
  live::Result<void> init_worker(uint64_t) override {
    put_line(ctl_, "init");
    if (init_error) return std::unexpected(live::Error::other(*init_error));
    return {};
  }
  live::Result<void> close_worker() override {
    put_line(ctl_, "close");
    return {};
  }
  live::Result<std::string> start_test(const WorkerTask& task, db::Span span) override {
    put_line(ctl_, "start:" + task.name);
    span_ = std::move(span);
    return std::string();
  }
  live::Result<TestRunOutput> run_test(const WorkerTask& task, std::optional<std::string> next) override {
    put_line(ctl_, "run:" + task.name + ":" + next.value_or("-"));
    const std::string kind = task.name.substr(0, task.name.find('-'));
    SpanResult r = SpanResult::OK;
    if (kind == "fail") r = SpanResult::FAILED;
    if (kind == "error") r = SpanResult::ERROR;
    if (kind == "flaky") r = SpanResult::OK_FLAKY;
    if (kind == "raise") return std::unexpected(live::Error::other("raised in run_worker_task"));
    if (kind == "segv") {
      volatile uintptr_t addr = 0x10;
      *reinterpret_cast<volatile int*>(addr) = 1;
    }
    if (kind == "exit") ::_exit(0);
    if (kind == "hang") {
      put_line(ctl_, "pid:" + std::to_string(::getpid()));
      for (;;) ::pause();
    }
    if (kind == "alloc") {
      // Fresh pages that the process keeps (the allocator might reuse counted ones).
      void* block = ::mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block != MAP_FAILED) std::memset(block, 1, 64 << 20);
    }
    if (kind == "claim") put_line(ctl_, "claimed:" + claim_next_test().value_or("-"));
    if (kind == "block" || kind == "claim") {
      char b;
      while (::read(release_, &b, 1) < 0 && errno == EINTR) {
      }
    }
    if (kind == "progress") {
      for (std::string_view chunk : {"a", "bc"}) {
        auto sent = send_test_progress(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
        if (!sent) return std::unexpected(sent.error());
        put_line(ctl_, std::string("progress:") + (*sent ? "1" : "0"));
      }
    }
    if (kind == "ext" && (span_.flags & FLAG_REVERSE) != 0) r = SpanResult::FAILED;
    if (kind == "inproc" && (span_.flags & FLAG_FORKED) != 0) r = SpanResult::FAILED;
    TestRunOutput out;
    out.payload.assign(task.name.begin(), task.name.end());
    out.span = span_;
    out.span.result = tracer::to_u8(r);
    out.span.elapsed = 1'000'000;
    return out;
  }
  live::Result<void> finish_batch() override {
    put_line(ctl_, "finish_batch");
    return {};
  }

  std::optional<std::string> init_error;

 private:
  int ctl_, release_;
  db::Span span_;
};

// How the forked worker runs its tasks.
enum class Mode { Loop, Forked };

struct WorkerProcess {
  pid_t pid = -1;
  int ctl = -1;      // read end: the hooks' lines
  int release = -1;  // write end: one byte releases a "block" test
  int vassal = -1;   // the vassal's end of the worker's socket pair
  std::string ctl_text;
  int status = 0;
  bool reaped = false;

  // Reads what the hooks wrote so far.
  void drain() {
    char buf[512];
    ssize_t n;
    while ((n = ::read(ctl, buf, sizeof buf)) > 0) ctl_text.append(buf, static_cast<size_t>(n));
  }
  bool saw(const std::string& line) {
    drain();
    return ctl_text.find(line + "\n") != std::string::npos;
  }
  std::vector<std::string> lines(const std::string& prefix) {
    drain();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < ctl_text.size()) {
      size_t eol = ctl_text.find('\n', pos);
      std::string l = ctl_text.substr(pos, eol - pos);
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
      pos = eol + 1;
    }
    return out;
  }
  // The bytes the vassal received on the socket pair.
  std::vector<uint8_t> vassal_bytes() {
    std::vector<uint8_t> out;
    uint8_t buf[64];
    ssize_t n;
    while ((n = ::read(vassal, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  int wait() {
    if (!reaped) {
      ::waitpid(pid, &status, 0);
      reaped = true;
    }
    return status;
  }
  ~WorkerProcess() {
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    for (int fd : {ctl, release, vassal})
      if (fd >= 0) ::close(fd);
  }
};

inline WorkerIntervals fast_intervals() {
  WorkerIntervals i;
  i.mem_check = std::chrono::steady_clock::duration::zero();
  i.flush = std::chrono::hours(1);
  i.progress = std::chrono::steady_clock::duration::zero();
  i.idle_wait = std::chrono::milliseconds(200);
  return i;
}

// Forks worker `n`: it connects to `addr`, arms the crash notification on its
// socket pair and runs. Exit status: 0 when the run succeeded, 1 otherwise.
inline std::unique_ptr<WorkerProcess> spawn_worker(const std::string& addr, uint64_t n, WorkerOptions opts,
                                                   Mode mode = Mode::Loop) {
  int ctl[2], rel[2], sv[2];
  if (::pipe(ctl) != 0 || ::pipe(rel) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  auto p = std::make_unique<WorkerProcess>();
  p->pid = ::fork();
  if (p->pid == 0) {
    ::alarm(30);
    ::close(ctl[0]);
    ::close(rel[1]);
    ::close(sv[0]);
    // Sanitizer runtimes put their own SIGSEGV handler first: start from the default.
    ::signal(SIGSEGV, SIG_DFL);
    tracer::CrashHandler().register_handlers();
    setup_crash_notify(sv[1]);
    hub::direct::DirectSocketFactory factory(addr);
    auto conn = factory.connect(hub::ClientKey::worker(n),
                                scheduler::ClientHelloData::create(scheduler::ClientType::Pytest).encode());
    if (!conn) ::_exit(20);
    auto hooks = std::make_shared<ScriptedHooks>(ctl[1], rel[0]);
    auto w = Worker::create(std::make_shared<FakeSession>(opts), n, 1, std::move(*conn), hooks, true, fast_intervals());
    if (!w) ::_exit(21);
    if (mode == Mode::Loop) ::_exit((*w)->run() ? 0 : 1);
    // Every task of every assignment in a child of its own, until the master closes.
    for (;;) {
      if (!(*w)->poll_commands()) ::_exit(1);
      if ((*w)->closed()) ::_exit(0);
      while (auto t = (*w)->pop_task()) {
        if (!(*w)->run_test_forked(*t, 0, true)) ::_exit(1);
      }
    }
  }
  ::close(ctl[1]);
  ::close(rel[0]);
  ::close(sv[1]);
  p->ctl = ctl[0];
  p->release = rel[1];
  p->vassal = sv[0];
  ::fcntl(p->ctl, F_SETFL, O_NONBLOCK);
  ::fcntl(p->vassal, F_SETFL, O_NONBLOCK);
  return p;
}

// The master: a scheduler over its real hub on the loopback.
struct Master {
  std::unique_ptr<scheduler::Scheduler> sched;
  std::string addr;
  std::vector<SchedulerEvent> events;
  uint64_t next_index = 0;

  explicit Master(uint64_t workers = 1, jobs::SchedulerConfig config = {}) {
    env::EnvConfig e;
    e.master_default_port = 0;
    e.insecure = true;
    auto role =
        env::RoleConfig::create(e, env::COLLECTOR, env::TlsOutcome(std::unexpected(infra::Error::not_found("no tls"))));
    const jobs::ParallelConfig parallel{"s", workers, 0, 1, workers};
    auto master = scheduler::new_master(*role, parallel, jobs::JobRef{}, true);
    if (!master) throw std::runtime_error(master.error().to_string());
    addr = master->session.master_addr;
    // The clients of these tests speak to the hub without the session secret.
    static_cast<hub::direct::DirectSocketHub&>(*master->hub).set_secret({});
    auto made = scheduler::Scheduler::create(config, parallel, std::move(master->hub), {}, e);
    if (!made) throw std::runtime_error(made.error().to_string());
    sched = std::move(*made);
    for (uint64_t n = 0; n < workers; ++n) sched->add_worker(n, scheduler::ClientType::Pytest);
  }

  jobs::TaskRef task(const std::string& name, jobs::WorkerTaskKind kind = jobs::WorkerTaskKind::Test,
                     std::vector<std::string> children = {}) {
    auto t = scheduler::testing::make_task(++next_index, scheduler::testing::make_def(name));
    t->task.kind = kind;
    uint64_t i = 0;
    for (const auto& c : children) {
      WorkerTask child;
      child.name = c;
      child.id = jobs::TaskId{i++, t->task.id.index};
      t->task.children.push_back(std::move(child));
    }
    return t;
  }

  // Stages `tasks` for worker `n`; `start` sends the first batches.
  void assign(uint64_t n, const std::vector<jobs::TaskRef>& tasks) {
    for (const auto& t : tasks) sched->stage_task(t);
    auto staged = sched->take_staged_tasks();
    sched->add_worker_tasks(n, staged);
  }

  // A poll error is kept (the first one) and ends `until`.
  void poll() {
    if (before_poll) before_poll();
    auto ev = sched->poll(
        20ms, [this](const hub::HelloMsg& h) { return on_hello ? on_hello(h) : encode_worker_hello_reply(false); });
    if (!ev) {
      if (!poll_error) poll_error = ev.error().to_string();
      return;
    }
    for (auto& e : *ev) events.push_back(std::move(e));
  }
  std::optional<std::string> poll_error;
  // The hello reply, when not every client is a worker (a vassal gets its init).
  std::function<std::vector<uint8_t>(const hub::HelloMsg&)> on_hello;
  // Runs before every poll (a rebalance check).
  std::function<void()> before_poll;

  // Polls until `done` holds (at most 20 s); `each` runs between polls.
  bool until(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (poll_error) return false;
      poll();
      if (each) each();
    }
    return done();
  }

  std::vector<scheduler::TaskFinishedMsg> finished() const {
    std::vector<scheduler::TaskFinishedMsg> out;
    for (const auto& e : events)
      if (auto* f = e.get_if<SchedulerEvent::TaskFinished>()) out.push_back(f->msg);
    return out;
  }
  const scheduler::TaskFinishedMsg* finished_of(const std::string& name) const {
    for (const auto& e : events)
      if (auto* f = e.get_if<SchedulerEvent::TaskFinished>(); f && f->msg.span.name == name) return &f->msg;
    return nullptr;
  }
  size_t count_started() const {
    size_t n = 0;
    for (const auto& e : events) n += e.get_if<SchedulerEvent::TaskStarted>() != nullptr;
    return n;
  }
  bool disconnected() const {
    for (const auto& e : events)
      if (e.get_if<SchedulerEvent::Disconnected>()) return true;
    return false;
  }
};

}  // namespace quon::run::testing
