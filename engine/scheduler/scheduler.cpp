#include "scheduler/scheduler.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "infra/log.hpp"
#include "scheduler/job_record.hpp"

namespace quon::scheduler {

using jobs::Duration;
using jobs::ParallelConfig;
using jobs::QueueId;
using jobs::ReportCounts;
using jobs::ResultTotal;
using jobs::SchedulerConfig;
using jobs::Task;
using jobs::TaskDef;
using jobs::TaskDefRef;
using jobs::TaskId;
using jobs::TaskRef;

namespace {

constexpr std::string_view SCHEDULER_LOG_TARGET = "quon_scheduler::scheduler";
// While workers wait with nothing to run and tests remain, the rebalance
// comes again after this long.
constexpr Duration IDLE_RECHECK = std::chrono::seconds(1);
// A running victim's last queued task is taken only after the running one
// has run at least this long since the victim's latest report: a worker
// reports what it finished before it starts its last queued task, so a
// report this old means that task has not started.
constexpr Duration LAST_TASK_WAIT = std::chrono::seconds(1);
// A recheck for a last queued task comes this long after the running task
// passes its wait (the test is "has run longer than").
constexpr Duration LAST_TASK_MARGIN = std::chrono::milliseconds(1);

using tracer::SpanResult;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t nanos_of(Duration d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }

bool is_failed_result(SpanResult r) {
  return r == SpanResult::FAILED || r == SpanResult::ERROR || r == SpanResult::INTERNAL_ERROR;
}

bool is_pass(SpanResult r) {
  return r == SpanResult::OK || r == SpanResult::XPASS || r == SpanResult::XFAIL || r == SpanResult::OK_FLAKY;
}

}  // namespace

Result<std::unique_ptr<Scheduler>> Scheduler::create(SchedulerConfig config, ParallelConfig parallel,
                                                     std::unique_ptr<hub::Hub> hub, db::JobStatus status,
                                                     env::EnvConfig env, std::shared_ptr<SchedulerHooks> hooks,
                                                     Clock clock) {
  if (parallel.workers_per_node == 0) {
    return std::unexpected(Error::other("no workers per node").context("creating the scheduler"));
  }
  if (hub == nullptr) return std::unexpected(Error::other("no hub").context("creating the scheduler"));
  if (!hooks) hooks = std::make_shared<SchedulerHooks>();
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::unique_ptr<Scheduler>(new Scheduler(std::move(config), std::move(parallel), std::move(hub),
                                                  std::move(status), std::move(env), std::move(hooks),
                                                  std::move(clock)));
}

Scheduler::Scheduler(SchedulerConfig config, ParallelConfig parallel, std::unique_ptr<hub::Hub> hub,
                     db::JobStatus status, env::EnvConfig env, std::shared_ptr<SchedulerHooks> hooks, Clock clock)
    : config_(std::move(config)),
      parallel_(std::move(parallel)),
      env_(std::move(env)),
      hub_(std::move(hub)),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      status_(std::move(status)) {
  start_ = now();
  next_status_at_ = start_ + config_.status_interval;
  next_save_at_ = start_ + config_.save_interval;
  const std::string& base = env_.public_url.empty() ? env_.web_addr : env_.public_url;
  job_url_ = fmt::format("{}/jobs/{}", base, status_.id.to_string());
}

WorkerLink* Scheduler::link(ChildNum num) {
  auto it = link_pos_.find(num);
  return it == link_pos_.end() ? nullptr : links_[it->second].second.get();
}

WorkerLink& Scheduler::insert_link(ChildNum num, std::unique_ptr<WorkerLink> l) {
  if (auto it = link_pos_.find(num); it != link_pos_.end()) {
    links_[it->second].second = std::move(l);
    return *links_[it->second].second;
  }
  link_pos_.emplace(num, links_.size());
  links_.emplace_back(num, std::move(l));
  return *links_.back().second;
}

void Scheduler::add_worker(ChildNum num, ClientType type) {
  auto l = std::make_unique<WorkerLink>(num, start_, type);
  if (config_.skip_node_state) l->mode = HoldMode::NodeBusy;
  insert_link(num, std::move(l));
}

bool Scheduler::add_def(const TaskDefRef& def) {
  if (!def_set_.insert(def.get()).second) return false;
  defs_.push_back(def);
  return true;
}

// ---- the loop ----

Result<std::vector<SchedulerEvent>> Scheduler::poll(Duration timeout, const HelloHandler& on_hello) {
  QUON_TRY(check_signaled());
  const Instant t = now();
  if (t > next_status_at_) {
    next_status_at_ = t + config_.status_interval;
    log_status(false);
  }
  if (t > next_save_at_) {
    next_save_at_ = t + config_.save_interval;
    save_status();
  }
  // A rebalance that falls due while nothing arrives must not wait for the
  // whole time-out.
  if (rebalance_at_)
    timeout = std::clamp(std::chrono::duration_cast<Duration>(*rebalance_at_ - t), Duration::zero(), timeout);
  auto polled = hub_->poll(timeout, {});
  if (!polled) {
    if (polled.error().is_io(infra::ErrorKind::Interrupted)) return std::vector<SchedulerEvent>{};
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Error in hub poll: {}", polled.error());
    return std::unexpected(Error::msg_bus(std::move(polled.error())));
  }
  std::vector<SchedulerEvent> events;
  for (auto& ev : *polled) {
    QUON_TRY(handle_event(ev, on_hello, events));
  }
  return events;
}

Result<void> Scheduler::handle_event(hub::PollEvent& ev, const HelloHandler& on_hello,
                                     std::vector<SchedulerEvent>& events) {
  if (auto* h = std::get_if<hub::PollEvent::Hello>(&ev.value)) {
    return handle_hello(h->hello, on_hello, events);
  } else if (auto* m = std::get_if<hub::PollEvent::Message>(&ev.value)) {
    if (!m->key.is_worker()) {
      events.push_back({SchedulerEvent::Message{m->key, std::move(m->payload)}});
      return {};
    }
    return handle_worker_message(m->key.num(), m->payload, events);
  } else if (auto* d = std::get_if<hub::PollEvent::Disconnect>(&ev.value)) {
    if (d->key.is_worker()) {
      if (WorkerLink* l = link(d->key.num())) {
        worker_closed(d->key.num());
        if (const size_t left = l->unfinished_total(); left > 0) {
          QUON_LOG_WARN(SCHEDULER_LOG_TARGET, "Worker #{} disconnected with {} unfinished tasks", d->key.num(), left);
          request_rebalance();
        }
      }
    }
    events.push_back({SchedulerEvent::Disconnected{d->key, std::move(d->reason)}});
  } else {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Unexpected ExtraFd event in scheduler poll");
  }
  return {};
}

Result<void> Scheduler::handle_hello(hub::HelloMsg& hello, const HelloHandler& on_hello,
                                     std::vector<SchedulerEvent>& events) {
  const bool is_worker = hello.key.is_worker();
  const ChildNum num = hello.key.num();
  // Worker numbers are registered up front and vassals are numbered by node:
  // a client outside those ranges is no part of this run.
  if ((is_worker && link(num) == nullptr) || (hello.key.is_vassal() && num >= parallel_.total_nodes)) {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Refusing {}: outside the run's {} range", hello.key.pretty(),
                   is_worker ? "worker" : "vassal");
    (void)hub_->close(hello.key);
    return {};
  }
  auto data = ClientHelloData::decode(hello.data);
  if (!data) {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Invalid hello data from {}: {}", hello.key.pretty(), data.error());
    (void)hub_->close(hello.key);
    if (hello.key.is_vassal()) return std::unexpected(Error::other("Unexpected error decoding hello from vassal"));
    return {};
  }
  QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET, "{} {} connected, tid=t{} addr={}", data->client_type, hello.key.pretty(),
                 data->tid, hello.connection);
  const std::vector<uint8_t> reply = on_hello ? on_hello(hello) : std::vector<uint8_t>{};
  if (auto sent = hub_->send(hello.key, reply); !sent) {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Error sending hello reply to {}: {}", hello.key.pretty(), sent.error());
    return {};
  }
  if (is_worker) {
    WorkerLink* l = link(num);
    if (l->client_type != data->client_type) {
      QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Worker #{} reconnected with different type: old={} new={}", num,
                     l->client_type, data->client_type);
      return {};
    }
    if (l->state == WorkerState::Idle || l->is_busy()) {
      QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "worker #{} connected but was already connected, state={}", num, l->state);
    } else if (l->state == WorkerState::Disconnected) {
      ++l->reconnects;
    }
    l->state = WorkerState::Idle;
    // A new process: what it runs starts where the last one stopped.
    for (WorkerQueue& q : l->queues) q.process_from = q.cur_pos;
    l->current_queue().sent_pos = l->current_queue().cur_pos;
    l->current_queue().started = l->current_queue().cur_pos;
    l->assigns_sent = l->assigns_done = 0;
    drop_pending_steal(*l);
    l->connected_at = now();
  }
  events.push_back({SchedulerEvent::Connected{std::move(hello)}});
  return {};
}

Result<void> Scheduler::handle_worker_message(ChildNum worker, std::span<const uint8_t> payload,
                                              std::vector<SchedulerEvent>& events) {
  WorkerLink* l = link(worker);
  if (l == nullptr) {
    QUON_LOG_WARN(SCHEDULER_LOG_TARGET, "Message from unknown worker #{}, ignoring", worker);
    return {};
  }
  // Read in place: the frame outlives this call, and what is kept (finish
  // reports in events, texts, payloads) is copied out of it.
  auto msg = Worker2SchedView::decode(payload);
  if (!msg) return std::unexpected(Error::from_infra(msg.error()).context("reading worker2sched msg"));
  if (auto* m = msg->get_if<Worker2SchedMsg::TaskStarted>()) {
    const WorkerState before = l->state;
    l->handle_started(m->id, now());
    events.push_back({SchedulerEvent::TaskStarted{worker, m->id}});
    if (before == WorkerState::WorkSent) request_rebalance();
  } else if (auto* m = msg->get_if<Worker2SchedView::TaskFinished>()) {
    handle_finished(worker, m->msg.to_owned(), events);
  } else if (auto* m = msg->get_if<Worker2SchedMsg::RequestWork>()) {
    handle_work_request(worker, m->finished, m->assigned);
  } else if (auto* m = msg->get_if<Worker2SchedView::InitFailed>()) {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Worker #{} failed to initialize: {}", worker, m->error);
    l->state = WorkerState::Failed;
    if (status_.error.empty()) status_.error = m->error;
    const bool all_failed =
        std::all_of(links_.begin(), links_.end(), [](const auto& e) { return e.second->state == WorkerState::Failed; });
    if (all_failed) {
      status_.result = tracer::to_u8(SpanResult::ERROR);
      return std::unexpected(Error::workers_failed(status_.error));
    }
  } else if (auto* m = msg->get_if<Worker2SchedView::FinishedBatch>()) {
    for (const auto& r : m->results) handle_finished(worker, r.to_owned(), events);
    if (!m->payload.empty()) {
      events.push_back({SchedulerEvent::Message{l->key, {m->payload.begin(), m->payload.end()}}});
    }
    if (m->request_more) handle_work_request(worker, 0, l->assigns_done);
  } else if (auto* m = msg->get_if<Worker2SchedView::Ext>()) {
    events.push_back({SchedulerEvent::Message{l->key, {m->data.begin(), m->data.end()}}});
  } else if (auto* m = msg->get_if<Worker2SchedMsg::StealAnswer>()) {
    handle_steal_answer(worker, m->given);
  }
  return {};
}

void Scheduler::handle_steal_answer(ChildNum victim, uint64_t given) {
  WorkerLink* v = link(victim);
  auto settled = v != nullptr ? v->settle_steal(given) : std::nullopt;
  if (!settled) {
    // The answer to a withdrawal, or to a steal dropped with a reconnect.
    QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET, "Worker #{} gave up {} tasks, none waited for", victim, given);
    return;
  }
  auto& [steal, taken] = *settled;
  WorkerLink* thief = link(steal.thief);
  if (thief == nullptr) return;
  if (taken.empty() || withdrawn_) {
    if (withdrawn_) return;
    idle_.insert(steal.thief);
    request_rebalance();
    return;
  }
  idle_.erase(steal.thief);
  thief->add(steal.queue, taken, *hub_);
  update_vassal_state(steal.thief / parallel_.workers_per_node);
  // A thief gone meanwhile holds them unsent: the next rebalance takes them.
  if (thief->state == WorkerState::Disconnected || thief->state == WorkerState::Failed) request_rebalance();
}

// A steal the worker will never answer: its thief looks for work again.
void Scheduler::drop_pending_steal(WorkerLink& victim) {
  if (!victim.pending_steal) return;
  const ChildNum thief = victim.pending_steal->thief;
  victim.pending_steal.reset();
  if (WorkerLink* t = link(thief); t != nullptr && (t->state == WorkerState::Idle || t->is_busy())) {
    idle_.insert(thief);
    request_rebalance();
  }
}

Result<void> Scheduler::check_signaled() {
  if (!hooks_->check_is_terminated()) return {};
  status_.result = tracer::to_u8(SpanResult::KILLED);
  if (auto sig = hooks_->received_signal()) {
    report_.error = fmt::format("Killed by {} ({})", hooks_->received_signal_name().value_or("unknown"), *sig);
  }
  return std::unexpected(Error::signaled());
}

Result<void> Scheduler::send(const hub::ClientKey& key, const Sched2WorkerMsg& msg) {
  return send_encoded(key, msg.encode());
}

Result<void> Scheduler::send_encoded(const hub::ClientKey& key, std::span<const uint8_t> encoded) {
  auto sent = hub_->send(key, encoded);
  if (sent) return {};
  QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Error sending message to {}: {}", key.pretty(), sent.error());
  if (key.is_worker()) worker_closed(key.num());
  return std::unexpected(Error::msg_bus(std::move(sent.error())));
}

Result<void> Scheduler::send_to_worker(ChildNum worker, const Sched2WorkerMsg& msg) {
  WorkerLink* l = link(worker);
  if (l == nullptr) return std::unexpected(Error::other(fmt::format("no worker #{}", worker)));
  l->state = WorkerState::WorkSent;
  ++l->batch_no;
  return send(l->key, msg);
}

void Scheduler::worker_closed(ChildNum worker) {
  idle_.erase(worker);
  WorkerLink* l = link(worker);
  if (l == nullptr) return;
  if (!pending_.empty() || !staged_.empty()) {
    const size_t connected = static_cast<size_t>(std::count_if(links_.begin(), links_.end(), [](const auto& e) {
      return e.second->state == WorkerState::Idle || e.second->is_busy();
    }));
    QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET, "Worker #{}/{} disconnected, {} connected, tasks_left={}/{}", worker,
                   links_.size(), connected, pending_.size(), tasks_.size());
  }
  l->state = WorkerState::Disconnected;
  drop_pending_steal(*l);
}

void Scheduler::close_worker(ChildNum worker) {
  worker_closed(worker);
  if (auto closed = hub_->close(hub::ClientKey::worker(worker)); !closed) {
    QUON_LOG_WARN(SCHEDULER_LOG_TARGET, "Error closing worker #{} connection: {}", worker, closed.error());
  }
}

void Scheduler::finish_init() {
  if (!report_.run_start_time) {
    report_.run_start_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  for (uint64_t node = 0; node < parallel_.total_nodes; ++node) update_vassal_state(node);
}

void Scheduler::finish() {
  if (status_.result == tracer::to_u8(SpanResult::NOT_SET)) {
    const uint64_t missing = report_.missing_count();
    if (missing != 0 && report_.error.empty()) report_.error = fmt::format("{} tasks did not finish", missing);
    status_.result = tracer::to_u8(report_.result());
  }
  // The row is final: it goes in while the run ends (wait_final_status).
  refresh_status();
  hooks_->save_final_status(status_, report_);
  std::vector<ChildNum> nums;
  nums.reserve(links_.size());
  for (const auto& e : links_) nums.push_back(e.first);
  for (ChildNum n : nums) close_worker(n);
  hooks_->close_trace(tracer::span_result_from_u8(status_.result).value_or(SpanResult::NOT_SET));
}

void Scheduler::wait_final_status() { hooks_->wait_final_status(); }

void Scheduler::pre_fork() { hooks_->pre_fork(); }

void Scheduler::refresh_status() {
  report_.total_workers = links_.size();
  report_.active_workers = static_cast<uint64_t>(
      std::count_if(links_.begin(), links_.end(), [](const auto& e) { return e.second->is_busy(); }));
  refresh_job_status(status_, report_,
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void Scheduler::save_status() {
  refresh_status();
  hooks_->save_status(status_, report_);
}

void Scheduler::log_status(bool force) { hooks_->log_status(*this, force); }

// ---- distribution ----

void Scheduler::stage_task(TaskRef task) {
  // After a stop nothing more runs: not even a retry of a test that ends
  // while the others drain.
  if (withdrawn_) return;
  if (task->child_defs.empty()) {
    if (count_staged(task->def)) retry_staged_.insert(task->index());
  } else {
    for (const TaskDefRef& def : task->child_defs) (void)count_staged(def);
  }
  staged_.push_back(std::move(task));
}

bool Scheduler::count_staged(const TaskDefRef& def) {
  ReportCounts& block = report_.block(def->report_block());
  if (add_def(def)) {
    ++block.n_expected;
    ++report_.n_total;
    return false;
  }
  ++block.n_pending_retry;
  ++block.n_total_retries;
  return true;
}

std::vector<TaskRef> Scheduler::take_staged_tasks() {
  if (!staged_.empty()) QUON_LOG_INFO(SCHEDULER_LOG_TARGET, "Taking {} staged tasks for scheduling", staged_.size());
  return std::exchange(staged_, {});
}

void Scheduler::add_worker_tasks(ChildNum worker, std::span<const TaskRef> tasks) {
  WorkerLink* l = link(worker);
  if (l == nullptr) {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "No worker #{} to assign {} tasks to", worker, tasks.size());
    return;
  }
  idle_.erase(worker);
  for (const auto& t : tasks) {
    tasks_[t->index()] = t;
    add_def(t->def);
    pending_.insert(t->index());
  }
  size_t i = 0;
  while (i < tasks.size()) {
    const QueueId q = tasks[i]->def->queue;
    size_t j = i + 1;
    while (j < tasks.size() && tasks[j]->def->queue == q) ++j;
    l->add(q, tasks.subspan(i, j - i), *hub_);
    i = j;
  }
}

void Scheduler::add_pool_tasks(std::span<const TaskRef> tasks) {
  if (tasks.empty() || withdrawn_) return;
  for (const auto& t : tasks) {
    tasks_[t->index()] = t;
    add_def(t->def);
    pending_.insert(t->index());
    pool_.push_back(t);
  }
  std::stable_sort(pool_.begin(), pool_.end(),
                   [](const TaskRef& a, const TaskRef& b) { return a->order() < b->order(); });
  // Workers that ran dry before these came wait for a rebalance.
  if (!idle_.empty()) request_rebalance();
}

size_t Scheduler::pool_takeable(const WorkerLink& thief, std::optional<uint64_t> after) const {
  if (pool_.empty() || !after) return 0;
  const size_t first =
      static_cast<size_t>(std::upper_bound(pool_.begin(), pool_.end(), *after,
                                           [](uint64_t o, const TaskRef& t) { return o < t->order(); }) -
                          pool_.begin());
  if (first == 0) return 0;
  // Tasks before the thief's order wait for a live worker that has not
  // passed them; when there is none (every live process was given a later
  // task, which retries can bring about), the thief takes them.
  const uint64_t front = pool_.front()->order();
  for (const auto& [num, lp] : links_) {
    const WorkerLink& l = *lp;
    if (&l == &thief || !(l.state == WorkerState::Idle || l.is_busy())) continue;
    const std::optional<uint64_t> reached = l.order_reached();
    if (!reached || *reached < front) return first;
  }
  return 0;
}

void Scheduler::take_from_pool(WorkPlanner& planner, WorkerLink& thief, size_t from) {
  size_t live = 0;
  for (const auto& e : links_) live += e.second->state == WorkerState::Idle || e.second->is_busy() ? 1 : 0;
  // Tasks without an expected time count one unit each.
  Duration total{};
  for (size_t i = from; i < pool_.size(); ++i) total += pool_[i]->def->max_expected_time();
  const bool by_count = total <= Duration{};
  auto weight = [&](size_t i) { return by_count ? Duration{1} : pool_[i]->def->max_expected_time(); };
  if (by_count) total = Duration{static_cast<int64_t>(pool_.size() - from)};
  const Duration share = total / static_cast<int64_t>(2 * std::max<size_t>(live, 1));
  size_t end = from + 1;
  Duration sum = weight(from);
  while (end < pool_.size() && sum + weight(end) <= share) {
    sum += weight(end);
    ++end;
  }
  std::vector<TaskRef> chunk(pool_.begin() + static_cast<ptrdiff_t>(from), pool_.begin() + static_cast<ptrdiff_t>(end));
  pool_.erase(pool_.begin() + static_cast<ptrdiff_t>(from), pool_.begin() + static_cast<ptrdiff_t>(end));
  // The planner sets the chunk's planned times (one entry, starting now).
  WorkPlan plan;
  plan.add_worker(0, Duration{});
  planner.plan(plan, chunk, config_, true);
  QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET, "Worker #{} takes {} tasks from the pool ({} left), first={}", thief.num(),
                 chunk.size(), pool_.size(), chunk.front()->task.name);
  idle_.erase(thief.num());
  thief.add(QueueId::Regular, chunk, *hub_);
}

void Scheduler::set_retry_max_time(Duration d) {
  config_.retry_max_time = d;
  QUON_LOG_INFO(SCHEDULER_LOG_TARGET, "Max time for retrying failed test_defs: {:.3f}s", secs(d));
}

void Scheduler::update_vassal_state(uint64_t node) {
  if (config_.skip_node_state) {
    for (auto& e : links_) e.second->send_queue(*hub_);
    return;
  }
  const uint64_t wpn = parallel_.workers_per_node;
  // The node's links in worker order (the node's numbers may be sparse).
  std::vector<WorkerLink*> members;
  for (auto& e : links_)
    if (e.first / wpn == node) members.push_back(e.second.get());
  std::sort(members.begin(), members.end(),
            [](const WorkerLink* a, const WorkerLink* b) { return a->num() < b->num(); });
  HoldMode mode = HoldMode::Free;
  for (const WorkerLink* m : members) {
    if (std::any_of(m->queues.begin(), m->queues.end(), [](const WorkerQueue& q) { return !q.tasks.empty(); })) {
      mode = HoldMode::NodeBusy;
      break;
    }
  }
  if (WorkerLink* main = link(node * wpn);
      main != nullptr && main->num() / wpn == node && main->queue(QueueId::NodeExclusive).unfinished() > 0) {
    mode = HoldMode::Hold;
  }
  for (WorkerLink* m : members) {
    m->mode = mode;
    m->send_queue(*hub_);
  }
}

void Scheduler::withdraw_work() {
  withdrawn_ = true;
  size_t taken = 0;
  for (auto& [num, l] : links_) {
    l->pending_steal.reset();
    taken += l->withdraw(*hub_);
  }
  QUON_LOG_INFO(SCHEDULER_LOG_TARGET, "Work withdrawn: {} staged tasks dropped, {} asked back from workers",
                staged_.size(), taken);
  staged_.clear();
  pool_.clear();
}

jobs::Duration Scheduler::busy_for(ChildNum worker) const {
  auto it = link_pos_.find(worker);
  if (it == link_pos_.end()) return WORKER_GONE_START;
  const WorkerLink& l = *links_[it->second].second;
  if (l.state == WorkerState::Disconnected || l.state == WorkerState::Failed) return WORKER_GONE_START;
  const Instant t = now();
  Duration left{};
  for (QueueId q : {QueueId::NodeExclusive, QueueId::MainOnly, QueueId::Regular}) left += l.time_left_for(q, t);
  return left;
}

size_t Scheduler::workers_holding_work() const {
  return static_cast<size_t>(
      std::count_if(links_.begin(), links_.end(), [](const auto& e) { return e.second->holds_work(); }));
}

void Scheduler::handle_work_request(ChildNum worker, uint64_t finished, uint64_t assigned) {
  WorkerLink* l = link(worker);
  if (l == nullptr) {
    QUON_LOG_WARN(SCHEDULER_LOG_TARGET, "Work request from unknown worker #{}, ignoring", worker);
    return;
  }
  // A request that crossed a batch on its way says nothing of that batch.
  l->assigns_done = std::max(l->assigns_done, std::min(assigned, l->assigns_sent));
  if (l->state == WorkerState::WorkSent) {
    QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET,
                   "Worker #{} requested work that was already sent, last_finished={} < sent_pos={}", worker, finished,
                   l->current_queue().sent_pos);
    return;
  }
  l->state = WorkerState::Idle;
  const WorkerQueue& cq = l->current_queue();
  if (std::max(cq.sent_pos, cq.cur_pos) < cq.tasks.size()) {
    l->send_queue(*hub_);
    return;
  }
  update_vassal_state(worker / parallel_.workers_per_node);
  if (l->state == WorkerState::Idle) {
    idle_.insert(worker);
    request_rebalance();
  }
}

void Scheduler::handle_finished(ChildNum worker, TaskFinishedMsg report, std::vector<SchedulerEvent>& events) {
  if (report.task_id.parent) {
    handle_child_finished(worker, std::move(report), events);
    return;
  }
  auto it = tasks_.find(report.task_id.index);
  if (it == tasks_.end()) {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Worker #{} reported unknown task #{}, ignoring", worker, report.task_id);
    return;
  }
  const TaskRef task = it->second;
  const db::Span& span = report.span;
  const Duration elapsed{static_cast<int64_t>(std::min<uint64_t>(span.elapsed, std::numeric_limits<int64_t>::max()))};
  const bool was_pending = pending_.erase(task->index()) > 0;
  const bool retry = was_pending && retry_staged_.erase(task->index()) > 0;
  if (task->child_defs.empty()) count_finished(*task->def, span, was_pending, retry, worker, report.task_id);
  task->time_delta = secs(elapsed) - secs(task->planned_time);

  WorkerLink* l = link(worker);
  bool queue_finished = false;
  if (l != nullptr) {
    if (l->get_current_match(report.task_id, true) != nullptr) {
      WorkerQueue& cq = l->current_queue();
      ++cq.cur_pos;
      l->delta_sum += task->time_delta;
      queue_finished = cq.cur_pos >= cq.tasks.size();
    } else if (report.now_idle) {
      l->state = WorkerState::Idle;
      idle_.insert(worker);
    }
    l->last_finished_at = now();
  }
  hooks_->log_progress(*this, span, worker, was_pending, *task);
  if (queue_finished) {
    update_vassal_state(worker / parallel_.workers_per_node);
    if (l->state == WorkerState::Idle) idle_.insert(worker);
  }
  if (was_pending) events.push_back({SchedulerEvent::TaskFinished{worker, std::move(report)}});
}

// One finished run of `def` into the job report: the definition's counters,
// then its block's rows. `first`: the task (or group test) had not reported
// yet; a repeated report leaves the counts where they were. `retry`: the task
// was staged as a retry.
//
// A definition counts once, in the class of its first finished run, as in a
// plain run that runs each test once: a failure that passes when run again
// (a flaky test, or one that the tests run in between mended) stays a
// failure. Later runs only add their time to that class.
void Scheduler::count_finished(TaskDef& def, const db::Span& span, bool first, bool retry, ChildNum worker,
                               const TaskId& id) {
  const SpanResult result = tracer::span_result_from_u8(span.result).value_or(SpanResult::NOT_SET);
  const Duration elapsed{static_cast<int64_t>(std::min<uint64_t>(span.elapsed, std::numeric_limits<int64_t>::max()))};
  const SpanResult prev_result = def.last_result;
  const Duration prev_total = def.total_time;

  def.total_time += elapsed;
  ++def.run_count;
  def.last_result = result;
  if (def.run_count == 1) def.first_result = result;
  // The explanation is the counted run's; a later run's only where it had none.
  if (def.run_count == 1 || !def.error) def.update_error(span.error);

  ReportCounts& block = report_.block(def.report_block());
  ResultTotal& row = block.row(def.first_result);
  if (def.run_count > 1) {
    row.num = sat_sub(row.num, 1);
    row.nanos = sat_sub(row.nanos, nanos_of(prev_total));
    if (is_failed_result(prev_result) && is_pass(result)) {
      QUON_LOG_INFO(SCHEDULER_LOG_TARGET, "Test {} is flaky, fixed on attempt {}", span.name, def.run_count);
    }
  }
  ++row.num;
  row.nanos += nanos_of(def.total_time);
  if (first) {
    if (retry) block.n_pending_retry = sat_sub(block.n_pending_retry, 1);
  } else if (result == prev_result) {
    QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET, "Task finished again from worker #{}: index #{} result={}  {}", worker, id,
                   tracer::span_result_name(result), span.name);
  } else {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET,
                   "Task finished again with different result from worker #{}: index #{} prev_result={} "
                   "new_result={} name={}",
                   worker, id, tracer::span_result_name(prev_result), tracer::span_result_name(result), span.name);
  }
}

// A test inside a Group task names the group as its parent. The group stays
// the worker's current task until its own report; each child's first report
// goes to the test layer, which counts and retries the tests of a group.
void Scheduler::handle_child_finished(ChildNum worker, TaskFinishedMsg report, std::vector<SchedulerEvent>& events) {
  const uint64_t parent = *report.task_id.parent;
  auto it = tasks_.find(parent);
  if (it == tasks_.end() || report.task_id.index >= it->second->task.children.size()) {
    QUON_LOG_ERROR(SCHEDULER_LOG_TARGET, "Worker #{} reported unknown task #{}, ignoring", worker, report.task_id);
    return;
  }
  const Task& group = *it->second;
  const bool first = finished_children_.insert({parent, report.task_id.index}).second;
  if (report.task_id.index < group.child_defs.size()) {
    count_finished(*group.child_defs[report.task_id.index], report.span, first, false, worker, report.task_id);
  } else if (!first) {
    QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET, "Task finished again from worker #{}: index #{}  {}", worker, report.task_id,
                   report.span.name);
  }
  if (WorkerLink* l = link(worker)) l->last_finished_at = now();
  if (first) events.push_back({SchedulerEvent::TaskFinished{worker, std::move(report)}});
}

// ---- rebalancing ----

void Scheduler::request_rebalance() {
  if (!rebalance_at_) rebalance_at_ = now() + config_.rebalance_delay;
}

void Scheduler::check_rebalance(WorkPlanner& planner) {
  if (!rebalance_at_ || now() < *rebalance_at_) return;
  rebalance_at_.reset();
  if (withdrawn_ || !config_.work_stealing || idle_.empty()) return;
  // Every waiting worker tries, in worker order: one thief per rebalance
  // left the others idle until some later start report asked again, which
  // on a run's tail could be never. A thief that finds nothing goes back to
  // `idle_` and waits for the next request.
  std::vector<ChildNum> thieves(idle_.begin(), idle_.end());
  std::sort(thieves.begin(), thieves.end());
  last_task_free_at_.reset();
  for (ChildNum thief : thieves) {
    idle_.erase(thief);
    try_steal(planner, thief);
  }
  // Workers still waiting while tests remain look again a little later: a
  // victim's time left grows while its current test overruns, and its last
  // queued test may be taken once that test has run long (see
  // try_steal_queue); no report would ask for that rebalance. The look comes
  // when that last task becomes free, if sooner: at the next whole second a
  // waiting worker lost up to a second on the run's tail each time.
  if (!idle_.empty() && !pending_.empty()) {
    Instant at = now() + IDLE_RECHECK;
    if (last_task_free_at_ && *last_task_free_at_ < at) at = *last_task_free_at_;
    rebalance_at_ = at;
  }
}

bool Scheduler::try_steal(WorkPlanner& planner, ChildNum thief) {
  WorkerLink* l = link(thief);
  if (l == nullptr) return false;
  l->state = WorkerState::Idle;
  if (thief % parallel_.workers_per_node != 0) {
    if (l->mode == HoldMode::Hold) {
      idle_.insert(thief);
      return false;
    }
    return try_steal_queue(planner, thief, QueueId::Regular);
  }
  if (l->mode != HoldMode::NodeBusy && try_steal_queue(planner, thief, QueueId::NodeExclusive)) return true;
  if (try_steal_queue(planner, thief, QueueId::MainOnly)) return true;
  return try_steal_queue(planner, thief, QueueId::Regular);
}

bool Scheduler::try_steal_queue(WorkPlanner& planner, ChildNum thief, QueueId q) {
  WorkerLink* thief_link = link(thief);
  if (thief_link == nullptr) return false;
  const uint64_t wpn = parallel_.workers_per_node;
  const Instant t = now();
  uint64_t unsynced = 0, finishing = 0, empty = 0, bad_split = 0, minimal_work = 0;
  Duration best_left{};
  WorkerLink* best = nullptr;
  // The thief's process takes only tasks after those it was given: each
  // process runs its tests in collection order. So a steal moves the thief
  // past every victim whose tasks come before the ones it takes, and it can
  // never help those again: the victim whose takeable tasks come first in
  // collection order is robbed first (a victim that is gone before any: its
  // tasks wait for a thief), and the time left decides only between equals.
  // Robbing the victim with the most left first, the worker of the first
  // tests could jump to the last range and leave the middle ones to run
  // alone however long they overran.
  const std::optional<uint64_t> after = thief_link->order_reached();
  std::pair<bool, uint64_t> best_rank{true, std::numeric_limits<uint64_t>::max()};
  for (auto& [num, lp] : links_) {
    if (num == thief) continue;
    WorkerLink& v = *lp;
    if (q != QueueId::Regular && num % wpn != 0) continue;
    // A victim that has not answered a steal yet: what it holds is unknown
    // until it does.
    if (v.state == WorkerState::WorkSent || v.pending_steal) {
      ++unsynced;
      continue;
    }
    const bool running = v.cur_queue == q && v.state == WorkerState::Active;
    const WorkerQueue& wq = v.queue(q);
    const size_t first = wq.first_stealable(running);
    const size_t beyond = wq.tasks.size() - first;
    const size_t takeable = v.is_gone() ? first : wq.first_after(first, after);
    if (beyond == 0 || takeable == wq.tasks.size()) {
      ++empty;
      continue;
    }
    const std::pair<bool, uint64_t> rank{!v.is_gone(), wq.tasks[takeable]->order()};
    const Duration left = v.time_left_for(q, t);
    if (running) {
      // One task left after the running one is the victim's next, unless the
      // running one has overrun: once it has run past the planned time of
      // the one left (and past a report interval, so that the worker, which
      // sends what it finished before it starts its last queued task, is
      // known not to have started it), an idle worker takes it.
      const Duration wait = std::max(LAST_TASK_WAIT, wq.tasks.back()->planned_time);
      const Duration ran = v.current_task_ran(t);
      if (beyond == 1 && !(ran > wait)) {
        ++finishing;
        const Instant free_at = t + (wait - ran) + LAST_TASK_MARGIN;
        if (!last_task_free_at_ || free_at < *last_task_free_at_) last_task_free_at_ = free_at;
        continue;
      }
      if (left < config_.min_resolution) {
        QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET,
                       "cannot steal from worker #{} {}: time_left={:.3f}s < min_resolution={:.1f}s", num, q,
                       secs(left), secs(config_.min_resolution));
        ++minimal_work;
        continue;
      }
    }
    if (best != nullptr && (rank > best_rank || (rank == best_rank && !(left > best_left)))) continue;
    if (!(left > Duration{})) continue;
    const StealPlan sp = v.plan_stealing(q, planner, config_, false, t, after);
    if (!sp.plan.split_is_valid(2, sp.tasks.size()) || (running && sp.plan.max_time > left)) {
      QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET,
                     "cannot steal from worker #{} {} state={}: split failed: n_assigned={} tests_left={} "
                     "max_time={:.3f}s > candidate_left={:.3f}s",
                     num, q, v.state, sp.plan.n_assigned, wq.unfinished(), secs(sp.plan.max_time), secs(left));
      ++bad_split;
      continue;
    }
    best = &v;
    best_left = left;
    best_rank = rank;
  }
  // The pool's tasks come after those of the plan's ranges: robbed like a
  // victim, by the same rank.
  if (q == QueueId::Regular && !pool_.empty()) {
    const size_t from = pool_takeable(*thief_link, after);
    if (from < pool_.size() && (best == nullptr || std::pair{true, pool_[from]->order()} < best_rank)) {
      take_from_pool(planner, *thief_link, from);
      update_vassal_state(thief / wpn);
      return true;
    }
  }
  if (best != nullptr && best->steal(q, planner, config_, *thief_link, *hub_, t)) {
    update_vassal_state(thief / wpn);
    return true;
  }
  if (q == QueueId::Regular) {
    QUON_LOG_DEBUG(SCHEDULER_LOG_TARGET,
                   "Worker #{} cannot steal work from {} others, unsynced={} finishing={} empty={} bad_split={} "
                   "minimal_work={}, tasks_left={}",
                   thief, links_.size() - 1, unsynced, finishing, empty, bad_split, minimal_work, pending_.size());
    idle_.insert(thief);
  }
  return false;
}

}  // namespace quon::scheduler
