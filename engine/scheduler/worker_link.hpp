// WorkerLink: the master's record of one worker: its three queues
// (NodeExclusive, MainOnly, Regular), the queue being worked, its state, the
// node hold mode, and the tasks stolen away from it.
//
// A `WorkerQueue` is append-only except for stealing: `sent_pos` tasks have
// gone to the worker, `cur_pos` it has finished (the task at `cur_pos` is the
// one it works on or will work on next). Normally cur_pos <= sent_pos <=
// length; a reconnect sets sent_pos back to cur_pos.
//
// Node hold mode (`HoldMode`): Free; Hold (only NodeExclusive work may be
// sent, and non-main workers do not steal); NodeBusy (the main worker does not
// steal NodeExclusive work).
//
// Operations that depend on the time take the current instant as an
// argument; the scheduler passes its clock's reading.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/traits.hpp"
#include "jobs/config.hpp"
#include "jobs/task.hpp"
#include "scheduler/client.hpp"
#include "scheduler/work_plan.hpp"

namespace quon::scheduler {

using Instant = std::chrono::steady_clock::time_point;
using hub::ChildNum;

enum class WorkerState : uint8_t { NotConnected, Idle, WorkSent, Active, Disconnected, Failed };
std::string_view worker_state_name(WorkerState s);

// What the node's state allows a worker (the values are those of the status
// log: 0, 1, 2).
enum class HoldMode : uint8_t { Free = 0, Hold = 1, NodeBusy = 2 };
std::string_view hold_mode_name(HoldMode m);

struct WorkerQueue {
  std::vector<jobs::TaskRef> tasks;
  size_t sent_pos = 0;
  size_t cur_pos = 0;
  // The worker has started every task before this position (at least): it
  // said so when it gave up fewer tasks than a steal asked for, having no
  // more. Those are not stolen again while their reports are on their way.
  size_t started = 0;
  jobs::QueueId id = jobs::QueueId::Regular;

  size_t unfinished() const { return tasks.size() > cur_pos ? tasks.size() - cur_pos : 0; }
  // The task at cur_pos, or null.
  const jobs::TaskRef* current() const { return cur_pos < tasks.size() ? &tasks[cur_pos] : nullptr; }
  // The first task the worker's current process was given: a reconnect
  // (a new process) sets it to cur_pos.
  size_t process_from = 0;
  // The first task a steal may take: past the finished ones, the running
  // one (`running`) and those the worker said it has started.
  size_t first_stealable(bool running) const {
    return std::min(std::max(cur_pos + (running ? 1 : 0), started), tasks.size());
  }
  // The start of the longest tail of tasks from `from` on that come after
  // collection position `after` (all of them without one): the tasks a
  // worker whose process has run up to `after` may take and still run its
  // tests in collection order.
  size_t first_after(size_t from, std::optional<uint64_t> after) const {
    size_t i = tasks.size();
    if (!after) return std::min(from, i);
    while (i > from && tasks[i - 1]->order() > *after) --i;
    return std::max(i, from);
  }
  jobs::Duration last_end_offset() const { return tasks.empty() ? jobs::Duration{} : tasks.back()->end_offset; }
};

// What WorkerLink::plan_stealing returns.
struct StealPlan {
  WorkPlan plan;
  std::vector<jobs::TaskRef> tasks;  // the list that was split; back to front for a running victim
  jobs::Duration victim_current_left{};
  // The queue position of the list's first task (front to back): the tasks
  // between the victim's current one and it come before the thief's order.
  size_t first = 0;
};

class WorkerLink {
 public:
  // Three empty queues, NodeExclusive current, NotConnected, mode Free, key
  // ClientKey::Worker(num), all three instants `now`.
  WorkerLink(ChildNum num, Instant now, ClientType client_type);

  WorkerQueue& queue(jobs::QueueId q) { return queues[static_cast<size_t>(q)]; }
  const WorkerQueue& queue(jobs::QueueId q) const { return queues[static_cast<size_t>(q)]; }
  WorkerQueue& current_queue() { return queue(cur_queue); }
  const WorkerQueue& current_queue() const { return queue(cur_queue); }
  ChildNum num() const { return key.num(); }
  // Unfinished tasks over all three queues.
  size_t unfinished_total() const;
  // WorkSent or Active.
  bool is_busy() const { return state == WorkerState::WorkSent || state == WorkerState::Active; }
  // The current queue is `q` and the worker is WorkSent or Active.
  bool is_running(jobs::QueueId q) const { return cur_queue == q && is_busy(); }

  // Sets each task's end_offset (running sum of planned times after the
  // queue's last one), appends them to queue `q`, then send_queue.
  void add(jobs::QueueId q, std::span<const jobs::TaskRef> tasks, hub::Hub& hub);
  // Sends every unsent task of the queue to work as one AssignWork batch,
  // moving to the next queue with unfinished tasks first; see the
  // scheduler's distribution rules.
  void send_queue(hub::Hub& hub);
  // Takes back (StealWork) the tasks the worker holds and has not started,
  // and sends it nothing more: it ends with the task it runs. Returns how
  // many it was asked for (it gives back at most what it holds).
  size_t withdraw(hub::Hub& hub);
  // Connected, and not every AssignWork batch sent on this connection has
  // been answered by a work request: the worker may be running a task, or
  // holding reports of tasks it finished.
  bool holds_work() const;
  // A start report: Active when it matches the current task.
  void handle_started(const jobs::TaskId& id, Instant now);
  // The task at cur_pos of the current queue when its TaskId is `id`, else
  // null (logged; a finish report of a task stolen away counts in
  // stolen_finished).
  const jobs::TaskRef* get_current_match(const jobs::TaskId& id, bool finish);

  // How long the unfinished tasks of queue `q` still take.
  jobs::Duration time_left_for(jobs::QueueId q, Instant now) const;
  // How long the task at cur_pos has run while working (since the later of
  // the batch's start report and the latest finish report), else zero.
  jobs::Duration current_task_ran(Instant now) const;
  // What is left of the task at cur_pos while working (the overrun when it
  // has run longer than planned), else zero.
  jobs::Duration current_task_left(Instant now) const;
  // Splits this (victim's) queue `q` over two parts: the thief's (starting
  // now) and the victim's (starting when its current task ends). A running
  // victim keeps the head: its list is split back to front, the thief's
  // entry first, so that the thief's part is the queue's tail.
  //
  // `after`: the thief's order_reached. Only the tasks that come after it in
  // collection order are split, so that the thief's process runs its tests
  // in that order too; the victim's part starts once it has run those
  // before them. Not applied to a victim that is gone (Disconnected or
  // Failed): its tasks must run somewhere.
  StealPlan plan_stealing(jobs::QueueId q, WorkPlanner& planner, const jobs::SchedulerConfig& config, bool for_steal,
                          Instant now, std::optional<uint64_t> after = std::nullopt) const;
  // The latest collection position among the tasks this worker's process
  // was given (those it ran, runs and holds), none when it was given none.
  std::optional<uint64_t> order_reached() const;
  // Disconnected or Failed.
  bool is_gone() const { return state == WorkerState::Disconnected || state == WorkerState::Failed; }
  // A steal of tasks this worker holds, asked of it and not yet answered.
  bool steal_unanswered() const { return pending_steal.has_value(); }
  // Moves tasks of this (victim's) queue `q` to `thief`, which sends them.
  // Returns false when the planner's split was unusable and nothing moved.
  //
  // Tasks already sent to this worker are not the master's to give: the
  // worker reads commands between its tests and reports finished tests in
  // batches, so by the time it reads the StealWork it may have started some
  // of the tasks the master saw queued. Those stay in this queue as a
  // `PendingSteal` until the worker's StealAnswer says how many of them it
  // gave up (`settle_steal`); only those go to the thief. Tasks never sent
  // move to the thief at once.
  //
  // The thief takes only tasks after its order_reached (see plan_stealing).
  bool steal(jobs::QueueId q, WorkPlanner& planner, const jobs::SchedulerConfig& config, WorkerLink& thief,
             hub::Hub& hub, Instant now);

  std::array<WorkerQueue, jobs::QUEUE_COUNT> queues;
  jobs::QueueId cur_queue = jobs::QueueId::NodeExclusive;
  WorkerState state = WorkerState::NotConnected;
  HoldMode mode = HoldMode::Free;
  hub::ClientKey key;
  ClientType client_type;
  Instant connected_at, task_started_at, last_finished_at;
  // A tail steal waiting for this worker's answer: `count` tasks of queue
  // `queue` from position `from`, the last tasks the worker was sent when
  // the StealWork went; the part it gives up goes to worker `thief`.
  struct PendingSteal {
    ChildNum thief = 0;
    jobs::QueueId queue = jobs::QueueId::Regular;
    size_t from = 0;
    size_t count = 0;
  };
  std::optional<PendingSteal> pending_steal;
  // The worker's StealAnswer: removes the last `given` tasks of the pending
  // steal from this queue (never one it reported finished) and returns them
  // with the steal; nothing without a pending steal.
  std::optional<std::pair<PendingSteal, std::vector<jobs::TaskRef>>> settle_steal(uint64_t given);
  std::unordered_map<uint64_t, jobs::TaskRef> stolen;  // by task index
  uint64_t stolen_finished = 0;
  uint64_t batch_no = 0;
  uint64_t reconnects = 0;
  // AssignWork batches sent on the current connection, and how many of them
  // the worker's latest work request said it had received.
  uint64_t assigns_sent = 0;
  uint64_t assigns_done = 0;
  bool withdrawn = false;  // withdraw_work: nothing more is sent
  double delta_sum = 0;
};

}  // namespace quon::scheduler

template <>
struct fmt::formatter<quon::scheduler::WorkerState> : fmt::formatter<std::string_view> {
  auto format(quon::scheduler::WorkerState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quon::scheduler::worker_state_name(s), ctx);
  }
};

template <>
struct fmt::formatter<quon::scheduler::HoldMode> : fmt::formatter<std::string_view> {
  auto format(quon::scheduler::HoldMode m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quon::scheduler::hold_mode_name(m), ctx);
  }
};
