// MasterSession: the engine session of the node that won the master role.
// It loads the baselines and selects, starts its node's own vassal (a forked
// child, or a thread named "vassal" in threaded mode), waits for that
// vassal's collection, runs the event loop over the job scheduler's hub
// (hello replies, coverage merges, finished tests to the package, pending
// work), then closes the vassals, drains, saves the baseline of a complete
// run and prints the reports.
//
//   auto m = MasterSession::create(std::move(ctx), job_row, std::move(hub));
//   m->load(preload_all);
//   session = TestSession::finish_load(std::move(m));   // returns twice in fork mode
//   master.wait_for_vassal();                           // the parent only (type_id)
//   session->run(); session->get_exit_status(); session->close();
//
// Construction inserts the job's row in the result store on a thread of its
// own; `load` waits for it once the test scope is analysed, before the
// baselines (and logs the start banner then, which names the job by the
// serial the store gave it), so the insert's round trips overlap the rest of
// the start-up and the analysis. Its failure is `load`'s error.
//
// A baseline is saved only for a complete run: every test of the new,
// selected and redundant groups has a result, the collection succeeded,
// sensors are on, nothing is staged or unfinished, and every client's
// coverage reached the master (a worker whose coverage failed to merge makes
// the run's coverage incomplete; the session report then says so).
//
// Hub clients are authenticated by the hub (the session secret); here a
// vassal number outside the run's nodes and a worker number outside the
// registered slots are refused by the job scheduler before any reply.
//
// Everything runs on the Python main thread; the Python session lock is
// taken around each merge into the program graph and each call that reads
// the session, and released between events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "api/error.hpp"
#include "db/job_status.hpp"
#include "hub/traits.hpp"
#include "live/coverage_syncer.hpp"
#include "live/error.hpp"
#include "live/pgraph_diff.hpp"
#include "py/py_session.hpp"
#include "run/scheduler_hooks.hpp"
#include "run/session_api.hpp"
#include "run/test_scheduler.hpp"
#include "run/vassal.hpp"
#include "scheduler/parallel_config.hpp"
#include "tracer/crash_handler.hpp"

namespace quon::run {

inline constexpr std::string_view MASTER_LOG_TARGET = "quon_engine::master";
// The start of `finish_load`'s error when other threads would be forked.
inline constexpr std::string_view THREADS_AT_FORK_ERROR =
    "Other threads are running in the master when it forks its vassal";

// The process's one Python session and the re-entrant lock around it; the
// engine session that made it keeps it (shared with the handles it gives out).
class PySessionOwner {
 public:
  explicit PySessionOwner(std::unique_ptr<py::PySession> session);
  ~PySessionOwner();
  py::PySessionRef ref() { return py::PySessionRef(&mutex_); }

 private:
  std::unique_ptr<py::PySession> session_;
  py::PySessionRef::Mutex mutex_;
};

// What the builder hands to the session constructors.
struct MasterContext {
  py::PySessionContext py;
  std::shared_ptr<hub::ClientConnFactory> factory;
  std::shared_ptr<IForker> forker;
  std::shared_ptr<SessionHooks> hooks;
  // Makes the node's vassal view of the session (tests pass fakes).
  std::function<std::shared_ptr<VassalNode>(py::PySessionRef)> make_vassal_node;
  // Options of the vassals this master starts (tests shorten the timeouts).
  VassalOptions vassal_options;
  // How long the own vassal has to connect.
  std::chrono::milliseconds vassal_connect_timeout{10000};
  // Other threads alive in the master when it forks its vassal are logged
  // at debug level; otherwise `finish_load` fails with an error that starts
  // with THREADS_AT_FORK_ERROR and names them, before anything is forked.
  bool tolerate_threads_after_fork = false;
  // Sends each local worker its CPU list at the start of the run and when it
  // connects.
  bool send_cpu_lists = false;
};

// This node's vassal over `owner`'s Python session; the vassal keeps `owner`
// alive. `make_node` makes its view of the session (none: `PyVassalNode`).
std::unique_ptr<Vassal> make_node_vassal(std::shared_ptr<PySessionOwner> owner,
                                         const std::function<std::shared_ptr<VassalNode>(py::PySessionRef)>& make_node,
                                         std::shared_ptr<hub::ClientConnFactory> factory,
                                         std::unique_ptr<hub::ClientConn> conn, std::shared_ptr<IForker> forker,
                                         std::shared_ptr<SessionHooks> hooks, VassalInit init, bool own_node,
                                         tracer::CrashHandler crash, VassalOptions options);

// One line on a branch's baseline for the test-run report.
std::string pretty_baseline(std::string_view branch, const std::optional<live::BaselineStats>& baseline,
                            std::chrono::system_clock::time_point now);

// The hand-off of pytest's collection to the "vassal" thread in threaded
// mode: the binding drives the master session, whose `finish_collect` passes
// the collection on; the thread waits for it after its load.
struct ThreadedCollect {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CollectedTestsResult> collected;
};

// SucceededWithErrors: tests were collected and run although some modules
// failed to collect; the run saves no baseline, as after Failed.
enum class CollectOutcome : uint8_t { None, Succeeded, SucceededWithErrors, Failed };

// What the own vassal's collection gave: the number of registered tests and,
// when the collection failed or went on after errors, the package's collect
// reports; the package's records of what it reported besides errors
// (skipped modules, warnings), when there was any.
struct VassalCollection {
  size_t test_count = 0;
  std::optional<Bytes> collect_report;
  std::optional<Bytes> collect_notes;
};

class MasterSession final : public TestSession {
 public:
  // Records the job (result store), settles the run options, logs the start
  // banner, creates the Python session and the test scheduler over `hub`.
  static EngineResult<std::unique_ptr<MasterSession>> create(MasterContext ctx, db::JobStatus job,
                                                             std::unique_ptr<hub::Hub> hub);
  ~MasterSession() override;

  const std::type_info& type_id() const override { return typeid(MasterSession); }
  EngineResult<void> load(bool preload_all) override;
  // Threaded mode only (the collection then happens in this process): the
  // collection goes to the "vassal" thread. Fork mode: a programming error.
  EngineResult<void> finish_collect(CollectedTestsResult collected) override;
  // Threaded mode only: the module load plan the own vassal received.
  live::LoadPlan get_load_plan() override;
  void run() override;
  void close() override;
  int32_t get_exit_status() override;

  // Waits for the own vassal's collection (call it without the interpreter
  // lock). Fails when the vassal does not connect in time ("Own vassal did
  // not connect within 10 seconds") or disconnects before its collection.
  EngineResult<VassalCollection> wait_for_vassal();
  // One step of the event loop; true when the poll returned an event.
  EngineResult<bool> process_events(bool closing);
  // Rewrites the session's announce with its finished mark. Only a run over
  // several nodes has an announce (a single node never touches the KV store).
  infra::Result<void> announce_finished();
  // The session as the builder opened (and, over several nodes, announced) it.
  const std::optional<jobs::ParallelSession>& parallel_session() const { return parallel_; }

  py::PySessionRef session_ref() { return owner_->ref(); }
  std::shared_ptr<PySessionOwner> session_owner() const { return owner_; }
  TestScheduler& test_scheduler() { return *tsched_; }
  CollectOutcome collect_outcome() const { return collect_outcome_; }
  bool coverage_incomplete() const { return coverage_incomplete_; }
  // Whether the run saved its program graph as the job's baseline.
  bool baseline_saved() const { return baseline_saved_; }
  // The job whose saved graph serves as this job's baseline instead of a graph
  // of its own (the run ran nothing on that job's sources), once the run ended.
  std::optional<jobs::Uuid> baseline_graph() { return sched().report().baseline_graph; }
  // The tests the selection skipped as redundant (marked SKIPPED_REDUNDANT
  // by `run`); tests a failed run did not finish are not among them.
  uint64_t redundant_skipped() const { return redundant_skipped_; }
  std::optional<pid_t> local_vassal_pid() const { return local_vassal_; }
  // Vassal number to connected flag, for every vassal that ever said hello.
  const std::unordered_map<uint64_t, bool>& vassal_table() const { return vassals_; }

 protected:
  EngineResult<std::unique_ptr<TestSession>> finish_load_owned(std::unique_ptr<TestSession> self) override;

 private:
  MasterSession() = default;

  const live::SessionConfig& config() const { return tsched_->config(); }
  // Waits for the job's row, which construction started inserting beside
  // the rest of the start-up, takes the serial the store gave it and logs
  // the start banner; the insert's error, if any. Once; then a no-op.
  EngineResult<void> await_job_insert();
  void log_start_banner();
  scheduler::Scheduler& sched() { return tsched_->scheduler(); }
  uint64_t vassal_number() const { return config().parallel_config.node_index; }
  std::vector<uint8_t> hello_reply(const hub::HelloMsg& hello, bool closing);
  // An event step whose poll waits at most `timeout`.
  EngineResult<bool> process_events_within(jobs::Duration timeout, bool closing);
  // In the parent right after the fork: answers the own vassal's hello (it
  // connects at once and loads nothing before its reply), so that it loads
  // its conftests and collects while this process goes on with its own
  // start-up. Waits briefly; a vassal not heard from by then is left to
  // `wait_for_vassal`, which also returns an error met here.
  void greet_own_vassal();
  EngineResult<void> handle_event(scheduler::SchedulerEvent& ev);
  EngineResult<void> handle_message(const hub::ClientKey& key, std::span<const uint8_t> payload);
  EngineResult<void> process_coverage_msg(const hub::ClientKey& key, const CoverageMsg& msg, const db::Span* span);
  void sync_delta(const hub::ClientKey& key, std::span<const uint8_t> delta);
  // A client whose coverage failed to merge: its syncer goes and, for a
  // worker, its connection; the run's coverage is then incomplete.
  void drop_syncer(const hub::ClientKey& key);
  // Makes the baselines' coverage copy that a collection ending the run put
  // off, whole, before a client's coverage merges.
  void settle_coverage_copy(live::LangSession& lang);
  void mark_redundant();
  // Tells the node's own vassal, which waits for it after its collection,
  // to start its workers; once per run, when there are tests to hand out.
  EngineResult<void> start_own_workers();
  scheduler::Result<void> send_cpu_list(uint64_t worker);
  // Before the vassal is forked (the tracer's threads stopped): an error
  // naming the other threads alive in the process, unless tolerated. A fork
  // copies none of them into the child, and whatever lock one of them holds
  // stays held there for good.
  EngineResult<void> check_single_threaded() const;
  void end_of_run(std::optional<live::Error> error);
  // At the end of a run that hands out no more work: each idle worker closes
  // its hooks (the fixtures its last tests kept for a later one are torn
  // down) while the master still reads it, so that what that teardown
  // raises is reported with the run's tests. Waits for every such worker's
  // answer or end.
  void close_idle_workers();
  // The end of a run without open tests: unloaded files, coverage totals,
  // the baseline when complete (never after a failed loop), the program
  // report.
  void complete_run(bool loop_failed);
  // The job whose graph this run would save again: the run ran no test, got
  // no coverage from a worker or an app process, and its baselines all came
  // from that one graph on the same sources.
  std::optional<jobs::Uuid> unchanged_graph();
  size_t connected_vassals() const;
  std::unique_ptr<Vassal> make_vassal(std::unique_ptr<hub::ClientConn> conn, VassalInit init) const;

  // The job row's insert with the serial it got; valid until awaited.
  std::future<api::Result<uint64_t>> job_insert_;
  std::unique_ptr<TestScheduler> tsched_;
  std::optional<Bytes> collect_report_;
  // The first collection's notes (every vassal collects the same tests).
  std::optional<Bytes> collect_notes_;
  std::optional<pid_t> local_vassal_;
  std::shared_ptr<hub::ClientConnFactory> factory_;
  std::shared_ptr<SessionHooks> hooks_;
  std::shared_ptr<PySessionOwner> owner_;
  std::unordered_map<uint64_t, bool> vassals_;
  std::shared_ptr<IForker> forker_;
  std::unordered_map<hub::ClientKey, std::unique_ptr<live::CoverageSyncer>> syncers_;
  std::shared_ptr<MasterHooks> master_hooks_;
  bool cpu_list_ = false;
  bool workers_started_ = false;
  // A collection staged tests: the status row is saved once a worker holds
  // work (or at the run's end).
  bool status_after_collect_ = false;
  CollectOutcome collect_outcome_ = CollectOutcome::None;
  void note_collect_outcome(CollectOutcome outcome);
  // The vassal's collection errors: logged, the job's error and load
  // errors, and the reports `wait_for_vassal` hands to the package.
  void record_collect_errors(std::vector<std::string> errors, Bytes reports);
  bool coverage_incomplete_ = false;
  // The collection ended the run at once and left the baselines' coverage to
  // the end (`complete_run`), which copies only the lines of a graph that is
  // not saved.
  bool coverage_copy_pending_ = false;
  // The workers `close_idle_workers` waits for.
  std::unordered_set<uint64_t> closing_workers_;
  // A worker or an app process sent coverage (the collection's does not
  // count): the run's graph holds more than its baselines'.
  bool client_coverage_ = false;
  // A vassal gave up its workers, which kept dying at their start: the run
  // ends at once, failed to run (pytest's internal-error status).
  std::optional<std::string> workers_died_;
  bool baseline_saved_ = false;
  uint64_t redundant_skipped_ = 0;
  tracer::CrashHandler crash_;
  std::function<std::shared_ptr<VassalNode>(py::PySessionRef)> make_vassal_node_;
  VassalOptions vassal_options_;
  std::chrono::milliseconds vassal_connect_timeout_{10000};
  bool tolerate_threads_after_fork_ = false;
  bool send_cpu_lists_ = false;
  std::optional<jobs::ParallelSession> parallel_;
  std::shared_ptr<ThreadedCollect> threaded_collect_;
  std::optional<live::Error> greet_error_;
  // Starts of the phases the run logs (phase_log.hpp).
  std::chrono::steady_clock::time_point collect_started_{};
  std::chrono::steady_clock::time_point end_started_{};
  bool collection_logged_ = false;
};

}  // namespace quon::run
