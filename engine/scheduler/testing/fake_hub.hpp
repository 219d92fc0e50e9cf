// Helpers of the scheduler's tests: an in-process hub that records what is
// sent and replays scripted poll results, a clock the test moves, a planner
// that cuts lists where it is told, and task builders.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "hub/traits.hpp"
#include "scheduler/client.hpp"
#include "scheduler/protocol.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/work_plan.hpp"

namespace quon::scheduler::testing {

using namespace std::chrono_literals;

// All recorded and scripted data sits behind the shared `state` pointer, so a test can copy that
// pointer, hand the hub over and still script polls and inspect traffic. No lock guards it.
class FakeHub final : public hub::Hub {
 public:
  struct State {
    // Raw payloads in sending order; sends refused through `fail_send` are not recorded.
    std::vector<std::pair<hub::ClientKey, std::vector<uint8_t>>> sent;
    std::vector<hub::ClientKey> closed;
    // Results are taken from the front, one per poll. An entry may also be an error, which a test
    // must add here directly because `push` wraps only event lists.
    std::deque<hub::Result<std::vector<hub::PollEvent>>> polls;
    std::unordered_set<hub::ClientKey> fail_send;
    int poll_calls = 0;
    std::vector<hub::Duration> poll_timeouts;  // the time-out of every poll

    // The messages sent to `key`, decoded.
    std::vector<Sched2WorkerMsg> to(const hub::ClientKey& key) const {
      std::vector<Sched2WorkerMsg> out;
      for (const auto& [k, bytes] : sent)
        if (k == key) {
          auto m = Sched2WorkerMsg::decode(bytes);
          // A payload that does not decode is left out silently, so the list can be shorter than
          // the number of sends.
          if (m) out.push_back(std::move(*m));
        }
      return out;
    }
    // The task names of every AssignWork sent to `key`, one list per batch.
    std::vector<std::vector<std::string>> batches(const hub::ClientKey& key) const {
      std::vector<std::vector<std::string>> out;
      for (const auto& m : to(key))
        if (auto* a = m.get_if<Sched2WorkerMsg::AssignWork>()) {
          // Opened before the names are added, so an assignment without tasks still appears as an
          // empty batch.
          out.emplace_back();
          for (const auto& t : a->tasks) out.back().push_back(t.name);
        }
      return out;
    }
    void push(std::vector<hub::PollEvent> events) { polls.emplace_back(std::move(events)); }
  };

  FakeHub() : state(std::make_shared<State>()) {}

  // Returns at once whatever the time-out, and ignores the descriptors. An exhausted script gives
  // an empty event list, not an error; time passes only if the test moves its own clock.
  hub::Result<std::vector<hub::PollEvent>> poll(hub::Duration timeout, std::span<const int>) override {
    ++state->poll_calls;
    state->poll_timeouts.push_back(timeout);
    if (state->polls.empty()) return std::vector<hub::PollEvent>{};
    auto r = std::move(state->polls.front());
    state->polls.pop_front();
    return r;
  }
  hub::Result<void> send(const hub::ClientKey& key, std::span<const uint8_t> payload) override {
    if (state->fail_send.contains(key))
      return std::unexpected(hub::Error::io(infra::ErrorKind::BrokenPipe, "peer gone"));
    // The span is only a view of the caller's buffer, so the bytes are copied to outlive the call.
    state->sent.emplace_back(key, std::vector<uint8_t>(payload.begin(), payload.end()));
    return {};
  }
  hub::Result<void> close(const hub::ClientKey& key) override {
    state->closed.push_back(key);
    return {};
  }

  std::shared_ptr<State> state;
};

// Copies of this struct and the clocks made from it share one instant, so `advance` on any copy is
// seen by all of them. The returned clock holds the pointer itself and stays valid after the
// struct is gone.
struct ManualClock {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(std::chrono::steady_clock::time_point{} + 1000s);
  Clock clock() const {
    return [p = now] { return *p; };
  }
  void advance(jobs::Duration d) const { *now += d; }
};

// Splits a list at `cut(n)` (half by default): the first part 0..k, the
// second k..n; end times are start times plus the planned times.
class CutPlanner final : public WorkPlanner {
 public:
  std::function<size_t(size_t)> cut = [](size_t n) { return n / 2; };
  int calls = 0;
  std::vector<bool> flags;

  // Records the call and its `for_steal` flag, then fills in the plan. Five tasks with the default
  // cut give k = 2: ranges 0..2 and 2..5.
  void plan(WorkPlan& plan, std::span<const jobs::TaskRef> tasks, const jobs::SchedulerConfig&,
            bool for_steal) override {
    ++calls;
    flags.push_back(for_steal);
    const size_t n = tasks.size();
    // Clamped so that a test's `cut` may return more than the list holds; the second range is then
    // empty.
    const size_t k = std::min(cut(n), n);
    const size_t bounds[3] = {0, k, n};
    plan.max_time = {};
    plan.n_assigned = 0;
    // Workers past the second keep the ranges they had. With a single worker only 0..k is assigned
    // and the rest of the list stays out of the plan.
    for (size_t i = 0; i < plan.workers.size() && i < 2; ++i) {
      auto& w = plan.workers[i];
      w.start = bounds[i];
      w.end = bounds[i + 1];
      jobs::Duration sum{};
      for (size_t j = w.start; j < w.end; ++j) sum += tasks[j]->planned_time;
      w.end_time = w.start_time + sum;
      // A worker with an empty range still counts here through its start time, but not in
      // `n_assigned`.
      plan.max_time = std::max(plan.max_time, w.end_time);
      if (w.end > w.start) ++plan.n_assigned;
    }
  }
};

// The default counts of 1 and 1 make `report_block` give Selected; pass a baseline of 0 for a New
// test.
inline jobs::TaskDefRef make_def(std::string name, jobs::QueueId queue = jobs::QueueId::Regular, uint8_t baseline = 1,
                                 uint8_t selected = 1) {
  auto def = std::make_shared<jobs::TaskDef>();
  def->name = std::move(name);
  def->queue = queue;
  def->select.baseline_count = baseline;
  def->select.selected_count = selected;
  return def;
}

inline jobs::TaskRef make_task(uint64_t index, jobs::TaskDefRef def, jobs::Duration planned = 1s, uint8_t attempt = 1) {
  // The name must be read from `def` before it is moved into the task below.
  auto t = std::make_shared<jobs::Task>();
  t->task.name = def->name;
  t->task.id = jobs::TaskId{index, std::nullopt};
  t->task.attempt = attempt;
  t->def = std::move(def);
  t->planned_time = planned;
  return t;
}

// Every call makes a fresh definition; tasks that must share one, such as two attempts of a test,
// need the overload above.
inline jobs::TaskRef make_task(uint64_t index, std::string name, jobs::QueueId queue = jobs::QueueId::Regular,
                               jobs::Duration planned = 1s) {
  return make_task(index, make_def(std::move(name), queue), planned);
}

// The payload goes through the real encoder, so the receiving code decodes it as it would a
// client's own hello.
inline hub::HelloMsg hello_of(const hub::ClientKey& key, ClientType type = ClientType::Pytest) {
  ClientHelloData d{4242, type, 4, 8};
  return hub::HelloMsg{key, "127.0.0.1:5000<=>127.0.0.1:7000", d.encode()};
}

inline hub::PollEvent hello_event(const hub::ClientKey& key, ClientType type = ClientType::Pytest) {
  return {hub::PollEvent::Hello{hello_of(key, type)}};
}

inline hub::PollEvent worker_msg(ChildNum n, const Worker2SchedMsg& m) {
  return {hub::PollEvent::Message{hub::ClientKey::worker(n), m.encode()}};
}

// The id is built as in `make_task`, so equal indexes refer to the same task. `elapsed` is sent as
// the raw tick count of `jobs::Duration` and must not be negative, since the cast to unsigned
// would wrap.
inline TaskFinishedMsg finished(uint64_t index, tracer::SpanResult result, jobs::Duration elapsed = 1s,
                                std::string name = "t", std::string error = {}, bool now_idle = false) {
  TaskFinishedMsg m;
  m.task_id = jobs::TaskId{index, std::nullopt};
  m.span.name = std::move(name);
  m.span.result = tracer::to_u8(result);
  m.span.elapsed = static_cast<uint64_t>(elapsed.count());
  m.span.error = std::move(error);
  m.now_idle = now_idle;
  return m;
}

inline hub::PollEvent finished_event(ChildNum n, const TaskFinishedMsg& m) {
  return worker_msg(n, Worker2SchedMsg{Worker2SchedMsg::TaskFinished{m}});
}

// Carries only the task id, which must equal the index given to `make_task` for the scheduler to
// find the task.
inline hub::PollEvent started_event(ChildNum n, uint64_t index) {
  return worker_msg(n, Worker2SchedMsg{Worker2SchedMsg::TaskStarted{jobs::TaskId{index, std::nullopt}}});
}

}  // namespace quon::scheduler::testing
