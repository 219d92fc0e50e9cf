// Scheduler: the master-side job scheduler. It hands tasks to workers in
// batches over three kinds of queue, moves queued work from busy workers to
// idle ones, collects start and finish reports, keeps the job's counters and
// turns hub traffic into events for the master session's loop.
//
//   auto s = Scheduler::create(config, parallel, std::move(hub), status_row, env, hooks);
//   for (n in 0 .. nodes * workers_per_node) s->add_worker(n, ClientType::Pytest);
//   s->stage_task(t); ...; for each worker: s->add_worker_tasks(n, s->take_staged_tasks() part);
//   s->finish_init();                       // every worker's first batch
//   loop: s->check_rebalance(planner); auto events = s->poll(timeout, hello_handler);
//   s->finish();
//
// Everything runs on the master's main thread; nothing is locked. Workers are
// numbered; worker n belongs to node n / workers_per_node, and a node's main
// worker is the one whose number is a multiple of workers_per_node.
//
// Messages from workers are outside input: a report for a task index the
// scheduler never assigned, or from a worker number without a link, is logged
// and ignored; a frame that does not decode ends the step with an error.
//
// What the scheduler needs of its neighbours comes through `SchedulerHooks`:
// the crash handler's termination flag, the job-status save to the result
// store, the status and progress output and the trace context's close. The
// hooks' defaults do nothing, so a scheduler without them never reports a
// signal and saves nothing. Each status save refreshes the row's time,
// counts and JSON report in memory (job_record.hpp) before the hook writes
// it; the status and progress lines are `StatusOutput` (status_output.hpp)
// and the session report is `create_session_report` (reports.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "db/job_status.hpp"
#include "db/span.hpp"
#include "env/env_config.hpp"
#include "hub/hello.hpp"
#include "hub/traits.hpp"
#include "jobs/config.hpp"
#include "jobs/job_report.hpp"
#include "jobs/task.hpp"
#include "scheduler/error.hpp"
#include "scheduler/parallel_config.hpp"
#include "scheduler/protocol.hpp"
#include "scheduler/work_plan.hpp"
#include "scheduler/worker_link.hpp"

namespace quon::scheduler {

class Scheduler;

// What `poll` reports, in the order the hub's events were handled.
struct SchedulerEvent {
  // A client's hello was answered.
  struct Connected {
    hub::HelloMsg hello;
    bool operator==(const Connected&) const = default;
  };
  // A client went away.
  struct Disconnected {
    hub::ClientKey key;
    std::string reason;
    bool operator==(const Disconnected&) const = default;
  };
  // A worker reported a task start.
  struct TaskStarted {
    ChildNum worker = 0;
    jobs::TaskId id;
    bool operator==(const TaskStarted&) const = default;
  };
  // A pending task finished for the first time, or a test inside a Group
  // task (its TaskId names the group as parent) reported for the first time.
  struct TaskFinished {
    ChildNum worker = 0;
    TaskFinishedMsg msg;
    bool operator==(const TaskFinished&) const = default;
  };
  // A vassal's or app's message, a worker's Ext, or a FinishedBatch payload.
  struct Message {
    hub::ClientKey key;
    std::vector<uint8_t> payload;
    bool operator==(const Message&) const = default;
  };

  std::variant<Connected, Disconnected, TaskStarted, TaskFinished, Message> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const SchedulerEvent&) const = default;
};

// Returns the hello reply for a client whose hello data decoded; the bytes
// are sent unchanged.
using HelloHandler = std::function<std::vector<uint8_t>(const hub::HelloMsg&)>;

// The scheduler's neighbours; every operation defaults to doing nothing.
class SchedulerHooks {
 public:
  virtual ~SchedulerHooks() = default;
  // Crash handler: whether a termination signal arrived, and which.
  virtual bool check_is_terminated() { return false; }
  virtual std::optional<int> received_signal() { return std::nullopt; }
  virtual std::optional<std::string> received_signal_name() { return std::nullopt; }
  // Result store: write the job's status row (with the report) again.
  virtual void save_status(const db::JobStatus&, const jobs::JobReport&) {}
  // Result store: the run's last status save, which may go on while the run
  // ends; `wait_final_status` returns once it is done.
  virtual void save_final_status(const db::JobStatus& row, const jobs::JobReport& report) { save_status(row, report); }
  virtual void wait_final_status() {}
  // Result store: before the process forks.
  virtual void pre_fork() {}
  // Output: the periodic status log (`force` at the end of a run).
  virtual void log_status(const Scheduler&, bool /*force*/) {}
  // Output: one finished task (`first`: its first finish report).
  virtual void log_progress(const Scheduler&, const db::Span&, ChildNum /*worker*/, bool /*first*/, const jobs::Task&) {
  }
  // Tracer: close the thread's trace context with the job's result.
  virtual void close_trace(tracer::SpanResult) {}
};

// Reads the scheduler's monotonic time; tests pass their own.
using Clock = std::function<Instant()>;

// busy_for's start of a worker that is gone: later than any plan ends.
inline constexpr jobs::Duration WORKER_GONE_START = std::chrono::hours(24);

class Scheduler {
 public:
  // Takes the start instant from `clock`. Fails with `Other` when the
  // parallel configuration has no workers per node.
  static Result<std::unique_ptr<Scheduler>> create(jobs::SchedulerConfig config, jobs::ParallelConfig parallel,
                                                   std::unique_ptr<hub::Hub> hub, db::JobStatus status,
                                                   env::EnvConfig env, std::shared_ptr<SchedulerHooks> hooks = {},
                                                   Clock clock = {});

  // Registers worker `num` (replacing an existing link of that number); mode
  // 2 when skip_node_state is set.
  void add_worker(ChildNum num, ClientType type);

  // One loop step: the signal check, the due status log and save, one hub
  // poll of at most `timeout`, and the handling of every hub event.
  Result<std::vector<SchedulerEvent>> poll(jobs::Duration timeout, const HelloHandler& on_hello);
  // Sends a message; a failure closes a worker's link and returns MsgBus.
  Result<void> send(const hub::ClientKey& key, const Sched2WorkerMsg& msg);
  // The same for a message the caller encoded (the run layer's vassal messages).
  Result<void> send_encoded(const hub::ClientKey& key, std::span<const uint8_t> encoded);
  // Marks the link WorkSent (one more batch) and sends.
  Result<void> send_to_worker(ChildNum worker, const Sched2WorkerMsg& msg);
  void close_worker(ChildNum worker);
  void worker_closed(ChildNum worker);
  // `Signaled` once the crash handler reports a termination.
  Result<void> check_signaled();
  // Records the run start and sends every worker its first batch.
  void finish_init();
  // The end of the run: the job's result, the last save, every worker closed.
  void finish();
  // Waits for the status save that `finish` started.
  void wait_final_status();
  void pre_fork();

  // Task side.
  void stage_task(jobs::TaskRef task);
  std::vector<jobs::TaskRef> take_staged_tasks();
  void add_worker_tasks(ChildNum worker, std::span<const jobs::TaskRef> tasks);
  // Regular tasks that no worker holds yet, kept in collection order (task
  // order). A worker that runs dry takes the next few from the front of
  // those after every task its process was given (try_steal_queue), as it
  // would take a victim's tasks: so the tests collected last go to whichever
  // workers are free, each process still running its tests in collection
  // order, and a worker whose range of tests runs long is made up for by
  // the others. They count as pending from now.
  void add_pool_tasks(std::span<const jobs::TaskRef> tasks);
  size_t pool_size() const { return pool_.size(); }
  void set_retry_max_time(jobs::Duration d);
  // `assigned`: the AssignWork batches the worker had received when it asked.
  void handle_work_request(ChildNum worker, uint64_t finished, uint64_t assigned);
  // A finish report; it is moved into the TaskFinished event when it makes one.
  void handle_finished(ChildNum worker, TaskFinishedMsg report, std::vector<SchedulerEvent>& events);
  void update_vassal_state(uint64_t node);

  // Rebalancing.
  // Hands out no more work: drops the staged tasks and takes back what the
  // workers hold and have not started. What was not finished stays pending
  // (the run is incomplete). From then on nothing is staged or sent; the
  // tests the workers had started still end and are reported.
  void withdraw_work();
  // Connected workers that may still run a task or hold finish reports: a
  // batch sent to them is not yet answered by a work request.
  size_t workers_holding_work() const;
  void request_rebalance();
  void check_rebalance(WorkPlanner& planner);
  bool try_steal(WorkPlanner& planner, ChildNum thief);
  bool try_steal_queue(WorkPlanner& planner, ChildNum thief, jobs::QueueId q);

  // Fills the report's worker counts and hands the row to the store.
  void save_status();
  // Fills the report's worker counts and the row's time, counts and report.
  void refresh_status();
  void log_status(bool force);

  // State, for the output and reports.
  const jobs::SchedulerConfig& config() const { return config_; }
  const jobs::ParallelConfig& parallel() const { return parallel_; }
  const db::JobStatus& status() const { return status_; }
  db::JobStatus& status() { return status_; }
  const jobs::JobReport& report() const { return report_; }
  jobs::JobReport& report() { return report_; }
  const std::string& job_url() const { return job_url_; }
  std::vector<std::string>& load_errors() { return load_errors_; }
  const std::vector<std::string>& load_errors() const { return load_errors_; }
  Instant start_instant() const { return start_; }
  // Links in insertion order; null when `num` has none.
  const std::vector<std::pair<ChildNum, std::unique_ptr<WorkerLink>>>& links() const { return links_; }
  WorkerLink* link(ChildNum num);
  const std::vector<jobs::TaskRef>& staged() const { return staged_; }
  const std::unordered_map<uint64_t, jobs::TaskRef>& tasks() const { return tasks_; }
  const std::vector<jobs::TaskDefRef>& defs() const { return defs_; }
  size_t pending_count() const { return pending_.size(); }
  // `withdraw_work` was called: nothing more is handed out.
  bool withdrawn() const { return withdrawn_; }
  bool is_pending(uint64_t task_index) const { return pending_.contains(task_index); }
  const std::unordered_set<uint64_t>& pending() const { return pending_; }
  // The scheduler's monotonic time.
  Instant clock_now() const { return clock_(); }
  const std::unordered_set<ChildNum>& idle() const { return idle_; }
  // When `worker` could start on more work, by the plan: zero for one with
  // nothing left in its queues, the planned rest of its queues for one that
  // works, and WORKER_GONE_START for one that is gone (disconnected, failed,
  // unknown). Tasks staged during the run are planned from these, so that
  // they go to the workers that are free first.
  jobs::Duration busy_for(ChildNum worker) const;
  std::optional<Instant> rebalance_at() const { return rebalance_at_; }

 private:
  Scheduler(jobs::SchedulerConfig config, jobs::ParallelConfig parallel, std::unique_ptr<hub::Hub> hub,
            db::JobStatus status, env::EnvConfig env, std::shared_ptr<SchedulerHooks> hooks, Clock clock);

  Instant now() const { return clock_(); }
  WorkerLink& insert_link(ChildNum num, std::unique_ptr<WorkerLink> link);
  bool add_def(const jobs::TaskDefRef& def);
  // Returns an error only for a worker frame that does not decode, when
  // every worker failed to initialise, or for a vassal whose hello data does
  // not decode.
  Result<void> handle_event(hub::PollEvent& ev, const HelloHandler& on_hello, std::vector<SchedulerEvent>& events);
  // A client whose hello data does not decode is refused: its connection is
  // closed, so that it does not wait for a reply that never comes; for a
  // vassal, whose node cannot run without its reply, the poll fails with
  // "Unexpected error decoding hello from vassal".
  Result<void> handle_hello(hub::HelloMsg& hello, const HelloHandler& on_hello, std::vector<SchedulerEvent>& events);
  Result<void> handle_worker_message(ChildNum worker, std::span<const uint8_t> payload,
                                     std::vector<SchedulerEvent>& events);
  void handle_child_finished(ChildNum worker, TaskFinishedMsg report, std::vector<SchedulerEvent>& events);
  // A victim's StealAnswer: the tasks it gave up go to the thief, which
  // waited for them; with none, the thief looks for work again.
  void handle_steal_answer(ChildNum victim, uint64_t given);
  void drop_pending_steal(WorkerLink& victim);
  // The pool's first task the thief may take (after its order_reached), or
  // the pool's size for none. One that no worker may take in order (each
  // live worker's process was given a later task) is anyone's: it must run.
  size_t pool_takeable(const WorkerLink& thief, std::optional<uint64_t> after) const;
  // Hands the thief the pool's tasks from `from`, as many as end within
  // half a share (the pool's time over the live workers) of the thief's
  // time, at least one.
  void take_from_pool(WorkPlanner& planner, WorkerLink& thief, size_t from);
  void count_finished(jobs::TaskDef& def, const db::Span& span, bool first, bool retry, ChildNum worker,
                      const jobs::TaskId& id);
  // Counts a staged definition; true when it was staged before (a retry).
  bool count_staged(const jobs::TaskDefRef& def);

  jobs::SchedulerConfig config_;
  jobs::ParallelConfig parallel_;
  env::EnvConfig env_;
  std::unique_ptr<hub::Hub> hub_;
  std::shared_ptr<SchedulerHooks> hooks_;
  Clock clock_;
  db::JobStatus status_;
  jobs::JobReport report_;
  std::string job_url_;
  std::vector<std::string> load_errors_;
  Instant start_;
  Instant next_status_at_, next_save_at_;
  std::optional<Instant> rebalance_at_;
  // During a rebalance: the earliest instant at which a victim's last
  // queued task becomes free to take (its running task passes the wait).
  std::optional<Instant> last_task_free_at_;
  bool withdrawn_ = false;  // withdraw_work: nothing more is handed out

  std::vector<std::pair<ChildNum, std::unique_ptr<WorkerLink>>> links_;
  std::unordered_map<ChildNum, size_t> link_pos_;
  std::vector<jobs::TaskRef> staged_;
  std::vector<jobs::TaskRef> pool_;  // by task order
  std::unordered_map<uint64_t, jobs::TaskRef> tasks_;
  std::vector<jobs::TaskDefRef> defs_;
  std::unordered_set<const jobs::TaskDef*> def_set_;
  std::unordered_set<uint64_t> pending_;  // task indexes
  std::unordered_set<ChildNum> idle_;
  std::set<std::pair<uint64_t, uint64_t>> finished_children_;  // (group index, position)
  std::unordered_set<uint64_t> retry_staged_;                  // task indexes staged as retries
};

}  // namespace quon::scheduler
