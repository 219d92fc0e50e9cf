// The scheduler with the master's real hub over TCP on the loopback and
// in-process workers that speak the worker side of the protocol: batches go
// out on work requests, results come back, a failed test is retried, and the
// work of a worker that dies mid-batch is stolen by an idle one.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "hub/direct_factory.hpp"
#include "infra/testing/assert_ok.hpp"
#include "scheduler/parallel_config.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/testing/fake_hub.hpp"
#include "scheduler/testing/roles.hpp"

namespace quon::scheduler {

using jobs::Duration;
using jobs::JobRef;
using jobs::ParallelConfig;
using jobs::TaskDefRef;
using jobs::TaskRef;
using jobs::WorkerTask;

namespace {

using namespace testing;
using tracer::SpanResult;

// A worker's side: queues AssignWork, gives back StealWork from the end of
// its queue, runs one task per step with the result `outcome` gives.
class FakeWorker {
 public:
  FakeWorker(const std::string& addr, ChildNum num, hub::SessionSecret secret) : num_(num) {
    hub::direct::DirectSocketFactory factory(addr, true, std::move(secret));
    auto conn = factory.connect(hub::ClientKey::worker(num), ClientHelloData::create(ClientType::Pytest).encode());
    EXPECT_OK(conn);
    if (conn) conn_ = std::move(*conn);
  }

  void send(const Worker2SchedMsg& m) { ASSERT_OK(hub::client_send_msg(*conn_, m)); }

  // Reads what has arrived; returns false once the connection is gone.
  void drain() {
    while (conn_) {
      auto r = conn_->read(Duration{0});
      ASSERT_OK(r);
      if (!r->is_data()) return;
      if (!got_reply_) {
        got_reply_ = true;  // the hello reply
        continue;
      }
      auto m = Sched2WorkerMsg::decode(r->payload);
      ASSERT_OK(m);
      if (auto* a = m->get_if<Sched2WorkerMsg::AssignWork>()) {
        ++batches;
        queue_.insert(queue_.end(), a->tasks.begin(), a->tasks.end());
      } else if (auto* s = m->get_if<Sched2WorkerMsg::StealWork>()) {
        for (uint64_t i = 0; i < s->count && !queue_.empty(); ++i) queue_.pop_back();
        ++steals;
      }
    }
  }

  // Runs the next queued task, or asks for work once when the queue is empty.
  void step(const std::function<SpanResult(const WorkerTask&)>& outcome) {
    drain();
    if (!conn_) return;
    if (queue_.empty()) {
      if (!asked_) send(Worker2SchedMsg{Worker2SchedMsg::RequestWork{done_}});
      asked_ = true;
      return;
    }
    asked_ = false;
    const WorkerTask t = queue_.front();
    queue_.pop_front();
    send(Worker2SchedMsg{Worker2SchedMsg::TaskStarted{t.id}});
    TaskFinishedMsg f;
    f.task_id = t.id;
    f.span.name = t.name;
    f.span.result = tracer::to_u8(outcome(t));
    f.span.elapsed = 1'000'000;
    send(Worker2SchedMsg{Worker2SchedMsg::TaskFinished{f}});
    ++done_;
    ran.push_back(t.name);
  }

  // Starts the first queued task and then drops the connection.
  void die_after_start() {
    drain();
    ASSERT_FALSE(queue_.empty());
    send(Worker2SchedMsg{Worker2SchedMsg::TaskStarted{queue_.front().id}});
    conn_.reset();
  }

  bool has_work() const { return !queue_.empty(); }
  ChildNum num() const { return num_; }

  std::vector<std::string> ran;
  int batches = 0, steals = 0;

 private:
  ChildNum num_;
  std::unique_ptr<hub::ClientConn> conn_;
  std::deque<WorkerTask> queue_;
  bool got_reply_ = false, asked_ = false;
  uint64_t done_ = 0;
};

TEST(SchedulerOverTcp, BatchesResultsRetriesAndAWorkerThatDies) {
  env::EnvConfig e;
  e.master_default_port = 0;
  const ParallelConfig parallel{"s", 4, 0, 1, 3};
  auto master = new_master(testing::insecure_role(e), parallel, JobRef{}, true);
  ASSERT_OK(master);
  const std::string addr = master->session.master_addr;
  const hub::SessionSecret secret = master->session.secret;
  ManualClock clock;
  auto made = Scheduler::create({}, parallel, std::move(master->hub), {}, e, {}, clock.clock());
  ASSERT_OK(made);
  Scheduler& sched = **made;
  for (ChildNum n = 0; n < 3; ++n) sched.add_worker(n, ClientType::Pytest);

  // The plan: worker 0 runs a..d, worker 1 runs e..f, worker 2 nothing.
  std::map<std::string, TaskDefRef> defs;
  std::vector<TaskRef> for0, for1;
  uint64_t index = 0;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    defs[name] = make_def(name);
    auto t = make_task(++index, defs[name]);
    sched.stage_task(t);
    (index <= 4 ? for0 : for1).push_back(t);
  }
  ASSERT_EQ(sched.take_staged_tasks().size(), 6u);
  sched.add_worker_tasks(0, for0);
  sched.add_worker_tasks(1, for1);
  sched.finish_init();

  std::vector<std::unique_ptr<FakeWorker>> workers;
  for (ChildNum n = 0; n < 3; ++n) workers.push_back(std::make_unique<FakeWorker>(addr, n, secret));

  size_t connected = 0;
  std::vector<std::string> finished_names;
  CutPlanner planner;
  planner.cut = [](size_t n) { return n; };  // a thief takes the whole list
  auto poll_once = [&] {
    sched.check_rebalance(planner);
    auto events =
        sched.poll(std::chrono::milliseconds(20), [](const hub::HelloMsg&) { return std::vector<uint8_t>{0}; });
    ASSERT_OK(events);
    for (const auto& ev : *events) {
      if (ev.get_if<SchedulerEvent::Connected>()) ++connected;
      if (auto* f = ev.get_if<SchedulerEvent::TaskFinished>()) {
        finished_names.push_back(f->msg.span.name);
        // The test layer's retry: a failed first attempt comes back as a new task.
        if (f->msg.span.result == tracer::to_u8(SpanResult::FAILED)) {
          auto retry = make_task(++index, defs[f->msg.span.name], 1s, 2);
          sched.stage_task(retry);
          sched.add_worker_tasks(f->worker, sched.take_staged_tasks());
        }
      }
    }
  };
  for (int i = 0; i < 200 && connected < 3; ++i) poll_once();
  ASSERT_EQ(connected, 3u);

  // Every worker asks for work; 0 and 1 get their batches, 2 waits idle.
  for (auto& w : workers) w->send(Worker2SchedMsg{Worker2SchedMsg::RequestWork{0}});
  for (int i = 0; i < 200 && !(workers[0]->has_work() && workers[1]->has_work()); ++i) {
    poll_once();
    workers[0]->drain();
    workers[1]->drain();
  }
  ASSERT_TRUE(workers[0]->has_work() && workers[1]->has_work());
  for (int i = 0; i < 200 && !sched.idle().contains(2); ++i) poll_once();
  ASSERT_TRUE(sched.idle().contains(2));

  // Worker 1 starts "e" and dies; its work is stolen by worker 2 at the next rebalance.
  workers[1]->die_after_start();
  for (int i = 0; i < 200 && sched.link(1)->state != WorkerState::Disconnected; ++i) poll_once();
  ASSERT_EQ(sched.link(1)->state, WorkerState::Disconnected);
  ASSERT_TRUE(sched.rebalance_at());
  clock.advance(std::chrono::seconds(1));

  std::function<SpanResult(const WorkerTask&)> outcome =
      [attempts = std::map<std::string, int>{}](const WorkerTask& t) mutable {
        // "b" fails on its first attempt.
        return (t.name == "b" && ++attempts[t.name] == 1) ? SpanResult::FAILED : SpanResult::OK;
      };
  for (int i = 0; i < 500 && sched.pending_count() > 0; ++i) {
    poll_once();
    workers[0]->step(outcome);
    workers[2]->step(outcome);
  }
  EXPECT_EQ(sched.pending_count(), 0u);
  EXPECT_EQ(workers[0]->ran, (std::vector<std::string>{"a", "b", "c", "d", "b"}));
  EXPECT_EQ(workers[2]->ran, (std::vector<std::string>{"e", "f"}));
  EXPECT_EQ(finished_names.size(), 7u);
  const auto& block = sched.report().selected;
  EXPECT_EQ(block.n_expected, 6u);
  // "b" counts by its first run, failed, though its retry passed.
  EXPECT_EQ(block.passed.num, 5u);
  EXPECT_EQ(block.failed.num, 1u);
  EXPECT_EQ(block.n_total_retries, 1u);
  EXPECT_EQ(block.n_pending_retry, 0u);
  sched.finish();
  EXPECT_EQ(sched.status().result, tracer::to_u8(SpanResult::FAILED));
  EXPECT_EQ(sched.report().error, "");
}

// A client whose hello data does not decode is refused with its connection
// closed, so that it does not wait for a reply; a vassal's also fails the
// poll (its node cannot run without the reply), a worker's does not.
TEST(SchedulerOverTcp, UndecodableHelloIsRefusedAndClosed) {
  struct Case {
    hub::ClientKey key;
    std::string poll_error;  // empty: the poll succeeds
  };
  const Case cases[] = {
      {hub::ClientKey::vassal(0), "Unexpected error decoding hello from vassal"},
      {hub::ClientKey::worker(0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.pretty());
    env::EnvConfig e;
    e.master_default_port = 0;
    const ParallelConfig parallel{"s", 1, 0, 1, 1};
    auto master = new_master(testing::insecure_role(e), parallel, JobRef{}, true);
    ASSERT_OK(master);
    hub::direct::DirectSocketFactory factory(master->session.master_addr, true, master->session.secret);
    auto made = Scheduler::create({}, parallel, std::move(master->hub), {}, e, {});
    ASSERT_OK(made);
    Scheduler& sched = **made;
    sched.add_worker(0, ClientType::Pytest);
    auto conn = factory.connect(c.key, std::vector<uint8_t>{0xff, 0xff, 0xff});
    ASSERT_OK(conn);
    bool answered = false;
    std::string error;
    bool closed = false;
    // Until the poll fails or the client finds its connection closed.
    for (int i = 0; i < 100 && error.empty() && !closed; ++i) {
      auto events = sched.poll(std::chrono::milliseconds(50), [&](const hub::HelloMsg&) {
        answered = true;
        return std::vector<uint8_t>{0};
      });
      if (!events) error = events.error().to_string();
      auto r = (*conn)->read(error.empty() ? Duration{0} : Duration{std::chrono::seconds(10)});
      ASSERT_OK(r);
      closed = r->is_closed();
    }
    EXPECT_FALSE(answered);
    EXPECT_EQ(error, c.poll_error);
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace quon::scheduler
