// Vassal: the session of one node that lets pytest collect there, runs the
// node's share of the workers, watches them, restarts the ones that die and
// ends them when the master closes the run.
//
//   auto [conn, init] = *Vassal::connect(factory, hub::ClientKey::vassal(node));
//   Vassal v(node_env, factory, std::move(conn), forker, session_hooks, init, own_node, crash);
//   v.load(preload_all); v.finish_collect(collected); v.run();
//
// Workers are forked processes (the default) or interpreter threads, as the
// node's threaded-workers option says at each spawn. A forked worker leads a
// process group of its own, so that the vassal can end it together with every
// process its tests start; the vassal process is a child subreaper, so that
// what tests leave behind is reparented to it and reaped by its loop. A
// group is signalled only while its leader has not been reaped (the leader,
// even as a zombie, keeps the group number from being reused): on a worker's
// death the group is killed before the worker is reaped, and never after.
// A vassal on a thread of the master (threaded mode, `in_master_thread`) is
// none of this: it reaps only its own workers and returns from `run`, and
// the master's process goes on to its end of run and exit status.
//
// The master's own vassal, once it has sent a collection without tests (or
// its collection errors), starts its workers on the master's `StartWorkers`
// only: a run with nothing to run forks none, and the close request ends the
// vassal at once. With tests collected it starts them at once, while the
// master takes in the collection.
//
// A worker talks back over a Unix socket pair: "no more work" / "init
// failed" (`Finished`, never restarted) and the crash frame (crash_notify).
// A frame written just before the worker exited is applied before the death.
// A worker that dies without finishing is restarted: after 0.1 s when it ran
// for 10 s or more, else after 1, 2, 4, 8, 16 s for its 1st, 2nd, ... quick
// failure in a row, and never after the tenth. When every worker of the node
// has failed quickly `start_failure_rounds` times in a row, the workers die
// at their start (a conftest or plugin that ends the process, say): waiting
// for ten rounds would only delay the end of a run that cannot go on. The
// vassal then gives them all up and tells the master why
// (`Vassal2SchedMsg::workers_died`, with how the last worker ended), which
// ends the run as failed to run.
//
// In threaded mode a link is dead once its socket hangs up (the worker thread
// ended); a thread that outlives its kill deadline cannot be killed: it is
// logged as lost once and given up, so that the loop still ends.
//
// The loop sleeps in `poll` until something happens: a frame or a hang-up
// on a worker's socket, a message from the master, a worker process's exit
// (each forked worker's pidfd is in the poll set, also once it was asked to
// stop), or the next restart or kill deadline; at most 1 s.
//
// Single-threaded: every operation runs on the vassal's thread.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "hub/traits.hpp"
#include "live/error.hpp"
#include "run/messages.hpp"
#include "run/session_api.hpp"
#include "run/vassal_messages.hpp"
#include "run/worker.hpp"
#include "run/worker_session.hpp"
#include "scheduler/reports.hpp"
#include "tracer/crash_handler.hpp"

namespace quon::run {

inline constexpr std::string_view VASSAL_LOG_TARGET = "quon_engine::vassal";

using VassalClock = std::chrono::steady_clock;

// How long a vassal waits for the master's hello reply. A master answers
// its vassals once it has selected the tests (a vassal of another node) or
// while it waits for its own vassal's collection (the threaded vassal), so
// the limit leaves room for a long load.
inline constexpr std::chrono::milliseconds DEFAULT_HELLO_TIMEOUT = std::chrono::minutes(10);

// What the vassal needs of its node's session; the production form wraps the
// Python session and takes its lock around each call.
class VassalNode {
 public:
  virtual ~VassalNode() = default;
  // The node's threaded-workers option, read at every use (default off).
  virtual bool threaded_workers() = 0;
  // The session side of one new worker.
  virtual std::shared_ptr<WorkerSession> worker_session() = 0;
  virtual live::Result<void> detect_external_packages() = 0;
  // The session's whole program graph, serialized and zstd-compressed.
  virtual infra::Result<Bytes> compressed_graph() = 0;
  // Prints the end-of-session report on this node.
  virtual void log_report(const scheduler::SessionReport& report) = 0;
  // Closes the live session with result 1 at the end of a vassal process.
  virtual void close_session() = 0;
  virtual void stop_tracer_threads() = 0;
  // Before a worker's fork: as `stop_tracer_threads`, with the telemetry
  // held left for the restart right after the fork.
  virtual void stop_tracer_threads_for_fork() { stop_tracer_threads(); }
  virtual void start_tracer_threads() = 0;
  // Intervals of the workers this node starts.
  virtual WorkerIntervals worker_intervals() { return {}; }
  // Logs the machine's facts when the vassal is made.
  virtual void log_system_info() {}
};

struct VassalOptions {
  VassalClock::duration kill_timeout = std::chrono::seconds(3);
  VassalClock::duration restart_delay = std::chrono::milliseconds(100);
  VassalClock::duration quick_failure_window = std::chrono::seconds(10);
  uint32_t max_quick_failures = 10;
  // Quick failures in a row of every worker of the node that give them all up.
  uint32_t start_failure_rounds = 3;
  // The longest sleep in `poll` when nothing is due earlier.
  VassalClock::duration max_poll_wait = std::chrono::seconds(1);
  std::function<VassalClock::time_point()> now = [] { return VassalClock::now(); };
  // Ends the vassal process at the end of the run (tests run the vassal in a
  // child of their own, so the default is the real exit).
  std::function<void(int)> exit_process;
  // The longest wait for the master's hello reply; the node gives up after it.
  std::chrono::milliseconds hello_timeout = DEFAULT_HELLO_TIMEOUT;
  // The vassal runs on a thread of the master's process: it reaps only its
  // own workers, makes the process no subreaper and never ends the process.
  bool in_master_thread = false;
};

// One worker number's record; never removed.
struct VassalWorkerLink {
  WorkerFrameReader reader;
  VassalClock::time_point spawned_at{};
  std::optional<VassalClock::time_point> kill_deadline;
  std::optional<VassalClock::time_point> restart_at;
  int socket = -1;          // the vassal's end, non-blocking
  int pidfd = -1;           // readable once the worker process exits; -1 for a thread or without pidfd support
  pid_t pid = 0;            // the worker's process (and group) id; the worker number for a thread
  uint32_t generation = 2;  // of the next restart
  uint32_t quick_failures = 0;
  bool no_restart = false;
  bool dead = false;
  bool threaded = false;  // the current worker is a thread
  bool lost = false;      // a thread past its kill deadline, given up
  // How the last worker process ended: "exited with status 3", "killed by
  // signal SIGSEGV".
  std::string exit_reason;
};

// The delay before restarting a worker after its `q`th quick failure in a
// row: 500 ms shifted left by min(q, 5).
std::chrono::milliseconds quick_failure_backoff(uint32_t q);

// A descriptor that turns readable when child process `pid` exits, or -1
// where the kernel has no pidfds (the caller then polls with a timeout).
int open_pidfd(pid_t pid);

class Vassal final : public TestSession {
 public:
  // Connects with the vassal's key and reads the master's `VassalInit`,
  // waiting at most `timeout` for it ("no data in vassal hello reply within
  // {} seconds").
  // `parent`: the master's process id, for a vassal forked from it. Such a
  // vassal holds the master's listening socket, so its connection is
  // accepted by the kernel even after the master died; the wait for the
  // reply then ends once the vassal's parent is no longer the master.
  static live::Result<std::pair<std::unique_ptr<hub::ClientConn>, VassalInit>> connect(
      hub::ClientConnFactory& factory, const hub::ClientKey& key,
      std::chrono::milliseconds timeout = DEFAULT_HELLO_TIMEOUT, std::optional<pid_t> parent = std::nullopt);

  Vassal(std::shared_ptr<VassalNode> node, std::shared_ptr<hub::ClientConnFactory> factory,
         std::unique_ptr<hub::ClientConn> master_conn, std::shared_ptr<IForker> forker,
         std::shared_ptr<SessionHooks> session_hooks, VassalInit init, bool own_node,
         tracer::CrashHandler crash_handler, VassalOptions options = {});
  ~Vassal() override;

  const std::type_info& type_id() const override { return typeid(Vassal); }
  EngineResult<void> load(bool preload_all) override;
  EngineResult<void> finish_collect(CollectedTestsResult collected) override;
  live::LoadPlan get_load_plan() override { return init_.load_plan; }
  // Spawns the workers and runs the loop until no worker is left. A vassal
  // process then ends (status 0); a threaded vassal returns.
  void run() override;
  void close() override;
  int32_t get_exit_status() override;

  // Starts (or restarts) worker `n`; in a forked child it never returns.
  void spawn(uint64_t n);
  // Decides whether and when the dead worker `n` starts again.
  void handle_dead_worker(uint64_t n, const std::string& reason);
  void log_status() const;

  // State, for tests.
  std::map<uint64_t, VassalWorkerLink>& links() { return links_; }
  // Set by the master's close request or a lost master connection.
  bool closing() const { return closing_; }
  // Sets the worker hooks without `load` (a vassal whose hooks come from elsewhere).
  void set_worker_hooks(std::shared_ptr<WorkerHooks> hooks) { worker_hooks_ = std::move(hooks); }

 protected:
  EngineResult<std::unique_ptr<TestSession>> finish_load_owned(std::unique_ptr<TestSession> self) override {
    return self;
  }

 private:
  VassalClock::time_point now() const { return opts_.now(); }
  void ask_to_stop(VassalWorkerLink& l);
  // Starts every worker of the node's range.
  void spawn_all();
  // The node's system information, logged once per vassal when it is no
  // longer in the way: after the collection went out, or after the workers
  // were started (reading the machine's facts takes milliseconds of system
  // calls that the collection and the first tests need not wait for).
  void log_system_info_once();
  // The close request or a lost master: every worker stops, none restarts.
  void stop_all();
  // Reads and applies at most one frame of `n`'s link; false at end of stream.
  bool read_frame(uint64_t n, VassalWorkerLink& l);
  // Reaps forked children: a worker's group is killed before the worker is
  // reaped; other children (reparented test processes) are reaped silently.
  // A vassal on a thread of the master, or one whose workers are threads,
  // reaps only its forked workers: the process's other children are not its.
  void reap_children(bool only_workers);
  void worker_died(uint64_t n, VassalWorkerLink& l, const std::string& reason);
  // Every worker of the node failed quickly `start_failure_rounds` times in a
  // row: gives them all up and tells the master, once; `n` died last.
  bool give_up_workers_dying_at_start(uint64_t n);
  // False when the master connection was lost or broke (the loop ends for a read error).
  bool read_master();
  // Signals the worker's process group; only while the worker is not reaped.
  void kill_group(const VassalWorkerLink& l, int sig) const;
  size_t active_links() const;
  // Until the nearest restart or kill deadline still ahead, at most `max_poll_wait`.
  int poll_timeout_ms() const;
  void end_process(int status);

  [[noreturn]] void run_forked_worker(uint64_t n, uint32_t generation, int worker_fd, int vassal_fd);
  void run_worker_thread(uint64_t n, int worker_fd);

  std::shared_ptr<VassalNode> node_;
  std::shared_ptr<hub::ClientConnFactory> factory_;
  std::unique_ptr<hub::ClientConn> master_conn_;
  std::shared_ptr<IForker> forker_;
  std::shared_ptr<SessionHooks> session_hooks_;
  std::shared_ptr<WorkerHooks> worker_hooks_;
  VassalInit init_;
  bool own_node_;
  tracer::CrashHandler crash_;
  VassalOptions opts_;
  std::map<uint64_t, VassalWorkerLink> links_;
  std::unordered_map<pid_t, uint64_t> pids_;
  bool master_closed_ = false;
  bool closing_ = false;
  bool terminated_ = false;  // a termination signal was forwarded to the workers
  bool run_done_ = false;
  bool system_info_logged_ = false;
  // A collection without tests went to the master, whose `StartWorkers`
  // has not come yet.
  bool awaiting_start_ = false;
  // The workers kept dying at their start and were all given up.
  bool workers_given_up_ = false;
};

}  // namespace quon::run
