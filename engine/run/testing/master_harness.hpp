// Helpers of the master's end-to-end tests and benchmark: a whole node run
// without Python, in a process of its own. The session builder makes the
// master (or a vassal, on a node that loses the announce) over a temporary
// project; the master forks the node's own vassal, which forks workers that
// run scripted tests through fake hooks; the node's outcome comes back to the
// test over a pipe.
//
// A node runs in a forked child because a master is a process of its own: it
// registers process-wide signal handlers and forks, which must not leak into
// the test program.
//
// Free of any test framework, so that the benchmark uses it too.
//
// Scripted tests, by name: a name containing "fail" fails, any other passes;
// a name containing "gate" first waits (up to 30 s) for the node's gate file
// to exist (one containing "opener" makes it), one containing "held" then
// waits (up to 30 s) for the gate file's "<gate>.release" sibling, one
// containing "slow" then takes a second; a name containing "crash" ends its
// worker's process in the middle of the test, and one containing
// "kills_vassal" first kills the worker's vassal (forked workers only); every
// test's payload is its name, and the master's hooks ask the run to stop once
// they got one containing "stops". Worker coverage is none, or bytes the
// master cannot merge (`Coverage::Garbage`).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include "core/compress.hpp"
#include "core/pgraph.hpp"
#include "env/roots/source_root.hpp"
#include "infra/log.hpp"
#include "kv/connect.hpp"
#include "kv/testing/stub_process.hpp"
#include "py/py_session.hpp"
#include "py/testing/builtins_loader.hpp"
#include "run/session_builder.hpp"
#include "run/testing/worker_harness.hpp"

namespace quon::run::testing {

// A temporary project (removed with the value) whose test_a.py defines `tests`.
class ScratchProject {
 public:
  explicit ScratchProject(const std::vector<std::string>& tests) {
    env::SourceRootRegistry::init();
    std::string tmpl = (std::filesystem::temp_directory_path() / "quon-run-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) root_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directories(root_ / ".quon");
    std::ofstream(root_ / ".quon/config.yaml") << "project:\n  uri: \"gh/acme/app\"\n";
    std::ofstream test(root_ / "test_a.py");
    for (const auto& t : tests) test << "def " << t << "():\n    pass\n";
  }
  ~ScratchProject() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  ScratchProject(const ScratchProject&) = delete;
  ScratchProject& operator=(const ScratchProject&) = delete;

  // The Python session's context over the project (no git worktree).
  infra::Result<py::PySessionContext> context() const {
    std::optional<infra::Result<env::Workspace>> ws;
    {
      log::Capture quiet(log::CRITICAL);
      ws.emplace(env::Workspace::create(root_));
    }
    if (!*ws) return std::unexpected(std::move(ws->error()));
    py::PyVenv venv;
    venv.dir = root_ / ".venv";
    venv.last_import_dirs = {root_};
    venv.python_version = {3, 12, 1};
    venv.bin_exts = {"so"};
    return py::PySessionContext{live::SessionContext{}, py::PySessionConfig{std::move(**ws), {}, std::move(venv), {}},
                                std::make_shared<py::testing::BuiltinsLoader>(), false};
  }

 private:
  std::filesystem::path root_;
};

// The coverage a scripted worker reports.
enum class Coverage { None, Garbage };

class ScriptSession final : public WorkerSession {
 public:
  ScriptSession(Coverage c, core::CompressType codec) : coverage_(c), codec_(codec) {}
  WorkerOptions start(bool) override {
    WorkerOptions o;
    o.codec = codec_;
    return o;
  }
  infra::Result<CoverageMsg> flush_coverage() override {
    if (coverage_ == Coverage::None) return CoverageMsg{coverage::None{}};
    if (sent_++ == 0) return CoverageMsg{coverage::BaselineAndDelta{{0xB0, 0x0B}, {1}}};
    return CoverageMsg{coverage::Delta{{1}}};
  }
  infra::Result<Bytes> fat_collector(std::string_view, core::CompressType) override { return Bytes{}; }
  void close_session(tracer::SpanResult) override {}
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  std::optional<uint64_t> private_memory_kb() override { return std::nullopt; }
  void kick_watchdog(std::chrono::nanoseconds) override {}

 private:
  Coverage coverage_;
  core::CompressType codec_;
  int sent_ = 0;
};

class ScriptNode final : public VassalNode {
 public:
  ScriptNode(Coverage c, core::CompressType codec, bool threaded_workers)
      : coverage_(c), codec_(codec), threaded_workers_(threaded_workers) {}
  bool threaded_workers() override { return threaded_workers_; }
  std::shared_ptr<WorkerSession> worker_session() override {
    return std::make_shared<ScriptSession>(coverage_, codec_);
  }
  live::Result<void> detect_external_packages() override { return {}; }
  // The load coverage: an empty graph.
  infra::Result<Bytes> compressed_graph() override {
    core::PGraph graph(infra::StableAlloc::create(), jobs::JobRef{});
    graph_serde::SerializeSession ser;
    return core::compress(graph, ser, core::CompressType::Zstd);
  }
  void log_report(const scheduler::SessionReport&) override {}
  void close_session() override {}
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  WorkerIntervals worker_intervals() override { return fast_intervals(); }

 private:
  Coverage coverage_;
  core::CompressType codec_;
  bool threaded_workers_;
};

// The threads a forker started that have ended, by name.
struct ThreadEnds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ended;

  // Whether a thread named `name` ended within `limit`.
  bool wait_for(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(ended.begin(), ended.end(), name) != ended.end(); });
  }
};

class ScriptWorkerHooks final : public ForkingHooks {
 public:
  // `refused_worker_forks`: that many forks of workers (named "jw...") fail
  // before any succeeds.
  explicit ScriptWorkerHooks(std::string gate = {}, bool vassal_dies = false, uint32_t refused_worker_forks = 0)
      : gate_(std::move(gate)), vassal_dies_(vassal_dies), refused_worker_forks_(refused_worker_forks) {}
  infra::Result<pid_t> fork(std::string name, std::optional<db::Span> span) override {
    if (name.starts_with("jw") && refused_worker_forks_ > 0) {
      --refused_worker_forks_;
      return std::unexpected(infra::Error::other("fork refused by the test"));
    }
    auto pid = ForkingHooks::fork(name, std::move(span));
    if (pid && *pid == 0 && vassal_dies_ && name.starts_with("vassal")) ::_exit(0);
    return pid;
  }
  infra::Result<void> run_in_thread(std::string name, std::function<void()> body) override {
    std::thread([name, body = std::move(body), ends = thread_ends] {
      body();
      {
        std::lock_guard lock(ends->mu);
        ends->ended.push_back(name);
      }
      ends->cv.notify_all();
    }).detach();
    return {};
  }
  live::Result<void> init_worker(uint64_t) override {
    // A forked worker runs on its process's main thread, and its vassal is
    // its parent; a worker thread has no vassal process of its own.
    if (::gettid() == ::getpid()) vassal_pid_ = ::getppid();
    return {};
  }
  live::Result<void> close_worker() override { return {}; }
  live::Result<std::string> start_test(const jobs::WorkerTask&, db::Span span) override {
    span_ = std::move(span);
    return std::string();
  }
  live::Result<TestRunOutput> run_test(const jobs::WorkerTask& task, std::optional<std::string>) override {
    if (!gate_.empty() && task.name.find("gate") != std::string::npos) {
      for (int i = 0; i < 3000 && ::access(gate_.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gate_.empty() && task.name.find("opener") != std::string::npos) std::ofstream(gate_).put('1');
    if (!gate_.empty() && task.name.find("held") != std::string::npos) {
      const std::string release = gate_ + ".release";
      for (int i = 0; i < 3000 && ::access(release.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (task.name.find("slow") != std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(1));
    // Only the vassal that forked this worker (never the process it was
    // handed to when the vassal is gone).
    if (task.name.find("kills_vassal") != std::string::npos && vassal_pid_ > 0 && ::getppid() == vassal_pid_)
      ::kill(vassal_pid_, SIGKILL);
    if (task.name.find("crash") != std::string::npos || task.name.find("kills_vassal") != std::string::npos) ::_exit(1);
    TestRunOutput out;
    out.span = span_;
    const bool fails = task.name.find("fail") != std::string::npos;
    out.span.result = tracer::to_u8(fails ? tracer::SpanResult::FAILED : tracer::SpanResult::OK);
    out.span.elapsed = 1'000;
    out.payload.assign(task.name.begin(), task.name.end());
    return out;
  }
  live::Result<void> finish_batch() override { return {}; }

  std::shared_ptr<ThreadEnds> thread_ends = std::make_shared<ThreadEnds>();

 private:
  std::string gate_;
  bool vassal_dies_;
  uint32_t refused_worker_forks_;
  pid_t vassal_pid_ = 0;
  db::Span span_;
};

// The package's handler of finished tests: it records each payload (and
// those of attempts the master retries), fails
// for a test whose name contains "brokenhook", and asks the run to stop after
// one whose name contains "stops".
class ScriptMasterHooks final : public MasterHooks {
 public:
  live::Result<void> handle_finished(std::span<const uint8_t> payload, bool retrying) override {
    finished.emplace_back(payload.begin(), payload.end());
    if (retrying) retried.push_back(finished.back());
    if (finished.back().find("stops") != std::string::npos) stop = true;
    if (finished.back().find("brokenhook") != std::string::npos)
      return std::unexpected(live::Error::other("report hook failed"));
    return {};
  }
  bool stop_requested() const override { return stop; }
  std::vector<std::string> finished;
  std::vector<std::string> retried;
  bool stop = false;
};

// What the package's `start_master` does on the master.
enum class MasterStart {
  Normal,
  // The master's process is killed (fork mode: after it forked its vassal,
  // before it answered it).
  Dies,
  // The master does not answer its forked vassal: it waits for the vassal
  // to end, writes "own_vassal_status=<exit code>" to the outcome and fails.
  WaitsForItsVassal,
};

class ScriptSessionHooks final : public SessionHooks {
 public:
  explicit ScriptSessionHooks(std::string gate = {}, MasterStart start = MasterStart::Normal, int out_fd = -1,
                              bool preload_fails = false)
      : gate_(std::move(gate)), start_(start), out_fd_(out_fd), preload_fails_(preload_fails) {}
  live::Result<void> preload() override {
    if (preload_fails_) return std::unexpected(live::Error::other("preload failed"));
    return {};
  }
  live::Result<std::shared_ptr<MasterHooks>> start_master() override {
    if (start_ == MasterStart::Dies) ::kill(::getpid(), SIGKILL);
    if (start_ == MasterStart::WaitsForItsVassal) {
      int status = 0;
      pid_t pid = -1;
      while ((pid = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
      }
      const std::string line =
          "own_vassal_status=" + std::to_string(pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
      (void)!::write(out_fd_, line.data(), line.size());
      return std::unexpected(live::Error::other("the master did not answer its vassal"));
    }
    return master;
  }
  live::Result<std::shared_ptr<WorkerHooks>> start_vassal() override {
    return std::make_shared<ScriptWorkerHooks>(gate_);
  }
  std::shared_ptr<ScriptMasterHooks> master = std::make_shared<ScriptMasterHooks>();

 private:
  std::string gate_;
  MasterStart start_;
  int out_fd_;
  bool preload_fails_;
};

// One node of a scripted run.
struct ScriptedNode {
  std::vector<std::string> tests;  // test functions of test_a.py, collected on every node
  Coverage coverage = Coverage::None;
  std::string kv_addr;  // the stand-in KV service
  // The role with a result store (its KV address is set to `kv_addr`); none:
  // no result store.
  std::optional<env::RoleConfig> store_role;
  // The package's preload fails.
  bool preload_fails = false;
  // Baselines named on the command line.
  std::vector<std::string> baselines;
  std::string session_id = "session";
  uint64_t node_index = 0;
  uint64_t total_nodes = 1;
  uint64_t workers_per_node = 2;
  core::CompressType compress_type = core::CompressType::Zstd;
  std::string gate;  // the file "gate" tests wait for
  // The vassal the master forks ends before it connects.
  bool vassal_dies = false;
  // The node's own vassal is a thread of the master's process.
  bool threaded = false;
  // The vassal's workers are threads of its process.
  bool threaded_workers = false;
  std::chrono::milliseconds vassal_connect_timeout{10000};
  // Other threads alive at the own vassal's fork are tolerated.
  bool tolerate_threads = false;
  // Restarts of a worker that dies soon after its start (1: none).
  uint32_t max_quick_failures = 10;
  // That many forks of workers fail before any succeeds.
  uint32_t refused_worker_forks = 0;
  // How long a vassal waits for the master's hello reply.
  std::chrono::milliseconds hello_timeout = DEFAULT_HELLO_TIMEOUT;
  MasterStart master_start = MasterStart::Normal;
  // Threaded mode: the master answers no hello until its "vassal" thread has
  // ended (it reports "vassal_thread=ended" or "=running" after a minute),
  // then waits for its vassal.
  bool master_silent = false;
  // The node's collection fails with these errors (none: it succeeds).
  std::vector<std::string> collect_errors;
  // With collect_errors: the collection went on after them, and the
  // collected tests are sent along with the errors.
  bool collect_goes_on = false;
  // Called in the node's process once the builder returned a master.
  std::function<void(MasterSession&)> on_master;
  // Called in the node's process after the run; returns notes for the outcome.
  std::function<std::vector<std::string>(MasterSession&)> after_run;
};

// What a node's process reports.
struct NodeOutcome {
  std::string role;                   // "master", "vassal", "finished" (ended by the builder), or empty
  std::string error;                  // the first failed step, "<step>: <error>"
  int exit_status = -1;               // the master's get_exit_status
  int process_status = -1;            // the node process's exit code; -1 when signalled
  size_t test_count = 0;              // what wait_for_vassal reported
  std::string collect_report;         // the collect report wait_for_vassal returned, as text
  std::string job_error;              // the job status's error text
  std::string report_error;           // the job report's error text, after the run
  uint64_t passed = 0;                // the job report's passed tests
  uint64_t missing = 0;               // the job report's tests without a result
  std::vector<std::string> finished;  // payloads the master hooks received, in order
  std::vector<std::string> retried;   // those of them received as retried attempts
  bool baseline_saved = false;
  bool baseline_in_kv = false;
  bool coverage_incomplete = false;
  bool vassal_greeted = false;  // the own vassal's hello was answered by the end of finish_load
  std::string job_id;
  std::vector<std::string> notes;  // what `after_run` returned
  double master_cpu_s = 0;         // CPU time of the master's process, from build to the end of the run
  double run_wall_s = 0;           // wall time of the master's `run`
};

namespace detail {

inline void put(int fd, const std::string& key, const std::string& value) {
  std::string line = key + "=" + value + "\n";
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Runs the node over `project` in this process and writes its outcome to `fd`.
inline void run_node(const ScriptedNode& node, const ScratchProject& project, int fd) {
  // Nodes of one run reach the master on the loopback.
  if (node.total_nodes > 1) ::setenv("QUON_MASTER_HOST", "127.0.0.1", 1);
  auto py_ctx = project.context();
  if (!py_ctx) return put(fd, "error", "project: " + py_ctx.error().to_string());
  BuilderContext ctx(std::move(*py_ctx));
  ctx.configure_tracer = false;
  live::SessionConfig& cfg = ctx.py.session.config;
  cfg.role_config = kv::testing::role_for(node.kv_addr, true);
  if (node.store_role) {
    cfg.role_config = *node.store_role;
    cfg.role_config.env.kv_addr = node.kv_addr;
    cfg.role_config.env.insecure = true;
  }
  cfg.baselines = node.baselines;
  cfg.role_config.env.master_default_port = 0;
  cfg.parallel_config = jobs::ParallelConfig{node.session_id, jobs::ParallelConfig::default_config().num_cores,
                                             node.node_index, node.total_nodes, node.workers_per_node};
  cfg.compress_type = node.compress_type;
  cfg.threaded = node.threaded;
  const Coverage coverage = node.coverage;
  const core::CompressType codec = node.compress_type;
  const bool threaded_workers = node.threaded_workers;
  ctx.make_vassal_node = [coverage, codec, threaded_workers](py::PySessionRef) {
    return std::make_shared<ScriptNode>(coverage, codec, threaded_workers);
  };
  ctx.vassal_options.kill_timeout = std::chrono::seconds(1);
  ctx.vassal_options.max_quick_failures = node.max_quick_failures;
  ctx.vassal_options.hello_timeout = node.hello_timeout;
  ctx.vassal_connect_timeout = node.vassal_connect_timeout;
  ctx.tolerate_threads_after_fork = node.tolerate_threads;
  ctx.exit_process = [fd](int status) {
    put(fd, "role", "finished");
    ::_exit(status);
  };
  auto hooks = std::make_shared<ScriptSessionHooks>(node.gate, node.master_start, fd, node.preload_fails);
  CollectedTestsMsg tests;
  for (const auto& t : node.tests) tests.tests.push_back({"test_a.py::" + t, {}, jobs::QueueId::Regular});
  CollectedTestsResult collected = tests;
  if (!node.collect_errors.empty() && node.collect_goes_on) {
    tests.errors = node.collect_errors;
    tests.collect_reports = {'r', 'e', 'p'};
    collected = tests;
  } else if (!node.collect_errors.empty()) {
    collected = CollectErrors{node.collect_errors, {'r', 'e', 'p'}, {}};
  }

  auto forker = std::make_shared<ScriptWorkerHooks>(node.gate, node.vassal_dies, node.refused_worker_forks);
  auto built = SessionBuilder::build(std::move(ctx), forker, hooks);
  if (!built) return put(fd, "error", "build: " + built.error().to_string());
  // A vassal (this node's own, forked by the master, or a node that lost the
  // announce) collects and runs its workers; its run ends the process.
  auto run_vassal = [&](TestSession& v) {
    if (auto r = v.load(false); !r) ::_exit(3);
    if (auto r = v.finish_collect(collected); !r) ::_exit(3);
    v.run();
    ::_exit(v.get_exit_status());
  };
  if (built->session->type_id() == typeid(Vassal)) {
    put(fd, "role", "vassal");
    run_vassal(*built->session);
  }
  auto* master = dynamic_cast<MasterSession*>(built->session.get());
  put(fd, "role", "master");
  put(fd, "job_id", master->test_scheduler().scheduler().status().id.to_string());
  if (node.on_master) node.on_master(*master);
  if (auto r = master->load(false); !r) {
    put(fd, "job_result", std::to_string(master->test_scheduler().scheduler().status().result));
    return put(fd, "error", "load: " + r.error().to_string());
  }
  auto next = TestSession::finish_load(std::move(built->session));
  if (!next) return put(fd, "error", "finish_load: " + next.error().to_string());
  if ((*next)->type_id() == typeid(Vassal)) {
    // The forked child: the node's own vassal, which must not report.
    ::alarm(120);
    CollectedTestsResult own = collected;
    if (auto r = (*next)->finish_collect(std::move(own)); !r) ::_exit(3);
    (*next)->run();
    ::_exit((*next)->get_exit_status());
  }
  auto& m = static_cast<MasterSession&>(**next);
  put(fd, "vassal_greeted", m.vassal_table().contains(node.node_index) ? "1" : "0");
  if (node.master_silent) {
    put(fd, "vassal_thread", forker->thread_ends->wait_for("vassal", std::chrono::seconds(60)) ? "ended" : "running");
    auto waited = m.wait_for_vassal();
    return put(fd, "error", waited ? "the vassal's collection came" : "wait_for_vassal: " + waited.error().to_string());
  }
  // Threaded mode: this process collects, and the master hands it on.
  if (node.threaded) {
    if (m.get_load_plan() != m.test_scheduler().selector().load_plan) return put(fd, "error", "load plan differs");
    if (auto r = m.finish_collect(collected); !r) return put(fd, "error", "finish_collect: " + r.error().to_string());
  }
  auto waited = m.wait_for_vassal();
  put(fd, "job_error", m.test_scheduler().scheduler().status().error);
  if (!waited) return put(fd, "error", "wait_for_vassal: " + waited.error().to_string());
  put(fd, "test_count", std::to_string(waited->test_count));
  if (waited->collect_report)
    put(fd, "collect_report", std::string(waited->collect_report->begin(), waited->collect_report->end()));
  const auto run_start = std::chrono::steady_clock::now();
  m.run();
  put(fd, "run_wall_s",
      std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count()));
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  put(fd, "master_cpu_s",
      std::to_string(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6));
  const auto exit_start = std::chrono::steady_clock::now();
  put(fd, "exit_status", std::to_string(m.get_exit_status()));
  const jobs::JobReport& report = m.test_scheduler().scheduler().report();
  put(fd, "passed", std::to_string(report.new_.passed.num + report.selected.passed.num + report.redundant.passed.num));
  put(fd, "missing", std::to_string(report.missing_count()));
  put(fd, "report_error", report.error);
  put(fd, "note_exit_s",
      std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - exit_start).count()));
  if (m.local_vassal_pid()) put(fd, "error", "the local vassal was not reaped");
  if (node.after_run)
    for (const auto& n : node.after_run(m)) put(fd, "note", n);
  m.close();
  for (const auto& f : hooks->master->finished) put(fd, "finished", f);
  for (const auto& f : hooks->master->retried) put(fd, "retried", f);
  put(fd, "baseline_saved", m.baseline_saved() ? "1" : "0");
  put(fd, "coverage_incomplete", m.coverage_incomplete() ? "1" : "0");
  if (auto kv = kv::connect(kv::testing::role_for(node.kv_addr, true))) {
    auto g =
        core::PGraph::load_by_job_id(infra::StableAlloc::create(), **kv, m.test_scheduler().scheduler().status().id);
    put(fd, "baseline_in_kv", g ? "1" : "0");
  }
}

}  // namespace detail

// A node running in a child process. Its project belongs to this process:
// the node's processes end through _exit, and the project goes with the value.
class NodeProcess {
 public:
  explicit NodeProcess(const ScriptedNode& node) : project_(std::make_unique<ScratchProject>(node.tests)) {
    int p[2];
    if (::pipe(p) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      ::alarm(120);
      detail::run_node(node, *project_, p[1]);
      ::_exit(0);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  // Kills the node's process (not what it forked).
  void kill() { ::kill(pid_, SIGKILL); }

  // Reads lines until `key=` shows up; false at the end of the output.
  bool wait_for(const std::string& key) {
    for (;;) {
      if (text_.find(key + "=") != std::string::npos) return true;
      if (!read_some()) return false;
    }
  }

  // Reads the whole outcome (the node's process and its vassal have ended).
  NodeOutcome wait() {
    while (read_some()) {
    }
    NodeOutcome out;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    out.process_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t pos = 0;
    while (pos < text_.size()) {
      const size_t eol = text_.find('\n', pos);
      const std::string line = text_.substr(pos, eol - pos);
      pos = eol == std::string::npos ? text_.size() : eol + 1;
      const size_t eq = line.find('=');
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "role") out.role = value;
      if (key == "error" && out.error.empty()) out.error = value;
      if (key == "exit_status") out.exit_status = std::stoi(value);
      if (key == "test_count") out.test_count = std::stoul(value);
      if (key == "finished") out.finished.push_back(value);
      if (key == "retried") out.retried.push_back(value);
      if (key == "baseline_saved") out.baseline_saved = value == "1";
      if (key == "baseline_in_kv") out.baseline_in_kv = value == "1";
      if (key == "coverage_incomplete") out.coverage_incomplete = value == "1";
      if (key == "vassal_greeted") out.vassal_greeted = value == "1";
      if (key == "job_id") out.job_id = value;
      if (key == "job_error") out.job_error = value;
      if (key == "report_error") out.report_error = value;
      if (key == "passed") out.passed = std::stoull(value);
      if (key == "missing") out.missing = std::stoull(value);
      if (key == "collect_report") out.collect_report = value;
      if (key == "note") out.notes.push_back(value);
      if (key == "vassal_thread" || key == "own_vassal_status") out.notes.push_back(key + "=" + value);
      if (key == "master_cpu_s") out.master_cpu_s = std::stod(value);
      if (key == "run_wall_s") out.run_wall_s = std::stod(value);
    }
    return out;
  }

 private:
  bool read_some() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  std::unique_ptr<ScratchProject> project_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
  std::string text_;
};

// What a scenario left behind.
struct Reaped {
  std::vector<std::string> notes;  // what the scenario returned
  bool all_ended = false;          // every process it left ended within the limit
  std::vector<int> statuses;       // exit codes of those processes (-1: killed by a signal)
};

// Runs `scenario` in a child process that is a subreaper, so that every
// process the scenario leaves behind (a vassal or workers of a killed
// master) comes back to it; then waits, at most `limit`, until all of them
// have ended.
inline Reaped run_and_reap(const std::function<std::vector<std::string>()>& scenario, std::chrono::seconds limit) {
  Reaped out;
  int p[2];
  if (::pipe(p) != 0) return out;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    ::alarm(120);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const auto& n : scenario()) detail::put(p[1], "note", n);
    // A process still running at the limit ends this one: no "ended" line.
    ::alarm(static_cast<unsigned>(limit.count()));
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, 0)) > 0 || errno == EINTR) {
      if (pid > 0) detail::put(p[1], "status", std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    detail::put(p[1], "ended", "1");
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  for (size_t pos = 0; pos < text.size();) {
    const size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "note") out.notes.push_back(value);
    if (key == "status") out.statuses.push_back(std::stoi(value));
    if (key == "ended") out.all_ended = true;
  }
  return out;
}

}  // namespace quon::run::testing
