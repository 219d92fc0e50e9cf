// The scheduler over an in-process hub: hellos and worker messages, batches
// and node holds, finish reports and retries, work requests, signals, the end
// of the run and rebalancing.
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "scheduler/testing/fake_hub.hpp"

namespace quon::scheduler {

using jobs::JobReport;
using jobs::ParallelConfig;
using jobs::QueueId;
using jobs::ResultTotal;
using jobs::SchedulerConfig;
using jobs::Task;
using jobs::TaskId;
using jobs::TaskRef;
using jobs::Uuid;
using jobs::WorkerTask;
using jobs::WorkerTaskKind;

namespace {

using namespace testing;
using tracer::SpanResult;
using Batches = std::vector<std::vector<std::string>>;

struct RecordingHooks final : SchedulerHooks {
  bool terminated = false;
  std::optional<int> signal;
  std::optional<std::string> signal_name;
  int saves = 0, status_logs = 0, pre_forks = 0;
  std::vector<bool> progress_first;
  std::optional<SpanResult> closed_with;
  db::JobStatus saved_row;
  JobReport saved_report;

  bool check_is_terminated() override { return terminated; }
  std::optional<int> received_signal() override { return signal; }
  std::optional<std::string> received_signal_name() override { return signal_name; }
  void save_status(const db::JobStatus& row, const JobReport& report) override {
    ++saves;
    saved_row = row;
    saved_report = report;
  }
  void pre_fork() override { ++pre_forks; }
  void log_status(const Scheduler&, bool) override { ++status_logs; }
  void log_progress(const Scheduler&, const db::Span&, ChildNum, bool first, const Task&) override {
    progress_first.push_back(first);
  }
  void close_trace(SpanResult r) override { closed_with = r; }
};

hub::ClientKey W(ChildNum n) { return hub::ClientKey::worker(n); }

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make(SchedulerConfig config = {}, uint64_t nodes = 2, uint64_t wpn = 2) {
    FakeHub fake;
    hub = fake.state;
    hooks = std::make_shared<RecordingHooks>();
    env::EnvConfig env;
    env.web_addr = "https://quon.example";
    db::JobStatus row;
    row.id.bytes[15] = 1;
    auto s = Scheduler::create(config, ParallelConfig{"s", 8, 0, nodes, wpn}, std::make_unique<FakeHub>(fake), row, env,
                               hooks, clock.clock());
    ASSERT_OK(s);
    sched = std::move(*s);
    for (ChildNum n = 0; n < nodes * wpn; ++n) sched->add_worker(n, ClientType::Pytest);
  }

  // Says hello for the workers and returns the events.
  std::vector<SchedulerEvent> connect(std::initializer_list<ChildNum> workers) {
    std::vector<hub::PollEvent> evs;
    for (ChildNum n : workers) evs.push_back(hello_event(W(n)));
    return step(std::move(evs));
  }

  std::vector<SchedulerEvent> step(std::vector<hub::PollEvent> evs) {
    hub->push(std::move(evs));
    auto r = sched->poll(0s, [this](const hub::HelloMsg& h) {
      hellos.push_back(h.key);
      return std::vector<uint8_t>{0};
    });
    EXPECT_OK(r);
    return r ? *r : std::vector<SchedulerEvent>{};
  }

  Result<std::vector<SchedulerEvent>> try_step(std::vector<hub::PollEvent> evs) {
    hub->push(std::move(evs));
    return sched->poll(0s, [](const hub::HelloMsg&) { return std::vector<uint8_t>{0}; });
  }

  // Stages and assigns tasks to a worker.
  void assign(ChildNum worker, std::vector<TaskRef> tasks) {
    for (auto& t : tasks) sched->stage_task(t);
    auto taken = sched->take_staged_tasks();
    sched->add_worker_tasks(worker, taken);
  }

  ManualClock clock;
  std::shared_ptr<FakeHub::State> hub;
  std::shared_ptr<RecordingHooks> hooks;
  std::unique_ptr<Scheduler> sched;
  std::vector<hub::ClientKey> hellos;
};

TEST_F(SchedulerTest, CreationAndJobUrl) {
  EXPECT_EQ(sched->job_url(), "https://quon.example/jobs/00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(sched->links().size(), 4u);
  EXPECT_FALSE(sched->rebalance_at());
  env::EnvConfig env;
  env.web_addr = "https://a";
  env.public_url = "https://public";
  auto s = Scheduler::create({}, ParallelConfig{"s", 1, 0, 1, 1}, std::make_unique<FakeHub>(), {}, env);
  ASSERT_OK(s);
  EXPECT_EQ((*s)->job_url(), "https://public/jobs/00000000-0000-0000-0000-000000000000");
  auto none = Scheduler::create({}, ParallelConfig{"s", 1, 0, 1, 0}, std::make_unique<FakeHub>(), {}, env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "creating the scheduler: no workers per node");
}

TEST_F(SchedulerTest, StagingCountsDefinitionsAndRetries) {
  log::Capture logs(log::INFO);
  auto def = make_def("t_a", QueueId::Regular, 0, 0);  // block "new"
  sched->stage_task(make_task(1, def));
  sched->stage_task(make_task(2, make_def("t_b", QueueId::Regular, 2, 1)));  // "redundant"
  sched->stage_task(make_task(3, def, 1s, 2));                               // a retry of t_a
  const auto& r = sched->report();
  EXPECT_EQ(r.new_.n_expected, 1u);
  EXPECT_EQ(r.redundant.n_expected, 1u);
  EXPECT_EQ(r.n_total, 2u);
  EXPECT_EQ(r.new_.n_pending_retry, 1u);
  EXPECT_EQ(r.new_.n_total_retries, 1u);
  EXPECT_EQ(sched->take_staged_tasks().size(), 3u);
  EXPECT_TRUE(logs.contains("Taking 3 staged tasks for scheduling"));
  EXPECT_TRUE(sched->take_staged_tasks().empty());
  EXPECT_EQ(logs.messages().size(), 1u);  // an empty take logs nothing
}

TEST_F(SchedulerTest, NodeExclusiveWorkHoldsTheNode) {
  // Assigned before the workers connect, as the test layer does: nothing goes out yet.
  assign(0, {make_task(1, "ne1", QueueId::NodeExclusive), make_task(2, "ne2", QueueId::NodeExclusive),
             make_task(3, "main", QueueId::MainOnly)});
  assign(1, {make_task(4, "r1"), make_task(5, "r2")});
  assign(3, {make_task(6, "r3")});  // node 1 is free
  EXPECT_TRUE(connect({0, 1, 2, 3}).size() == 4);
  EXPECT_TRUE(hub->batches(W(0)).empty());
  sched->finish_init();
  EXPECT_TRUE(sched->report().run_start_time);
  EXPECT_EQ(hub->batches(W(0)), (Batches{{"ne1", "ne2"}}));
  EXPECT_TRUE(hub->batches(W(1)).empty());
  EXPECT_EQ(hub->batches(W(3)), (Batches{{"r3"}}));
  EXPECT_EQ(sched->link(1)->mode, HoldMode::Hold);
  EXPECT_EQ(sched->link(2)->mode, HoldMode::NodeBusy);

  step({started_event(0, 1), finished_event(0, finished(1, SpanResult::OK))});
  EXPECT_TRUE(hub->batches(W(1)).empty());  // one node-exclusive task still to go
  step({started_event(0, 2), finished_event(0, finished(2, SpanResult::OK))});
  // The node is released: the main worker moves on to MainOnly, worker 1 gets its work.
  EXPECT_EQ(hub->batches(W(0)), (Batches{{"ne1", "ne2"}, {"main"}}));
  EXPECT_EQ(hub->batches(W(1)), (Batches{{"r1", "r2"}}));
  EXPECT_EQ(sched->link(1)->mode, HoldMode::NodeBusy);
}

TEST_F(SchedulerTest, AssignmentSplitsRunsByQueueKind) {
  connect({0});
  sched->link(0)->mode = HoldMode::NodeBusy;
  assign(0, {make_task(1, "r1"), make_task(2, "m1", QueueId::MainOnly), make_task(3, "r2"), make_task(4, "r3")});
  const WorkerLink& l = *sched->link(0);
  EXPECT_EQ(l.queue(QueueId::Regular).tasks.size(), 3u);
  EXPECT_EQ(l.queue(QueueId::MainOnly).tasks.size(), 1u);
  EXPECT_EQ(l.queue(QueueId::Regular).tasks[2]->end_offset, 3s);
  // Only the first queue goes out; the rest follow as queues finish.
  EXPECT_EQ(hub->batches(W(0)), (Batches{{"r1"}, {"r2", "r3"}}));
  EXPECT_EQ(sched->pending_count(), 4u);
  EXPECT_EQ(sched->tasks().size(), 4u);
}

TEST_F(SchedulerTest, SkipNodeStateSendsEveryQueueFreely) {
  SchedulerConfig c;
  c.skip_node_state = true;
  make(c);
  EXPECT_EQ(sched->link(1)->mode, HoldMode::NodeBusy);
  connect({0, 1});
  assign(0, {make_task(1, "ne1", QueueId::NodeExclusive)});
  assign(1, {make_task(2, "r1")});
  EXPECT_EQ(hub->batches(W(1)), (Batches{{"r1"}}));
}

TEST_F(SchedulerTest, Hellos) {
  log::Capture logs(log::DEBUG);
  // A worker number that was never registered, or a vassal number past the
  // run's nodes, is no part of the run: refused and closed, without a reply.
  for (const hub::ClientKey& stranger : {W(9), hub::ClientKey::vassal(7)}) {
    const size_t sent = hub->sent.size();
    EXPECT_TRUE(step({hello_event(stranger)}).empty());
    EXPECT_EQ(hub->closed.back(), stranger);
    EXPECT_EQ(sched->link(9), nullptr);
    EXPECT_EQ(hub->sent.size(), sent);
    EXPECT_TRUE(logs.contains(fmt::format("Refusing {}: outside the run's {} range", stranger.pretty(),
                                          stranger.is_worker() ? "worker" : "vassal")));
  }
  EXPECT_TRUE(hellos.empty());

  // A second hello without a disconnect: logged, back to Idle, unfinished work unsent again.
  connect({0});
  assign(0, {make_task(1, "a"), make_task(2, "b")});
  step({started_event(0, 1), finished_event(0, finished(1, SpanResult::OK))});
  EXPECT_EQ(sched->link(0)->queue(QueueId::Regular).sent_pos, 2u);
  EXPECT_EQ(connect({0}).size(), 1u);
  EXPECT_TRUE(logs.contains("worker #0 connected but was already connected, state=Active"));
  EXPECT_EQ(sched->link(0)->queue(QueueId::Regular).sent_pos, 1u);
  EXPECT_EQ(sched->link(0)->state, WorkerState::Idle);

  // A reconnect after a disconnect is counted; its next work request resends from cur_pos.
  auto gone = step({{hub::PollEvent::Disconnect{W(0), "reset"}}});
  EXPECT_EQ(gone, (std::vector<SchedulerEvent>{{SchedulerEvent::Disconnected{W(0), "reset"}}}));
  EXPECT_TRUE(logs.contains("Worker #0 disconnected with 1 unfinished tasks"));
  EXPECT_TRUE(sched->rebalance_at());
  connect({0});
  EXPECT_EQ(sched->link(0)->reconnects, 1u);
  step({worker_msg(0, Worker2SchedMsg{Worker2SchedMsg::RequestWork{1}})});
  EXPECT_EQ(hub->batches(W(0)), (Batches{{"a", "b"}, {"b"}}));

  // A different client type: the reply is sent, but nothing else happens.
  const size_t sent_before = hub->sent.size();
  hub->push({hello_event(W(1), ClientType::Native)});
  auto r = sched->poll(0s, [](const hub::HelloMsg&) { return std::vector<uint8_t>{1}; });
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(hub->sent.size(), sent_before + 1);
  EXPECT_EQ(sched->link(1)->state, WorkerState::NotConnected);
  EXPECT_TRUE(logs.contains("Worker #1 reconnected with different type: old=Pytest new=Native"));

  // Hello data that does not decode: no reply, no event, no handler call.
  hellos.clear();
  auto bad = step({{hub::PollEvent::Hello{hub::HelloMsg{W(2), "c", {1, 2}}}}});
  EXPECT_TRUE(bad.empty());
  EXPECT_TRUE(hellos.empty());
  EXPECT_EQ(hub->sent.size(), sent_before + 1);
  EXPECT_EQ(sched->link(2)->state, WorkerState::NotConnected);

  // A reply that cannot be sent: no link update, no event.
  hub->fail_send.insert(W(3));
  EXPECT_TRUE(connect({3}).empty());
  EXPECT_EQ(sched->link(3)->state, WorkerState::NotConnected);
  EXPECT_TRUE(logs.contains(fmt::format("Error sending hello reply to worker #3: {}",
                                        hub::Error::io(infra::ErrorKind::BrokenPipe, "peer gone"))));

  // Vassals and apps: connected events, no links.
  const hub::ClientKey app = hub::ClientKey::app(Uuid{});
  EXPECT_EQ(step({hello_event(hub::ClientKey::vassal(1)), hello_event(app)}).size(), 2u);
  EXPECT_EQ(sched->links().size(), 4u);
}

TEST_F(SchedulerTest, MessagesBecomeEvents) {
  connect({0});
  assign(0, {make_task(1, "a"), make_task(2, "b"), make_task(3, "c")});
  const hub::ClientKey vassal = hub::ClientKey::vassal(0);
  auto evs = step({
      {hub::PollEvent::Message{vassal, {7, 7}}},
      started_event(0, 1),
      worker_msg(0, Worker2SchedMsg{Worker2SchedMsg::Ext{{5}}}),
      worker_msg(0, Worker2SchedMsg{Worker2SchedMsg::FinishedBatch{{finished(1, SpanResult::OK)}, {}, false}}),
      worker_msg(0, Worker2SchedMsg{Worker2SchedMsg::FinishedBatch{
                        {finished(2, SpanResult::OK), finished(3, SpanResult::SKIPPED_IN_CODE)}, {9, 9}, true}}),
  });
  ASSERT_EQ(evs.size(), 7u);
  EXPECT_EQ(evs[0], (SchedulerEvent{SchedulerEvent::Message{vassal, {7, 7}}}));
  EXPECT_EQ(evs[1], (SchedulerEvent{SchedulerEvent::TaskStarted{0, TaskId{1, std::nullopt}}}));
  EXPECT_EQ(evs[2], (SchedulerEvent{SchedulerEvent::Message{W(0), {5}}}));
  EXPECT_EQ(evs[3], (SchedulerEvent{SchedulerEvent::TaskFinished{0, finished(1, SpanResult::OK)}}));
  EXPECT_NE(evs[4].get_if<SchedulerEvent::TaskFinished>(), nullptr);
  EXPECT_NE(evs[5].get_if<SchedulerEvent::TaskFinished>(), nullptr);
  EXPECT_EQ(evs[6], (SchedulerEvent{SchedulerEvent::Message{W(0), {9, 9}}}));
  // A start after a batch was sent requests a rebalance, due at once (no
  // delay by default).
  ASSERT_TRUE(sched->rebalance_at());
  EXPECT_EQ(*sched->rebalance_at(), *clock.now);
  // request_more: the worker has nothing left and waits in idle.
  EXPECT_EQ(sched->link(0)->state, WorkerState::Idle);
  EXPECT_TRUE(sched->idle().contains(0));
  EXPECT_EQ(sched->report().selected.passed.num, 2u);
  EXPECT_EQ(sched->report().selected.skipped_in_code.num, 1u);
  EXPECT_EQ(hooks->progress_first, (std::vector<bool>{true, true, true}));

  // A frame that does not decode ends the step.
  auto bad = try_step({{hub::PollEvent::Message{W(0), {0xff}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(bad.error().to_string().starts_with("reading worker2sched msg: ")) << bad.error().to_string();
  // Messages from a worker without a link, and reports of tasks never assigned, are ignored.
  EXPECT_TRUE(step({started_event(42, 1), finished_event(0, finished(99, SpanResult::OK))}).empty());
}

TEST_F(SchedulerTest, RetriesFlakyTestsAndRepeatedReports) {
  log::Capture logs(log::DEBUG);
  connect({0});
  auto def = make_def("t_flaky");
  assign(0, {make_task(1, def)});
  step({finished_event(0, finished(1, SpanResult::FAILED, 2s, "t_flaky", "assert 0"))});
  EXPECT_EQ(sched->report().selected.failed, (ResultTotal{1, 2'000'000'000}));
  // The retry is staged as a new task of the same definition.
  assign(0, {make_task(2, def, 1s, 2)});
  EXPECT_EQ(sched->report().selected.n_pending_retry, 1u);
  auto evs = step({finished_event(0, finished(2, SpanResult::OK, 3s, "t_flaky"))});
  EXPECT_EQ(evs.size(), 1u);
  // Counted once, by its first run, with the time of both runs: a test whose
  // retry passes is still a failure of the run.
  const auto& block = sched->report().selected;
  EXPECT_EQ(block.failed, (ResultTotal{1, 5'000'000'000}));
  EXPECT_EQ(block.passed, (ResultTotal{0, 0}));
  EXPECT_EQ(block.n_pending_retry, 0u);
  EXPECT_EQ(block.n_total_retries, 1u);
  EXPECT_EQ(block.n_expected, 1u);
  EXPECT_EQ(def->error, "assert 0");
  EXPECT_EQ(def->first_result, SpanResult::FAILED);
  EXPECT_EQ(def->last_result, SpanResult::OK);
  EXPECT_TRUE(logs.contains("Test t_flaky is flaky, fixed on attempt 2"));

  // The same task reported again: counts stay, time grows, no event.
  auto again = step({finished_event(0, finished(2, SpanResult::OK, 1s, "t_flaky"))});
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(sched->report().selected.failed, (ResultTotal{1, 6'000'000'000}));
  EXPECT_TRUE(logs.contains("Task finished again from worker #0: index #2 result=OK  t_flaky"));
  EXPECT_TRUE(step({finished_event(0, finished(2, SpanResult::FAILED, 1s, "t_flaky"))}).empty());
  EXPECT_EQ(sched->report().selected.passed.num, 0u);
  EXPECT_EQ(sched->report().selected.failed.num, 1u);
  EXPECT_TRUE(
      logs.contains("Task finished again with different result from worker #0: index #2 prev_result=OK "
                    "new_result=FAILED name=t_flaky"));
  EXPECT_EQ(hooks->progress_first, (std::vector<bool>{true, true, false, false}));
  sched->finish();
  EXPECT_EQ(sched->status().result, tracer::to_u8(SpanResult::FAILED));
  // A result byte of 13 or more counts as NOT_SET.
  assign(0, {make_task(3, "t_odd")});
  auto odd = finished(3, SpanResult::OK);
  odd.span.result = 200;
  step({finished_event(0, odd)});
  EXPECT_EQ(sched->report().selected.unfinished.num, 1u);
}

// Whatever a retry ends with, the test counts by its first run: in its
// class, once, with the time of every run; the job's result follows.
TEST_F(SchedulerTest, ARetriedTestCountsByItsFirstRun) {
  using jobs::ReportCounts;
  struct Case {
    const char* name;
    SpanResult first;
    std::vector<SpanResult> retries;
    ResultTotal ReportCounts::* row;
    SpanResult job;
    bool flaky_line;
  };
  const Case cases[] = {
      {"retry passes", SpanResult::FAILED, {SpanResult::OK}, &ReportCounts::failed, SpanResult::FAILED, true},
      {"retry fails", SpanResult::FAILED, {SpanResult::FAILED}, &ReportCounts::failed, SpanResult::FAILED, false},
      {"error, retry passes", SpanResult::ERROR, {SpanResult::OK}, &ReportCounts::failed, SpanResult::FAILED, true},
      {"retry errs", SpanResult::FAILED, {SpanResult::ERROR}, &ReportCounts::failed, SpanResult::FAILED, false},
      {"retry skipped",
       SpanResult::FAILED,
       {SpanResult::SKIPPED_IN_CODE},
       &ReportCounts::failed,
       SpanResult::FAILED,
       false},
      {"retry xfails", SpanResult::FAILED, {SpanResult::XFAIL}, &ReportCounts::failed, SpanResult::FAILED, true},
      {"retry unfinished", SpanResult::FAILED, {SpanResult::NOT_SET}, &ReportCounts::failed, SpanResult::FAILED, false},
      // A test of a module batch runs alone once more, then a second time.
      {"two retries, the last passes",
       SpanResult::FAILED,
       {SpanResult::FAILED, SpanResult::OK},
       &ReportCounts::failed,
       SpanResult::FAILED,
       true},
      // A test that is not retried counts as it ran.
      {"passes", SpanResult::OK, {}, &ReportCounts::passed, SpanResult::OK, false},
      {"xfails", SpanResult::XFAIL, {}, &ReportCounts::xfail, SpanResult::OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    log::Capture logs(log::INFO);
    connect({0});
    auto def = make_def("t");
    auto other = make_def("t_other");
    assign(0, {make_task(1, def), make_task(2, other)});
    step({finished_event(0, finished(1, c.first, 1s, "t", "first error")),
          finished_event(0, finished(2, SpanResult::SKIPPED_BY_CONFIG, 1s, "t_other"))});
    uint64_t index = 3;
    for (SpanResult r : c.retries) {
      assign(0, {make_task(index, def, 1s, static_cast<uint8_t>(index - 1))});
      step({finished_event(0, finished(index, r, 1s, "t", "later error"))});
      ++index;
    }
    const auto& block = sched->report().selected;
    const uint64_t nanos = (1 + c.retries.size()) * 1'000'000'000;
    EXPECT_EQ(block.*c.row, (ResultTotal{1, nanos}));
    EXPECT_EQ(block.skipped_by_config, (ResultTotal{1, 1'000'000'000}));
    EXPECT_EQ(block.passed.num + block.failed.num + block.xfail.num + block.unfinished.num + block.skipped_in_code.num +
                  block.skipped_by_config.num,
              2u);
    EXPECT_EQ(block.n_pending_retry, 0u);
    EXPECT_EQ(block.n_total_retries, c.retries.size());
    EXPECT_EQ(block.missing(), 0u);
    EXPECT_EQ(def->first_result, c.first);
    EXPECT_EQ(def->error, "first error");
    EXPECT_EQ(logs.contains("Test t is flaky, fixed on attempt " + std::to_string(1 + c.retries.size())), c.flaky_line);
    sched->finish();
    EXPECT_EQ(sched->status().result, tracer::to_u8(c.job));
  }
}

TEST_F(SchedulerTest, TestsOfAGroupReachTheTestLayerOnce) {
  log::Capture logs(log::DEBUG);
  connect({0});
  auto group = make_task(7, "mod");
  group->task.kind = WorkerTaskKind::Group;
  for (uint64_t i = 0; i < 2; ++i) {
    group->task.children.push_back(WorkerTask{WorkerTaskKind::Test, "c", {i, 7}, 1, 1, {}, {}});
    group->child_defs.push_back(make_def(fmt::format("c{}", i)));
  }
  // Task 0 is a task of its own: a child's position must not be taken for it.
  auto other = make_task(0, "other");
  assign(0, {group, other});
  // The group's tests count, not the group.
  EXPECT_EQ(sched->report().selected.n_expected, 3u);
  auto child = [](uint64_t pos, SpanResult r) {
    auto m = finished(pos, r);
    m.task_id.parent = 7;
    return m;
  };
  step({worker_msg(0, Worker2SchedMsg{Worker2SchedMsg::TaskStarted{TaskId{0, 7}}})});
  EXPECT_EQ(sched->link(0)->state, WorkerState::Active);  // the group is being worked
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("unexpected item"), std::string::npos) << m;

  auto evs = step({finished_event(0, child(0, SpanResult::FAILED)), finished_event(0, child(0, SpanResult::FAILED)),
                   finished_event(0, child(1, SpanResult::OK)), finished_event(0, child(2, SpanResult::OK))});
  ASSERT_EQ(evs.size(), 2u);  // a repeated report and a position beyond the group give none
  EXPECT_EQ(evs[0].get_if<SchedulerEvent::TaskFinished>()->msg.task_id, (TaskId{0, 7}));
  EXPECT_EQ(evs[1].get_if<SchedulerEvent::TaskFinished>()->msg.task_id, (TaskId{1, 7}));
  EXPECT_TRUE(logs.contains("Worker #0 reported unknown task #7.2, ignoring"));
  // Each test counted once, the repeated report changing nothing.
  EXPECT_EQ(sched->report().selected.failed.num, 1u);
  EXPECT_EQ(sched->report().selected.passed.num, 1u);
  EXPECT_EQ(group->child_defs[0]->last_result, SpanResult::FAILED);
  // The group stays current and pending until its own report; task 0 is untouched.
  EXPECT_TRUE(sched->is_pending(7));
  EXPECT_TRUE(sched->is_pending(0));
  EXPECT_EQ(sched->link(0)->current_queue().cur_pos, 0u);
  step({finished_event(0, finished(7, SpanResult::OK, 1s, "mod"))});
  EXPECT_FALSE(sched->is_pending(7));
  EXPECT_EQ(sched->link(0)->current_queue().cur_pos, 1u);
  EXPECT_EQ(sched->report().selected.passed.num, 1u);  // the group's own report counts nothing
}

TEST_F(SchedulerTest, TimeDeltaAndQueueProgress) {
  connect({0});
  auto t = make_task(1, "a", QueueId::Regular, 2s);
  assign(0, {t, make_task(2, "b")});
  step({started_event(0, 1), finished_event(0, finished(1, SpanResult::OK, 2500ms))});
  EXPECT_DOUBLE_EQ(t->time_delta, 0.5);
  EXPECT_DOUBLE_EQ(sched->link(0)->delta_sum, 0.5);
  EXPECT_EQ(sched->link(0)->queue(QueueId::Regular).cur_pos, 1u);
  EXPECT_EQ(sched->pending_count(), 1u);
}

TEST_F(SchedulerTest, WorkRequests) {
  log::Capture logs(log::DEBUG);
  connect({0});
  assign(0, {make_task(1, "a")});
  // The batch is on its way: nothing changes.
  step({worker_msg(0, Worker2SchedMsg{Worker2SchedMsg::RequestWork{0}})});
  EXPECT_EQ(sched->link(0)->state, WorkerState::WorkSent);
  EXPECT_TRUE(logs.contains("Worker #0 requested work that was already sent, last_finished=0 < sent_pos=1"));
  EXPECT_FALSE(sched->rebalance_at());
  // Finished everything: idle, and one rebalance a delay later.
  step({started_event(0, 1), finished_event(0, finished(1, SpanResult::OK))});
  const Instant first = *sched->rebalance_at();  // requested by the start report
  clock.advance(300ms);
  step({worker_msg(0, Worker2SchedMsg{Worker2SchedMsg::RequestWork{1}})});
  EXPECT_EQ(sched->link(0)->state, WorkerState::Idle);
  EXPECT_TRUE(sched->idle().contains(0));
  EXPECT_EQ(*sched->rebalance_at(), first);  // not moved
  // A finish report that matches nothing with now_idle set makes the worker idle.
  connect({1});
  sched->link(1)->state = WorkerState::Active;
  assign(0, {make_task(5, "x")});
  step({finished_event(1, finished(5, SpanResult::OK, 1s, "x", "", true))});
  EXPECT_EQ(sched->link(1)->state, WorkerState::Idle);
  EXPECT_TRUE(sched->idle().contains(1));
}

// After a stop, a worker counts as still working until a work request
// answers every batch sent on its connection: a request that crossed a batch
// says nothing of it. Nothing is sent any more, not even a retry.
TEST_F(SchedulerTest, WithdrawnWorkersHoldWorkUntilTheyAnswerEveryBatch) {
  using RW = Worker2SchedMsg::RequestWork;
  connect({0, 1, 2});
  assign(0, {make_task(1, "a"), make_task(2, "b"), make_task(3, "c")});
  assign(1, {make_task(4, "d")});
  assign(2, {make_task(5, "e")});
  EXPECT_EQ(sched->workers_holding_work(), 3u);
  step({started_event(0, 1)});
  step({worker_msg(1, Worker2SchedMsg{RW{0, 0}})});  // sent before the batch came
  EXPECT_EQ(sched->workers_holding_work(), 3u);

  sched->withdraw_work();
  const auto steal = [&](ChildNum n) {
    auto msgs = hub->to(W(n));
    const auto* s = msgs.empty() ? nullptr : msgs.back().get_if<Sched2WorkerMsg::StealWork>();
    return s ? std::optional<uint64_t>(s->count) : std::nullopt;
  };
  // Every task sent and not finished: the worker gives back those it holds.
  EXPECT_EQ(steal(0), 3u);
  EXPECT_EQ(steal(1), 1u);
  sched->stage_task(make_task(6, make_def("a", QueueId::Regular, 0, 0), 1s, 2));
  EXPECT_TRUE(sched->take_staged_tasks().empty());
  EXPECT_EQ(sched->workers_holding_work(), 3u);

  step({worker_msg(1, Worker2SchedMsg{RW{1, 1}})});
  EXPECT_EQ(sched->workers_holding_work(), 2u);
  step({{hub::PollEvent::Disconnect{W(2), "reset"}}});
  EXPECT_EQ(sched->workers_holding_work(), 1u);
  step({finished_event(0, finished(1, SpanResult::OK))});
  EXPECT_EQ(sched->workers_holding_work(), 1u);  // its reports of later tests may follow
  step({worker_msg(0, Worker2SchedMsg{RW{3, 1}})});
  EXPECT_EQ(sched->workers_holding_work(), 0u);
  // A worker that starts again gets nothing.
  connect({2});
  step({worker_msg(2, Worker2SchedMsg{RW{0, 0}})});
  EXPECT_EQ(sched->workers_holding_work(), 0u);
  for (ChildNum n : {0, 1, 2}) EXPECT_EQ(hub->batches(W(n)).size(), 1u) << n;
  EXPECT_EQ(sched->pending_count(), 4u);
}

TEST_F(SchedulerTest, InitFailures) {
  log::Capture logs(log::ERROR);
  connect({0, 1, 2, 3});
  const auto fail = [](ChildNum n, const char* text) { return worker_msg(n, Worker2SchedMsg::init_failed(text)); };
  step({fail(0, "no module named foo"), fail(1, "other")});
  step({fail(2, "third")});
  EXPECT_EQ(sched->status().error, "no module named foo");
  auto r = try_step({fail(3, "last")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "All workers failed to initialize: no module named foo");
  EXPECT_EQ(sched->status().result, tracer::to_u8(SpanResult::ERROR));
  EXPECT_TRUE(logs.contains("Worker #3 failed to initialize: last"));
}

TEST_F(SchedulerTest, PollFailuresAndSignals) {
  log::Capture logs(log::ERROR);
  hub->polls.emplace_back(std::unexpected(hub::Error::io(infra::ErrorKind::Interrupted, "interrupted")));
  auto r = sched->poll(0s, {});
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
  const hub::Error broken = hub::Error::other("listener gone");
  hub->polls.emplace_back(std::unexpected(broken));
  r = sched->poll(0s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::msg_bus(broken));
  EXPECT_TRUE(logs.contains("Error in hub poll: listener gone"));

  hooks->terminated = true;
  hooks->signal = 15;
  hooks->signal_name = "SIGTERM";
  const int polls = hub->poll_calls;
  r = sched->poll(0s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Signaled);
  EXPECT_EQ(hub->poll_calls, polls);  // the hub is not polled
  EXPECT_EQ(sched->status().result, tracer::to_u8(SpanResult::KILLED));
  EXPECT_EQ(sched->report().error, "Killed by SIGTERM (15)");
  hooks->signal_name.reset();
  EXPECT_FALSE(sched->check_signaled());
  EXPECT_EQ(sched->report().error, "Killed by unknown (15)");
}

TEST_F(SchedulerTest, PeriodicStatusAndSave) {
  (void)sched->poll(0s, {});
  EXPECT_EQ(hooks->status_logs + hooks->saves, 0);
  clock.advance(10s + 1ms);
  (void)sched->poll(0s, {});
  EXPECT_EQ(hooks->saves, 1);
  EXPECT_EQ(hooks->status_logs, 0);
  clock.advance(20s);
  (void)sched->poll(0s, {});
  EXPECT_EQ(hooks->status_logs, 1);
  EXPECT_EQ(hooks->saves, 2);
  (void)sched->poll(0s, {});
  EXPECT_EQ(hooks->saves, 2);
}

TEST_F(SchedulerTest, SendingAndClosing) {
  log::Capture logs(log::DEBUG);
  connect({0, 1});
  const Sched2WorkerMsg affinity{Sched2WorkerMsg::SetAffinity{{0, 2}}};
  ASSERT_OK(sched->send(W(0), affinity));
  EXPECT_EQ(hub->to(W(0)).back(), affinity);
  ASSERT_OK(sched->send_to_worker(1, affinity));
  EXPECT_EQ(sched->link(1)->state, WorkerState::WorkSent);
  EXPECT_EQ(sched->link(1)->batch_no, 1u);
  hub->fail_send.insert(W(1));
  auto r = sched->send(W(1), affinity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::MsgBus);
  EXPECT_EQ(sched->link(1)->state, WorkerState::Disconnected);
  ASSERT_TRUE(sched->send_encoded(hub::ClientKey::vassal(0), std::vector<uint8_t>{1, 2}));
  sched->close_worker(0);
  EXPECT_EQ(sched->link(0)->state, WorkerState::Disconnected);
  EXPECT_EQ(hub->closed, std::vector<hub::ClientKey>{W(0)});
  sched->pre_fork();
  EXPECT_EQ(hooks->pre_forks, 1);
}

TEST_F(SchedulerTest, FinishCountsWhatDidNotFinish) {
  connect({0});
  assign(0, {make_task(1, "a"), make_task(2, "b"), make_task(3, "c"), make_task(4, "d")});
  step({finished_event(0, finished(1, SpanResult::OK)), finished_event(0, finished(2, SpanResult::KILLED))});
  sched->finish();
  EXPECT_EQ(sched->report().error, "3 tasks did not finish");
  EXPECT_EQ(sched->status().result, tracer::to_u8(SpanResult::FAILED));
  EXPECT_EQ(hooks->saves, 1);
  EXPECT_EQ(hooks->saved_report.total_workers, 4u);
  EXPECT_EQ(hub->closed.size(), 4u);
  EXPECT_EQ(hooks->closed_with, SpanResult::FAILED);

  // Everything counted: the error text is left alone and the job passes.
  make();
  connect({0});
  assign(0, {make_task(1, "a")});
  step({finished_event(0, finished(1, SpanResult::OK))});
  sched->finish();
  EXPECT_EQ(sched->report().error, "");
  EXPECT_EQ(sched->status().result, tracer::to_u8(SpanResult::OK));
  // An earlier result (a signal) is kept.
  make();
  hooks->terminated = true;
  EXPECT_FALSE(sched->check_signaled());
  sched->finish();
  EXPECT_EQ(sched->status().result, tracer::to_u8(SpanResult::KILLED));
}

TEST_F(SchedulerTest, RetryTimeLimit) {
  log::Capture logs(log::INFO);
  sched->set_retry_max_time(12345ms);
  EXPECT_EQ(sched->config().retry_max_time, 12345ms);
  EXPECT_TRUE(logs.contains("Max time for retrying failed test_defs: 12.345s"));
}

// ---- rebalancing ----

class RebalanceTest : public SchedulerTest {
 protected:
  // Worker 1 active on `n` one-second Regular tasks; worker 3 idle and waiting.
  void busy_and_idle(size_t n = 4) {
    connect({0, 1, 2, 3});
    std::vector<TaskRef> ts;
    for (size_t i = 0; i < n; ++i) ts.push_back(make_task(10 + i, fmt::format("t{}", i)));
    assign(1, ts);
    step({started_event(1, 10)});
    step({worker_msg(3, Worker2SchedMsg{Worker2SchedMsg::RequestWork{0}})});
    ASSERT_TRUE(sched->idle().contains(3));
  }
  // The victim's answer to a steal: it gave up its last `given` tasks.
  std::vector<SchedulerEvent> answer(ChildNum victim, uint64_t given) {
    return step({worker_msg(victim, Worker2SchedMsg{Worker2SchedMsg::StealAnswer{given}})});
  }
  CutPlanner planner;
};

TEST_F(RebalanceTest, RunsOnceOneDelayAfterTheFirstRequest) {
  SchedulerConfig c;
  c.rebalance_delay = 1s;
  make(c);
  planner.cut = [](size_t) { return 2; };  // the thief's entry: the last two
  busy_and_idle();
  const Instant due = *sched->rebalance_at();
  clock.advance(500ms);
  sched->request_rebalance();
  EXPECT_EQ(*sched->rebalance_at(), due);
  sched->check_rebalance(planner);
  EXPECT_EQ(planner.calls, 0);  // not yet
  clock.advance(500ms);
  sched->check_rebalance(planner);
  EXPECT_FALSE(sched->rebalance_at());
  EXPECT_GT(planner.calls, 0);
  // The victim was told to give the tail back; the thief waits for its answer.
  EXPECT_EQ(hub->to(W(1)).back(), (Sched2WorkerMsg{Sched2WorkerMsg::StealWork{2}}));
  EXPECT_TRUE(hub->batches(W(3)).empty());
  EXPECT_FALSE(sched->idle().contains(3));
  answer(1, 2);
  EXPECT_EQ(hub->batches(W(3)), (Batches{{"t2", "t3"}}));
  EXPECT_EQ(sched->link(1)->queue(QueueId::Regular).sent_pos, 2u);
  EXPECT_TRUE(sched->is_pending(12));

  // The victim finishes a task it no longer holds: debug line, stolen_finished,
  // and the report still counts it once.
  log::Capture logs(log::DEBUG);
  auto evs = step({finished_event(1, finished(12, SpanResult::OK, 1s, "t2"))});
  EXPECT_EQ(evs.size(), 1u);
  EXPECT_EQ(sched->link(1)->stolen_finished, 1u);
  EXPECT_TRUE(logs.contains("Worker #1 stolen item found during test finish: #12 t2"));
  step({started_event(3, 12), finished_event(3, finished(12, SpanResult::OK, 1s, "t2"))});
  EXPECT_EQ(sched->report().selected.passed.num, 1u);
}

TEST_F(RebalanceTest, AWorkerThatRunsDryStealsInTheSameLoopStep) {
  // No delay by default: the work request makes the rebalance due at once.
  busy_and_idle();
  ASSERT_TRUE(sched->rebalance_at());
  EXPECT_EQ(*sched->rebalance_at(), *clock.now);
  sched->check_rebalance(planner);
  EXPECT_FALSE(sched->rebalance_at());
  EXPECT_FALSE(sched->idle().contains(3));
  answer(1, 2);
  EXPECT_EQ(hub->batches(W(3)).size(), 1u);
}

TEST_F(RebalanceTest, EveryIdleWorkerTriesInOneRebalance) {
  connect({0, 1, 2, 3});
  assign(0, {make_task(1, "a0"), make_task(2, "a1"), make_task(3, "a2"), make_task(4, "a3")});
  assign(1, {make_task(5, "b0"), make_task(6, "b1"), make_task(7, "b2"), make_task(8, "b3")});
  step({started_event(0, 1), started_event(1, 5)});
  step({worker_msg(2, Worker2SchedMsg{Worker2SchedMsg::RequestWork{0}}),
        worker_msg(3, Worker2SchedMsg{Worker2SchedMsg::RequestWork{0}})});
  ASSERT_EQ(sched->idle().size(), 2u);
  sched->check_rebalance(planner);
  // Both thieves got work, each from another victim (a victim that has not
  // answered a steal is not robbed again).
  EXPECT_TRUE(sched->idle().empty());
  answer(0, 1);
  answer(1, 1);
  EXPECT_EQ(hub->batches(W(2)).size(), 1u);
  EXPECT_EQ(hub->batches(W(3)).size(), 1u);
  EXPECT_TRUE(sched->idle().empty());
  EXPECT_EQ(hub->to(W(0)).back().get_if<Sched2WorkerMsg::StealWork>() != nullptr, true);
  EXPECT_EQ(hub->to(W(1)).back().get_if<Sched2WorkerMsg::StealWork>() != nullptr, true);
}

TEST_F(RebalanceTest, PollWaitsNoLongerThanTheDueRebalance) {
  SchedulerConfig c;
  c.rebalance_delay = 1s;
  make(c);
  busy_and_idle();
  hub->poll_timeouts.clear();
  clock.advance(400ms);
  (void)sched->poll(5s, {});
  clock.advance(1s);
  (void)sched->poll(5s, {});
  EXPECT_EQ(hub->poll_timeouts, (std::vector<hub::Duration>{600ms, 0s}));
}

TEST_F(RebalanceTest, ALastTaskIsTakenOnlyOnceTheRunningOneHasOverrun) {
  // Worker 1 runs "a" (1 s planned) with "b" after it; worker 3 waits.
  busy_and_idle(2);
  sched->check_rebalance(planner);
  EXPECT_TRUE(hub->batches(W(3)).empty());  // "b" is worker 1's next
  EXPECT_TRUE(sched->idle().contains(3));
  // Waiting workers look again a second later, without any report.
  ASSERT_TRUE(sched->rebalance_at());
  EXPECT_EQ(*sched->rebalance_at(), *clock.now + 1s);
  clock.advance(1s);
  sched->check_rebalance(planner);
  EXPECT_TRUE(hub->batches(W(3)).empty());  // "a" has run 1 s, its planned time: not overrun yet
  // The next look comes as soon as "a" has run past that, not a second later.
  ASSERT_TRUE(sched->rebalance_at());
  EXPECT_EQ(*sched->rebalance_at(), *clock.now + 1ms);
  clock.advance(1ms);
  sched->check_rebalance(planner);
  EXPECT_EQ(hub->to(W(1)).back(), (Sched2WorkerMsg{Sched2WorkerMsg::StealWork{1}}));
  answer(1, 1);
  EXPECT_EQ(hub->batches(W(3)), (Batches{{"t1"}}));
  // Once every task has finished, nobody waits for work: no more rechecks.
  step({started_event(3, 11), finished_event(3, finished(11, SpanResult::OK, 1s, "t1")),
        finished_event(1, finished(10, SpanResult::OK, 3s, "t0")),
        worker_msg(3, Worker2SchedMsg{Worker2SchedMsg::RequestWork{1}})});
  ASSERT_EQ(sched->pending_count(), 0u);
  clock.advance(1s);
  sched->check_rebalance(planner);
  EXPECT_FALSE(sched->rebalance_at());
}

TEST_F(RebalanceTest, AVictimThatHasNotAnsweredAStealIsNotRobbedAgain) {
  // Worker 1 runs "t0" with t1 and t2 after it; worker 3 asks for t2.
  busy_and_idle(3);
  sched->check_rebalance(planner);
  ASSERT_TRUE(sched->link(1)->steal_unanswered());
  // Until worker 1 answers, what it holds is unknown: worker 2 waits, even
  // long after "t0" would have overrun.
  step({worker_msg(2, Worker2SchedMsg{Worker2SchedMsg::RequestWork{0}})});
  clock.advance(5s);
  sched->check_rebalance(planner);
  EXPECT_TRUE(hub->batches(W(2)).empty());
  EXPECT_TRUE(hub->batches(W(3)).empty());
  answer(1, 1);
  EXPECT_FALSE(sched->link(1)->steal_unanswered());
  EXPECT_EQ(hub->batches(W(3)), (Batches{{"t2"}}));
}

// A worker of tiny tests reports what it finished in batches and reads
// commands between tests: the master's view of its queue lags behind. Here
// worker 1 ran t0..t2 and is deep in t3 while the master still sees it at
// t0; a steal of the last two tasks must not give the thief tasks the victim
// started. The victim's answer says what it gave up; only that moves.
TEST_F(RebalanceTest, ATaskTheVictimStartedBeforeTheStealIsNeverRunAgain) {
  struct Case {
    uint64_t given;             // the victim's answer to a steal of t2 and t3
    Batches thief;              // what the thief is sent
    std::vector<uint64_t> ran;  // what the victim reports
  };
  const Case cases[] = {
      {0, {}, {10, 11, 12, 13}},      // it had started both
      {1, {{"t3"}}, {10, 11, 12}},    // it had started t2
      {2, {{"t2", "t3"}}, {10, 11}},  // it had started neither
      {5, {{"t2", "t3"}}, {10, 11}},  // more than asked: what was asked
  };
  for (const auto& c : cases) {
    make();
    planner.cut = [](size_t) { return 2; };
    busy_and_idle(4);
    sched->check_rebalance(planner);
    ASSERT_EQ(hub->to(W(1)).back(), (Sched2WorkerMsg{Sched2WorkerMsg::StealWork{2}})) << c.given;
    EXPECT_TRUE(hub->batches(W(3)).empty()) << c.given;
    answer(1, c.given);
    EXPECT_EQ(hub->batches(W(3)), c.thief) << c.given;
    EXPECT_EQ(sched->idle().contains(3), c.thief.empty()) << c.given;
    if (c.given < 2) {
      // It has no more queued: what it has started is not asked for again
      // while its reports are on their way.
      const size_t sent = hub->to(W(1)).size();
      sched->check_rebalance(planner);
      EXPECT_EQ(hub->to(W(1)).size(), sent) << c.given;
      EXPECT_EQ(sched->idle().contains(3), c.thief.empty()) << c.given;
    }
    // The victim's held reports: each counts as its own, none as stolen.
    Worker2SchedMsg::FinishedBatch batch;
    for (uint64_t i : c.ran) batch.results.push_back(finished(i, SpanResult::OK, 1s, fmt::format("t{}", i - 10)));
    auto evs = step({worker_msg(1, Worker2SchedMsg{std::move(batch)})});
    EXPECT_EQ(evs.size(), c.ran.size()) << c.given;
    EXPECT_EQ(sched->link(1)->stolen_finished, 0u) << c.given;
    EXPECT_EQ(sched->link(1)->queue(QueueId::Regular).unfinished(), 0u) << c.given;
    EXPECT_EQ(sched->pending_count(), 4 - c.ran.size()) << c.given;
  }
}

TEST_F(RebalanceTest, AStealTheVictimCannotAnswerSendsTheThiefBackToWaiting) {
  busy_and_idle(4);
  sched->check_rebalance(planner);
  ASSERT_TRUE(sched->link(1)->steal_unanswered());
  ASSERT_FALSE(sched->idle().contains(3));
  // The victim goes away: its tasks stay its own, for a head steal.
  step({{hub::PollEvent::Disconnect{W(1), ""}}});
  EXPECT_FALSE(sched->link(1)->steal_unanswered());
  EXPECT_TRUE(sched->idle().contains(3));
  EXPECT_EQ(sched->link(1)->queue(QueueId::Regular).unfinished(), 4u);
  sched->check_rebalance(planner);
  EXPECT_EQ(hub->batches(W(3)).size(), 1u);
  // A late answer, or one to a withdrawal, is ignored.
  answer(1, 2);
  EXPECT_EQ(hub->batches(W(3)).size(), 1u);
}

// Each worker process runs its tests in collection order (task order): a
// thief takes only tasks after every one its process was given, whatever it
// ran them on. A new process (after a reconnect) has been given none.
TEST_F(RebalanceTest, AThiefTakesOnlyTasksAfterThoseItsProcessWasGiven) {
  struct Case {
    std::vector<uint64_t> ran;  // the thief's earlier tasks
    bool reconnected;           // the thief's process was replaced after them
    Batches thief;              // the steal's batch to the thief
  };
  const Case cases[] = {
      {{}, false, {{"t11", "t12", "t13", "t14", "t15"}}},
      {{3}, false, {{"t11", "t12", "t13", "t14", "t15"}}},
      {{13}, false, {{"t14", "t15"}}},
      {{3, 20}, false, {}},
      {{15}, false, {}},
      {{20}, true, {{"t11", "t12", "t13", "t14", "t15"}}},
  };
  for (const Case& c : cases) {
    make();
    planner.cut = [](size_t n) { return n; };  // the thief's entry gets every task it may take
    connect({0, 1, 2, 3});
    for (uint64_t i : c.ran) {
      const std::string name = fmt::format("t{}", i);
      assign(3, {make_task(i, name)});
      step({started_event(3, i), finished_event(3, finished(i, SpanResult::OK, 1s, name)),
            worker_msg(3, Worker2SchedMsg{Worker2SchedMsg::RequestWork{1}})});
    }
    if (c.reconnected) {
      step({{hub::PollEvent::Disconnect{W(3), ""}}});
      connect({3});
    }
    const size_t before = hub->batches(W(3)).size();
    std::vector<TaskRef> ts;
    for (uint64_t i = 10; i < 16; ++i) ts.push_back(make_task(i, fmt::format("t{}", i)));
    assign(1, ts);
    step({started_event(1, 10)});
    const bool stole = sched->try_steal_queue(planner, 3, QueueId::Regular);
    EXPECT_EQ(stole, !c.thief.empty()) << c.ran.size();
    if (stole) answer(1, c.thief.front().size());
    const Batches got = hub->batches(W(3));
    EXPECT_EQ(Batches(got.begin() + static_cast<ptrdiff_t>(before), got.end()), c.thief) << c.ran.size();
    EXPECT_EQ(sched->link(1)->queue(QueueId::Regular).tasks.size(), 6 - (c.thief.empty() ? 0 : c.thief[0].size()));
  }
}

// A steal moves the thief past every task before those it takes: it robs
// the victim whose takeable tasks come first in collection order, though a
// later one has more left, so that it can still help the later ones after.
TEST_F(RebalanceTest, AThiefRobsTheVictimWhoseTasksComeFirst) {
  struct Case {
    std::optional<uint64_t> ran;  // a task the thief ran before
    bool first_gone;              // worker 1 disconnected (its tasks wait for a thief)
    ChildNum victim;              // robbed, or 3 for none
  };
  const Case cases[] = {
      {std::nullopt, false, 1},  // worker 1's tasks 10..13 come before worker 2's 20..27
      {12, false, 1},            // its tasks 13.. still come after the thief's
      {15, false, 2},            // none of worker 1's may be taken
      {30, false, 3},            // none at all
      {30, true, 1},             // a gone victim's tasks go anywhere, and first
  };
  for (const Case& c : cases) {
    make();
    planner.cut = [](size_t n) { return n; };
    connect({0, 1, 2, 3});
    if (c.ran) {
      assign(3, {make_task(*c.ran, "r")});
      step({started_event(3, *c.ran), finished_event(3, finished(*c.ran, SpanResult::OK, 1s, "r")),
            worker_msg(3, Worker2SchedMsg{Worker2SchedMsg::RequestWork{1}})});
    }
    std::vector<TaskRef> early, late;
    for (uint64_t i = 10; i < 14; ++i) early.push_back(make_task(i, fmt::format("t{}", i)));
    for (uint64_t i = 20; i < 28; ++i) late.push_back(make_task(i, fmt::format("t{}", i)));
    assign(1, early);
    assign(2, late);
    step({started_event(1, 10), started_event(2, 20)});
    if (c.first_gone) step({{hub::PollEvent::Disconnect{W(1), ""}}});
    const bool stole = sched->try_steal_queue(planner, 3, QueueId::Regular);
    EXPECT_EQ(stole, c.victim != 3) << c.ran.value_or(0);
    for (ChildNum v : {ChildNum{1}, ChildNum{2}}) {
      const size_t had = v == 1 ? 4 : 8;
      const bool robbed = v == c.victim;
      EXPECT_EQ(sched->link(v)->steal_unanswered() || sched->link(v)->queue(QueueId::Regular).tasks.size() < had,
                robbed)
          << "worker " << v << " ran " << c.ran.value_or(0);
    }
  }
}

// The pool's tasks go, front first, to the workers that run dry, a few at a
// time: each takes those after every task its process was given, unless no
// live worker may take the front in order; a victim whose tasks come before
// the pool's is robbed first.
TEST_F(RebalanceTest, AWorkerThatRunsDryTakesFromThePoolInOrder) {
  struct Case {
    std::optional<uint64_t> ran;  // a task the thief ran before
    bool others_gone;             // workers 0..2 disconnected
    bool earlier_victim;          // worker 1 runs tasks 10..13
    Batches thief;                // what the thief was sent
  };
  const Case cases[] = {
      // 16 one-second tasks over 4 live workers: an eighth of the time.
      {std::nullopt, false, false, {{"p20", "p21"}}},
      // After its own: a tenth of the 10 left after 25 is not one task.
      {25, false, false, {{"p26"}}},
      // Past the whole pool, others may still take it in order.
      {40, false, false, {}},
      // No one may: the thief takes the front (alone, half of it).
      {40, true, false, {{"p20", "p21", "p22", "p23", "p24", "p25", "p26", "p27"}}},
      // Worker 1's tasks come before the pool's.
      {std::nullopt, false, true, {{"t13"}}},
  };
  for (const Case& c : cases) {
    make();
    planner.cut = [](size_t n) { return n / 2; };
    connect({0, 1, 2, 3});
    if (c.ran) {
      assign(3, {make_task(*c.ran, "r")});
      step({started_event(3, *c.ran), finished_event(3, finished(*c.ran, SpanResult::OK, 1s, "r")),
            worker_msg(3, Worker2SchedMsg{Worker2SchedMsg::RequestWork{1}})});
    }
    if (c.earlier_victim) {
      std::vector<TaskRef> ts;
      for (uint64_t i = 10; i < 14; ++i) ts.push_back(make_task(i, fmt::format("t{}", i)));
      assign(1, ts);
      step({started_event(1, 10)});
    }
    std::vector<TaskRef> pool;
    for (uint64_t i = 20; i < 36; ++i) {
      pool.push_back(make_task(i, fmt::format("p{}", i)));
      pool.back()->def->expected_time = 1s;
    }
    const size_t pending = sched->pending_count();
    sched->add_pool_tasks(pool);
    EXPECT_EQ(sched->pending_count(), pending + 16);
    if (c.others_gone) {
      step({{hub::PollEvent::Disconnect{W(0), ""}},
            {hub::PollEvent::Disconnect{W(1), ""}},
            {hub::PollEvent::Disconnect{W(2), ""}}});
    }
    const size_t before = hub->batches(W(3)).size();
    const bool stole = sched->try_steal_queue(planner, 3, QueueId::Regular);
    const std::string label =
        fmt::format("ran={} gone={} victim={}", c.ran.value_or(0), c.others_gone, c.earlier_victim);
    EXPECT_EQ(stole, !c.thief.empty()) << label;
    if (c.earlier_victim) answer(1, 1);
    const Batches got = hub->batches(W(3));
    EXPECT_EQ(Batches(got.begin() + static_cast<ptrdiff_t>(before), got.end()), c.thief) << label;
    const size_t taken = c.thief.empty() || c.earlier_victim ? 0 : c.thief[0].size();
    EXPECT_EQ(sched->pool_size(), 16 - taken) << label;
  }
  // A stop drops the pool; its tasks stay pending (the run is incomplete).
  make();
  connect({0, 1, 2, 3});
  sched->add_pool_tasks(std::vector<TaskRef>{make_task(20, "p20")});
  sched->withdraw_work();
  EXPECT_EQ(sched->pool_size(), 0u);
  EXPECT_EQ(sched->pending_count(), 1u);
  sched->add_pool_tasks(std::vector<TaskRef>{make_task(21, "p21")});
  EXPECT_EQ(sched->pool_size(), 0u);
}

TEST_F(RebalanceTest, WorkStealingOffOnlyClearsTheRequest) {
  SchedulerConfig c;
  c.work_stealing = false;
  make(c);
  busy_and_idle();
  clock.advance(1s);
  sched->check_rebalance(planner);
  EXPECT_FALSE(sched->rebalance_at());
  EXPECT_EQ(planner.calls, 0);
  EXPECT_TRUE(sched->idle().contains(3));
}

TEST_F(RebalanceTest, VictimsThatAreNotRobbed) {
  log::Capture logs(log::DEBUG);
  connect({0, 1, 2, 3});
  // Worker 1: running with exactly one task after the current one.
  assign(1, {make_task(1, "a"), make_task(2, "b")});
  step({started_event(1, 1)});
  // Worker 2: a batch on its way.
  assign(2, {make_task(3, "c"), make_task(4, "d"), make_task(5, "e")});
  // Worker 0: running with 0.4 s left.
  assign(0, {make_task(6, "f", QueueId::Regular, 200ms), make_task(7, "g", QueueId::Regular, 200ms),
             make_task(8, "h", QueueId::Regular, 200ms)});
  step({started_event(0, 6)});
  clock.advance(200ms);
  EXPECT_FALSE(sched->try_steal_queue(planner, 3, QueueId::Regular));
  EXPECT_EQ(planner.calls, 0);
  EXPECT_TRUE(logs.contains("cannot steal from worker #0 Regular: time_left=0.400s < min_resolution=0.5s"));
  EXPECT_TRUE(
      logs.contains("Worker #3 cannot steal work from 3 others, unsynced=1 finishing=1 empty=0 "
                    "bad_split=0 minimal_work=1, tasks_left=8"));
  EXPECT_TRUE(sched->idle().contains(3));
}

TEST_F(RebalanceTest, IdleVictimIsRobbedFromTheHeadAndTiesGoToTheFirst) {
  connect({0, 1, 2, 3});
  // Workers 1 and 2 have equal queued work but are disconnected (not running).
  assign(1, {make_task(1, "a"), make_task(2, "b")});
  assign(2, {make_task(3, "c"), make_task(4, "d")});
  step({{hub::PollEvent::Disconnect{W(1), ""}}, {hub::PollEvent::Disconnect{W(2), ""}}});
  ASSERT_TRUE(sched->try_steal(planner, 3));
  EXPECT_EQ(hub->batches(W(3)), (Batches{{"a"}}));
  EXPECT_EQ(sched->link(1)->queue(QueueId::Regular).tasks.size(), 1u);
  EXPECT_EQ(sched->link(2)->queue(QueueId::Regular).tasks.size(), 2u);
  EXPECT_TRUE(hub->to(W(1)).size() == 1);  // only its first batch; a head steal sends nothing
}

TEST_F(RebalanceTest, SplitThatEndsLaterThanTheVictimIsRefused) {
  log::Capture logs(log::DEBUG);
  busy_and_idle();
  struct SlowPlanner final : WorkPlanner {
    void plan(WorkPlan& p, std::span<const TaskRef> tasks, const SchedulerConfig&, bool) override {
      p.workers[0].end = 1;
      p.workers[1].start = 1;
      p.workers[1].end = tasks.size();
      p.n_assigned = 2;
      p.max_time = 100s;
    }
  } slow;
  EXPECT_FALSE(sched->try_steal_queue(slow, 3, QueueId::Regular));
  EXPECT_TRUE(
      logs.contains("cannot steal from worker #1 Regular state=Active: split failed: n_assigned=2 "
                    "tests_left=4 max_time=100.000s > candidate_left=4.000s"));
}

TEST_F(RebalanceTest, NodeHoldsLimitThieves) {
  connect({0, 1, 2, 3});
  // Node 1 (workers 2, 3) is held: its main worker has node-exclusive work.
  assign(2, {make_task(1, "ne", QueueId::NodeExclusive)});
  assign(0, {make_task(2, "r0"), make_task(3, "r1"), make_task(4, "r2")});
  sched->finish_init();
  ASSERT_EQ(sched->link(3)->mode, HoldMode::Hold);
  EXPECT_FALSE(sched->try_steal(planner, 3));
  EXPECT_TRUE(sched->idle().contains(3));
  EXPECT_EQ(planner.calls, 0);

  // A main worker of a busy node (mode 2) does not try NodeExclusive queues.
  make();
  connect({0, 1, 2, 3});
  assign(0, {make_task(1, "ne1", QueueId::NodeExclusive), make_task(2, "ne2", QueueId::NodeExclusive),
             make_task(4, "ne3", QueueId::NodeExclusive)});
  assign(3, {make_task(3, "r")});
  sched->finish_init();
  step({started_event(0, 1)});
  ASSERT_EQ(sched->link(2)->mode, HoldMode::NodeBusy);
  EXPECT_FALSE(sched->try_steal(planner, 2));
  EXPECT_TRUE(hub->batches(W(2)).empty());
  EXPECT_EQ(sched->link(0)->queue(QueueId::NodeExclusive).tasks.size(), 3u);
  // Free, it steals node-exclusive work from another node's main worker.
  sched->link(2)->mode = HoldMode::Free;
  EXPECT_TRUE(sched->try_steal(planner, 2));
  EXPECT_EQ(hub->to(W(0)).back(), (Sched2WorkerMsg{Sched2WorkerMsg::StealWork{1}}));
  answer(0, 1);
  EXPECT_EQ(hub->batches(W(2)), (Batches{{"ne3"}}));
}

}  // namespace
}  // namespace quon::scheduler
