#include "scheduler/worker_link.hpp"

#include <algorithm>

#include "infra/log.hpp"
#include "scheduler/protocol.hpp"

namespace quon::scheduler {

using jobs::Duration;
using jobs::next_queue;
using jobs::QUEUE_COUNT;
using jobs::QueueId;
using jobs::SchedulerConfig;
using jobs::TaskId;
using jobs::TaskRef;

namespace {

constexpr std::string_view WORKER_LINK_LOG_TARGET = "quon_scheduler::worker_link";

double link_secs(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string_view report_kind(bool finish) { return finish ? "test finish" : "test start"; }

}  // namespace

std::string_view hold_mode_name(HoldMode m) {
  switch (m) {
    case HoldMode::Free: return "Free";
    case HoldMode::Hold: return "Hold";
    case HoldMode::NodeBusy: return "NodeBusy";
  }
  return "Free";
}

std::string_view worker_state_name(WorkerState s) {
  switch (s) {
    case WorkerState::NotConnected: return "NotConnected";
    case WorkerState::Idle: return "Idle";
    case WorkerState::WorkSent: return "WorkSent";
    case WorkerState::Active: return "Active";
    case WorkerState::Disconnected: return "Disconnected";
    case WorkerState::Failed: return "Failed";
  }
  return "?";
}

WorkerLink::WorkerLink(ChildNum num, Instant now, ClientType type)
    : key(hub::ClientKey::worker(num)),
      client_type(type),
      connected_at(now),
      task_started_at(now),
      last_finished_at(now) {
  for (size_t i = 0; i < QUEUE_COUNT; ++i) queues[i].id = static_cast<QueueId>(i);
}

size_t WorkerLink::unfinished_total() const {
  size_t n = 0;
  for (const auto& q : queues) n += q.unfinished();
  return n;
}

void WorkerLink::add(QueueId q, std::span<const TaskRef> tasks, hub::Hub& hub) {
  WorkerQueue& wq = queue(q);
  Duration offset = wq.last_end_offset();
  for (const auto& t : tasks) {
    offset += t->planned_time;
    t->end_offset = offset;
    wq.tasks.push_back(t);
  }
  send_queue(hub);
}

size_t WorkerLink::withdraw(hub::Hub& hub) {
  withdrawn = true;
  WorkerQueue& wq = current_queue();
  // Active: the worker reported the start of the current task, which it
  // no longer holds in its queue. The state outlives that task's end, and
  // starts of later tasks may still be on their way: the worker is asked
  // for every task sent and not reported finished, and gives back those it
  // still holds, which are the ones it has not started.
  const size_t from = std::min(wq.cur_pos + (state == WorkerState::Active ? 1 : 0), wq.tasks.size());
  const size_t held = wq.sent_pos > wq.cur_pos ? wq.sent_pos - wq.cur_pos : 0;
  for (WorkerQueue& q : queues) {
    q.tasks.resize(std::min(q.tasks.size(), &q == &wq ? from : q.cur_pos));
    q.sent_pos = std::min(q.sent_pos, q.tasks.size());
  }
  if (held == 0) return 0;
  if (auto sent = hub.send(key, Sched2WorkerMsg{Sched2WorkerMsg::StealWork{held}}.encode()); !sent) {
    QUON_LOG_WARN(WORKER_LINK_LOG_TARGET, "Worker #{} send failed while withdrawing its work: {}", num(), sent.error());
  }
  return held;
}

bool WorkerLink::holds_work() const {
  const bool connected = state == WorkerState::Idle || is_busy();
  return connected && assigns_done < assigns_sent;
}

void WorkerLink::send_queue(hub::Hub& hub) {
  if (withdrawn) return;
  if (current_queue().unfinished() == 0) {
    QueueId q = next_queue(cur_queue);
    bool found = false;
    for (size_t i = 0; i + 1 < QUEUE_COUNT; ++i, q = next_queue(q)) {
      if (queue(q).unfinished() > 0) {
        found = true;
        break;
      }
    }
    if (!found) {
      if (state == WorkerState::Idle || is_busy()) state = WorkerState::Idle;
      return;
    }
    cur_queue = q;
  }
  WorkerQueue& wq = current_queue();
  const size_t from = std::max(wq.sent_pos, wq.cur_pos);
  if (from >= wq.tasks.size()) return;
  if (state == WorkerState::NotConnected || state == WorkerState::Disconnected || state == WorkerState::Failed) return;
  if (cur_queue != QueueId::NodeExclusive && mode == HoldMode::Hold) return;

  Sched2WorkerMsg::AssignWork batch;
  batch.tasks.reserve(wq.tasks.size() - from);
  for (size_t i = from; i < wq.tasks.size(); ++i) batch.tasks.push_back(wq.tasks[i]->task);
  ++batch_no;
  QUON_LOG_DEBUG(WORKER_LINK_LOG_TARGET, "Sending {} tasks ({}) to worker #{}: batch=#{} first={}", batch.tasks.size(),
                 cur_queue, num(), batch_no, batch.tasks.front().name);
  const auto bytes = Sched2WorkerMsg{std::move(batch)}.encode();
  if (auto sent = hub.send(key, bytes); sent) {
    state = WorkerState::WorkSent;
    wq.sent_pos = wq.tasks.size();
    ++assigns_sent;
  } else {
    QUON_LOG_ERROR(WORKER_LINK_LOG_TARGET, "Worker #{} send failed, marking disconnected: {}", num(), sent.error());
    (void)hub.close(key);
    state = WorkerState::Disconnected;
  }
}

void WorkerLink::handle_started(const TaskId& id, Instant now) {
  if (get_current_match(id, false) != nullptr) {
    state = WorkerState::Active;
    task_started_at = now;
  } else {
    QUON_LOG_WARN(WORKER_LINK_LOG_TARGET, "Worker #{} got start for unmatched task #{}, ignoring", num(), id);
  }
}

const TaskRef* WorkerLink::get_current_match(const TaskId& id, bool finish) {
  const WorkerQueue& wq = current_queue();
  const TaskRef* candidate = wq.current();
  if (candidate != nullptr && (*candidate)->task.id == id) return candidate;
  // A test of the current Group task starting: the group is being worked.
  if (!finish && candidate != nullptr && id.parent && !(*candidate)->task.id.parent &&
      (*candidate)->task.id.index == *id.parent) {
    return candidate;
  }
  if (auto it = stolen.find(id.index); it != stolen.end()) {
    if (finish) ++stolen_finished;
    QUON_LOG_DEBUG(WORKER_LINK_LOG_TARGET, "Worker #{} stolen item found during {}: #{} {}", num(), report_kind(finish),
                   id, it->second->task.name);
    return nullptr;
  }
  QUON_LOG_ERROR(WORKER_LINK_LOG_TARGET, "Worker #{} unexpected item during {}: expected {} != actual {} left={}",
                 num(), report_kind(finish), candidate ? (*candidate)->task.id.to_string() : std::string("none"), id,
                 wq.unfinished());
  return nullptr;
}

Duration WorkerLink::current_task_ran(Instant now) const {
  if (!is_busy()) return Duration{};
  // A worker that reports in batches says when a batch starts, not each
  // task; it sends finish reports as a task ends and goes straight on to the
  // next, so the latest report is when its current task began.
  return std::chrono::duration_cast<Duration>(now - std::max(task_started_at, last_finished_at));
}

Duration WorkerLink::current_task_left(Instant now) const {
  if (!is_busy()) return Duration{};
  const TaskRef* cur = current_queue().current();
  if (cur == nullptr) return Duration{};
  const Duration diff = (*cur)->planned_time - current_task_ran(now);
  return diff < Duration{} ? -diff : diff;
}

Duration WorkerLink::time_left_for(QueueId q, Instant now) const {
  const WorkerQueue& wq = queue(q);
  const TaskRef* cur = wq.current();
  if (cur == nullptr) return Duration{};
  if (is_running(q)) return wq.last_end_offset() - (*cur)->end_offset + current_task_left(now);
  return wq.last_end_offset() - ((*cur)->end_offset - (*cur)->planned_time);
}

std::optional<uint64_t> WorkerLink::order_reached() const {
  std::optional<uint64_t> out;
  for (const WorkerQueue& wq : queues) {
    for (size_t i = std::min(wq.process_from, wq.tasks.size()); i < wq.tasks.size(); ++i) {
      const uint64_t o = wq.tasks[i]->order();
      if (!out || o > *out) out = o;
    }
  }
  return out;
}

StealPlan WorkerLink::plan_stealing(QueueId q, WorkPlanner& planner, const SchedulerConfig& config, bool for_steal,
                                    Instant now, std::optional<uint64_t> after) const {
  const WorkerQueue& wq = queue(q);
  const bool running = is_running(q);
  const size_t from = wq.first_stealable(running);
  StealPlan out;
  out.first = is_gone() ? from : wq.first_after(from, after);
  out.tasks.assign(wq.tasks.begin() + static_cast<ptrdiff_t>(out.first), wq.tasks.end());
  out.victim_current_left = running ? current_task_left(now) : Duration{};
  // The victim runs the tasks the thief may not take before its part.
  Duration before{};
  for (size_t i = from; i < out.first; ++i) before += wq.tasks[i]->planned_time;
  // A running victim keeps the head of its queue (it works from the front)
  // and starts on it once its current task ends; the thief takes the tail
  // and starts now. The planner gives the head of its list to the entry
  // that starts first, so the list is split back to front: the thief's
  // entry (start zero) gets the tail, sized for a worker that starts now,
  // and the victim's the rest. Split front to back, a victim deep in a long
  // test kept most of its queue and the thief got the little share meant
  // for a worker that starts late.
  if (running) std::reverse(out.tasks.begin(), out.tasks.end());
  out.plan.add_worker(0, Duration{});
  out.plan.add_worker(1, out.victim_current_left + before);
  planner.plan(out.plan, out.tasks, config, for_steal);
  return out;
}

bool WorkerLink::steal(QueueId q, WorkPlanner& planner, const SchedulerConfig& config, WorkerLink& thief, hub::Hub& hub,
                       Instant now) {
  StealPlan sp = plan_stealing(q, planner, config, true, now, thief.order_reached());
  const size_t n = sp.tasks.size();
  if (!sp.plan.split_is_valid(2, n)) {
    QUON_LOG_ERROR(WORKER_LINK_LOG_TARGET,
                   "Worker #{} cannot steal from worker #{} {}: the planner's split does not fit {} tasks", thief.num(),
                   num(), q, n);
    return false;
  }
  const WorkerPlan& p0 = sp.plan.workers[0];
  const WorkerPlan& p1 = sp.plan.workers[1];
  WorkerQueue& wq = queue(q);

  if (is_running(q)) {
    // The worker gives back tasks from the end of its queue, so the thief
    // takes exactly the tasks cut off the end: its range of the reversed
    // list, or the whole list when the planner left it nothing.
    const size_t k = p0.size() > 0 ? p0.size() : p1.size();
    QUON_LOG_INFO(WORKER_LINK_LOG_TARGET,
                  "Worker #{} stealing tail from active worker #{} {}: {}/{} items, victim_current_left={:.1f}s "
                  "range={}:{}:{} thief_end={:.1f}s victim_end={:.1f}s",
                  thief.num(), num(), q, k, n, link_secs(sp.victim_current_left), p0.start, p0.end, p1.end,
                  link_secs(p0.end_time), link_secs(p1.end_time));
    if (k == 0) return false;
    const size_t old_len = wq.tasks.size();
    const size_t cut = old_len - k;
    // The part never sent moves now; the part the worker holds waits for
    // its answer (it comes before the tasks never sent in the queue).
    const size_t sent_end = std::clamp(wq.sent_pos, cut, old_len);
    const size_t sent_taken = sent_end - cut;
    if (sent_taken > 0) {
      const auto bytes = Sched2WorkerMsg{Sched2WorkerMsg::StealWork{sent_taken}}.encode();
      if (auto sent = hub.send(key, bytes); !sent) {
        // The worker is gone: what it held goes with the rest, and what it
        // ran of it never reaches the master.
        QUON_LOG_ERROR(WORKER_LINK_LOG_TARGET, "Worker #{} send failed during steal, forcing disconnect: {}", num(),
                       sent.error());
        (void)hub.close(key);
        state = WorkerState::Disconnected;
        std::vector<TaskRef> taken(wq.tasks.begin() + static_cast<ptrdiff_t>(cut), wq.tasks.end());
        for (size_t i = 0; i < sent_taken; ++i) stolen.emplace(taken[i]->index(), taken[i]);
        wq.tasks.resize(cut);
        wq.sent_pos = std::min(wq.sent_pos, cut);
        thief.add(q, taken, hub);
        return true;
      }
      pending_steal = PendingSteal{thief.num(), q, cut, sent_taken};
    }
    std::vector<TaskRef> unsent(wq.tasks.begin() + static_cast<ptrdiff_t>(sent_end), wq.tasks.end());
    wq.tasks.resize(sent_end);
    if (!unsent.empty()) thief.add(q, unsent, hub);
    return true;
  }

  size_t k = p0.size();
  QUON_LOG_INFO(WORKER_LINK_LOG_TARGET,
                "Worker #{} stealing head from worker #{} {}: {}/{} items, time_left={:.1f}s range={}:{}:{} "
                "cur_pos={} sent_pos={} state={}",
                thief.num(), num(), q, k, n, link_secs(sp.victim_current_left), p0.start, p0.end, p1.end, wq.cur_pos,
                wq.sent_pos, state);
  if (k == 0) {
    QUON_LOG_INFO(WORKER_LINK_LOG_TARGET,
                  "Worker #{} stealing from head zero items, stealing all instead, range1={}:{} range2={}:{} "
                  "worker0_start={} worker1_start={}",
                  thief.num(), p0.start, p0.end, p1.start, p1.end, link_secs(p0.start_time), link_secs(p1.start_time));
    k = p1.size();
  }
  if (k == 0) return false;
  // The tasks the thief may take start at sp.first, after those it may not.
  const size_t at = sp.first;
  const auto first = wq.tasks.begin() + static_cast<ptrdiff_t>(at);
  std::vector<TaskRef> taken(first, first + static_cast<ptrdiff_t>(k));
  wq.tasks.erase(first, first + static_cast<ptrdiff_t>(k));
  if (wq.sent_pos >= at + k) {
    wq.sent_pos -= k;
  } else if (wq.sent_pos > at) {
    wq.sent_pos = at;
  }
  thief.add(q, taken, hub);
  return true;
}

std::optional<std::pair<WorkerLink::PendingSteal, std::vector<TaskRef>>> WorkerLink::settle_steal(uint64_t given) {
  if (!pending_steal) return std::nullopt;
  const PendingSteal ps = *pending_steal;
  pending_steal.reset();
  WorkerQueue& wq = queue(ps.queue);
  const size_t end = std::min(ps.from + ps.count, wq.tasks.size());
  const size_t asked = end > ps.from ? end - ps.from : 0;
  // The tasks given up are the last of those asked for; one the master saw
  // finish here it did not give up.
  const size_t floor = std::min(wq.cur_pos, end);
  const size_t start = std::max(end - std::min<size_t>(given, asked), floor);
  std::vector<TaskRef> taken(wq.tasks.begin() + static_cast<ptrdiff_t>(start),
                             wq.tasks.begin() + static_cast<ptrdiff_t>(end));
  wq.tasks.erase(wq.tasks.begin() + static_cast<ptrdiff_t>(start), wq.tasks.begin() + static_cast<ptrdiff_t>(end));
  if (wq.sent_pos >= end) {
    wq.sent_pos -= taken.size();
  } else if (wq.sent_pos > start) {
    wq.sent_pos = start;
  }
  for (const auto& t : taken) stolen.emplace(t->index(), t);
  // Fewer than asked: it had no more queued, so it has started all before.
  if (given < asked) wq.started = std::max(wq.started, start);
  QUON_LOG_INFO(WORKER_LINK_LOG_TARGET, "Worker #{} gave up {}/{} tasks for worker #{} ({} started already)", num(),
                taken.size(), ps.count, ps.thief, ps.count - taken.size());
  return std::pair{ps, std::move(taken)};
}

}  // namespace quon::scheduler
