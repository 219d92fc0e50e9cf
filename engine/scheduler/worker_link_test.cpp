// A worker link on its own: choosing and sending batches, node holds,
// matching reports, time left and the two ways of stealing.
#include "scheduler/worker_link.hpp"

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "scheduler/testing/fake_hub.hpp"

namespace quon::scheduler {

using jobs::Duration;
using jobs::QueueId;
using jobs::SchedulerConfig;
using jobs::TaskId;
using jobs::TaskRef;

namespace {

using namespace testing;
using tracer::SpanResult;

const Instant T0 = std::chrono::steady_clock::time_point{} + 1000s;

std::vector<TaskRef> tasks_named(std::initializer_list<const char*> names, uint64_t first_index, QueueId q,
                                 Duration planned = 1s) {
  std::vector<TaskRef> out;
  for (const char* n : names) out.push_back(make_task(first_index++, n, q, planned));
  return out;
}

struct LinkTest : ::testing::Test {
  FakeHub hub;
  WorkerLink link{3, T0, ClientType::Pytest};
  hub::ClientKey key = hub::ClientKey::worker(3);
};

TEST_F(LinkTest, NewLinkAndQueueOffsets) {
  EXPECT_EQ(link.state, WorkerState::NotConnected);
  EXPECT_EQ(link.cur_queue, QueueId::NodeExclusive);
  EXPECT_EQ(link.key, key);
  EXPECT_EQ(link.queue(QueueId::MainOnly).id, QueueId::MainOnly);
  EXPECT_EQ(fmt::format("{}", WorkerState::Disconnected), "Disconnected");
  // Queued while not connected: offsets are kept, nothing is sent.
  link.add(QueueId::Regular, tasks_named({"a", "b"}, 1, QueueId::Regular, 2s), hub);
  link.add(QueueId::Regular, tasks_named({"c"}, 3, QueueId::Regular, 500ms), hub);
  const auto& q = link.queue(QueueId::Regular);
  EXPECT_EQ(q.tasks[0]->end_offset, 2s);
  EXPECT_EQ(q.tasks[1]->end_offset, 4s);
  EXPECT_EQ(q.tasks[2]->end_offset, 4500ms);
  EXPECT_TRUE(hub.state->sent.empty());
  EXPECT_EQ(q.sent_pos, 0u);
}

TEST_F(LinkTest, BatchesCarryEveryUnsentTaskOfOneQueue) {
  log::Capture logs(log::DEBUG);
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a", "b"}, 1, QueueId::Regular), hub);
  EXPECT_EQ(link.cur_queue, QueueId::Regular);
  EXPECT_EQ(link.state, WorkerState::WorkSent);
  link.add(QueueId::Regular, tasks_named({"c"}, 3, QueueId::Regular), hub);
  link.add(QueueId::MainOnly, tasks_named({"m"}, 4, QueueId::MainOnly), hub);  // not the current queue
  EXPECT_EQ(hub.state->batches(key), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  EXPECT_EQ(link.batch_no, 2u);
  EXPECT_EQ(link.queue(QueueId::Regular).sent_pos, 3u);
  EXPECT_TRUE(logs.contains("Sending 2 tasks (Regular) to worker #3: batch=#1 first=a"));
}

TEST_F(LinkTest, FinishedQueueMovesOnCyclically) {
  link.state = WorkerState::Active;
  link.mode = HoldMode::Free;
  link.cur_queue = QueueId::MainOnly;
  link.queue(QueueId::NodeExclusive).tasks = tasks_named({"ne"}, 1, QueueId::NodeExclusive);
  link.queue(QueueId::Regular).tasks = tasks_named({"r"}, 2, QueueId::Regular);
  link.send_queue(hub);  // MainOnly is empty: Regular comes next, before NodeExclusive
  EXPECT_EQ(link.cur_queue, QueueId::Regular);
  EXPECT_EQ(hub.state->batches(key), (std::vector<std::vector<std::string>>{{"r"}}));
  link.queue(QueueId::Regular).cur_pos = 1;
  link.send_queue(hub);
  EXPECT_EQ(link.cur_queue, QueueId::NodeExclusive);
  link.queue(QueueId::NodeExclusive).cur_pos = 1;
  link.send_queue(hub);  // nothing left anywhere
  EXPECT_EQ(link.state, WorkerState::Idle);
  EXPECT_EQ(hub.state->batches(key).size(), 2u);
}

TEST_F(LinkTest, WhatStopsABatch) {
  struct Case {
    WorkerState state;
    HoldMode mode;
    QueueId queue;
    bool sent;
  };
  const Case cases[] = {
      {WorkerState::NotConnected, HoldMode::Free, QueueId::Regular, false},
      {WorkerState::Disconnected, HoldMode::Free, QueueId::Regular, false},
      {WorkerState::Failed, HoldMode::Free, QueueId::Regular, false},
      {WorkerState::Idle, HoldMode::Hold, QueueId::Regular, false},
      {WorkerState::Idle, HoldMode::Hold, QueueId::MainOnly, false},
      {WorkerState::Idle, HoldMode::Hold, QueueId::NodeExclusive, true},
      {WorkerState::Idle, HoldMode::NodeBusy, QueueId::Regular, true},
      {WorkerState::Active, HoldMode::Free, QueueId::MainOnly, true},
  };
  for (const auto& c : cases) {
    FakeHub h;
    WorkerLink l(3, T0, ClientType::Pytest);
    l.state = c.state;
    l.mode = c.mode;
    l.add(c.queue, tasks_named({"x"}, 1, c.queue), h);
    EXPECT_EQ(h.state->sent.size(), c.sent ? 1u : 0u) << fmt::format("{} {} {}", c.state, c.mode, c.queue);
  }
}

TEST_F(LinkTest, FailedBatchDisconnects) {
  log::Capture logs(log::ERROR);
  hub.state->fail_send.insert(key);
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a"}, 1, QueueId::Regular), hub);
  EXPECT_EQ(link.state, WorkerState::Disconnected);
  EXPECT_EQ(link.queue(QueueId::Regular).sent_pos, 0u);
  EXPECT_EQ(hub.state->closed, std::vector<hub::ClientKey>{key});
  EXPECT_TRUE(logs.contains(fmt::format("Worker #3 send failed, marking disconnected: {}",
                                        hub::Error::io(infra::ErrorKind::BrokenPipe, "peer gone"))));
}

TEST_F(LinkTest, MatchingReports) {
  log::Capture logs(log::DEBUG);
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a", "b"}, 1, QueueId::Regular), hub);
  link.handle_started(TaskId{2, std::nullopt}, T0 + 1s);
  EXPECT_EQ(link.state, WorkerState::WorkSent);
  EXPECT_TRUE(logs.contains("Worker #3 got start for unmatched task #2, ignoring"));
  EXPECT_TRUE(logs.contains("Worker #3 unexpected item during test start: expected 1 != actual 2 left=2"));
  // Same index, different parent: no match.
  EXPECT_EQ(link.get_current_match(TaskId{1, 7}, true), nullptr);
  link.handle_started(TaskId{1, std::nullopt}, T0 + 2s);
  EXPECT_EQ(link.state, WorkerState::Active);
  EXPECT_EQ(link.task_started_at, T0 + 2s);
  // A task stolen away: debug line and counted for finish reports only.
  link.stolen.emplace(9, make_task(9, "gone"));
  EXPECT_EQ(link.get_current_match(TaskId{9, std::nullopt}, false), nullptr);
  EXPECT_EQ(link.get_current_match(TaskId{9, std::nullopt}, true), nullptr);
  EXPECT_EQ(link.stolen_finished, 1u);
  EXPECT_TRUE(logs.contains("Worker #3 stolen item found during test finish: #9 gone"));
  // An empty queue has no candidate.
  WorkerLink empty(4, T0, ClientType::Pytest);
  EXPECT_EQ(empty.get_current_match(TaskId{1, std::nullopt}, true), nullptr);
  EXPECT_TRUE(logs.contains("Worker #4 unexpected item during test finish: expected none != actual 1 left=0"));
}

TEST_F(LinkTest, TimeLeft) {
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a", "b", "c"}, 1, QueueId::Regular, 2s), hub);
  // Not running this queue: from the start of the task at cur_pos to the end.
  EXPECT_EQ(link.time_left_for(QueueId::MainOnly, T0), 0s);
  link.state = WorkerState::Idle;
  EXPECT_EQ(link.current_task_left(T0), 0s);
  EXPECT_EQ(link.time_left_for(QueueId::Regular, T0), 6s);
  // Running: the tasks after the current one, plus what is left of it.
  link.state = WorkerState::Active;
  link.task_started_at = T0;
  EXPECT_EQ(link.current_task_left(T0 + 500ms), 1500ms);
  EXPECT_EQ(link.time_left_for(QueueId::Regular, T0 + 500ms), 5500ms);
  // An overrun counts as time left.
  EXPECT_EQ(link.current_task_left(T0 + 3s), 1s);
  // A worker reporting in batches sends one start per batch: the current
  // task began at its latest finish report, not at the batch's start.
  link.queue(QueueId::Regular).cur_pos = 1;
  link.last_finished_at = T0 + 10s;
  EXPECT_EQ(link.current_task_ran(T0 + 10500ms), 500ms);
  EXPECT_EQ(link.current_task_left(T0 + 10500ms), 1500ms);
  link.queue(QueueId::Regular).cur_pos = 3;
  EXPECT_EQ(link.time_left_for(QueueId::Regular, T0), 0s);
}

// The victim may have started some of the tasks the master saw queued (it
// reads commands between tests and reports in batches): the tail stays its
// own until its answer says how many it gave up; only those go to the thief.
TEST_F(LinkTest, TailStealFromARunningVictimMovesWhatTheVictimGaveUp) {
  struct Case {
    uint64_t given;
    size_t cur_pos;  // what the master saw finish before the answer came
    std::vector<std::string> thief_gets;
  };
  for (const Case& c : {Case{2, 0, {"d", "e"}}, Case{1, 0, {"e"}}, Case{0, 0, {}}, Case{9, 0, {"d", "e"}},
                        // An answer that gives up a task reported finished: not that one.
                        Case{2, 4, {"e"}}}) {
    FakeHub h;
    CutPlanner planner;
    planner.cut = [](size_t) { return 2; };  // the thief's entry, first in the reversed list: the last two
    WorkerLink victim(3, T0, ClientType::Pytest);
    victim.state = WorkerState::Idle;
    victim.add(QueueId::Regular, tasks_named({"a", "b", "c", "d", "e"}, 1, QueueId::Regular), h);
    victim.state = WorkerState::Active;
    victim.task_started_at = T0;
    WorkerLink thief(5, T0, ClientType::Pytest);
    thief.state = WorkerState::Idle;
    ASSERT_TRUE(victim.steal(QueueId::Regular, planner, SchedulerConfig{}, thief, h, T0));
    EXPECT_EQ(planner.flags, std::vector<bool>{true});
    const auto msgs = h.state->to(victim.key);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1], (Sched2WorkerMsg{Sched2WorkerMsg::StealWork{2}}));
    EXPECT_TRUE(h.state->batches(thief.key).empty());
    ASSERT_TRUE(victim.steal_unanswered());
    EXPECT_EQ(victim.pending_steal->from, 3u);
    EXPECT_EQ(victim.pending_steal->count, 2u);

    auto& vq = victim.queue(QueueId::Regular);
    vq.cur_pos = c.cur_pos;
    auto settled = victim.settle_steal(c.given);
    ASSERT_TRUE(settled);
    EXPECT_FALSE(victim.steal_unanswered());
    EXPECT_EQ(settled->first.thief, 5u);
    std::vector<std::string> names;
    for (const auto& t : settled->second) names.push_back(t->task.name);
    EXPECT_EQ(names, c.thief_gets) << c.given;
    EXPECT_EQ(vq.tasks.size(), 5 - c.thief_gets.size()) << c.given;
    EXPECT_EQ(vq.sent_pos, vq.tasks.size()) << c.given;
    for (const auto& t : settled->second) EXPECT_TRUE(victim.stolen.contains(t->index()));
    EXPECT_EQ(victim.stolen.size(), c.thief_gets.size());
    EXPECT_FALSE(victim.settle_steal(c.given));  // answered once
  }
}

// Splits by planned time as the test layer's planner does: entries in order
// of start time, each a run of the list from the front, under the smallest
// deadline (in steps of 100 ms) at which every task fits.
struct TimePlanner final : WorkPlanner {
  void plan(WorkPlan& p, std::span<const TaskRef> tasks, const SchedulerConfig&, bool) override {
    std::stable_sort(p.workers.begin(), p.workers.end(),
                     [](const WorkerPlan& a, const WorkerPlan& b) { return a.start_time < b.start_time; });
    for (Duration deadline = 100ms;; deadline += 100ms) {
      size_t i = 0;
      p.n_assigned = 0;
      p.max_time = {};
      for (auto& e : p.workers) {
        e.start = i;
        e.end_time = e.start_time;
        while (i < tasks.size() && e.end_time + tasks[i]->planned_time <= deadline)
          e.end_time += tasks[i++]->planned_time;
        e.end = i;
        p.max_time = std::max(p.max_time, e.end_time);
        if (e.end > e.start) ++p.n_assigned;
      }
      if (i == tasks.size()) return;
    }
  }
};

TEST_F(LinkTest, TailStealLeavesAVictimDeepInALongTestOnlyWhatFitsAfterIt) {
  // Eleven 1 s tasks; the victim has run the first for 4 s, so it counts
  // 3 s more before it reaches the next. The split that ends soonest: the
  // victim runs three more (ends at 6 s), the thief the last seven (7 s).
  TimePlanner planner;
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, 1, QueueId::Regular),
           hub);
  link.state = WorkerState::Active;
  link.task_started_at = T0;
  WorkerLink thief(5, T0, ClientType::Pytest);
  thief.state = WorkerState::Idle;
  ASSERT_TRUE(link.steal(QueueId::Regular, planner, SchedulerConfig{}, thief, hub, T0 + 4s));
  EXPECT_EQ(hub.state->to(key).back(), (Sched2WorkerMsg{Sched2WorkerMsg::StealWork{7}}));
  auto settled = link.settle_steal(7);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->second.size(), 7u);
  EXPECT_EQ(settled->second.front()->task.name, "e");
  EXPECT_EQ(link.queue(QueueId::Regular).tasks.size(), 4u);
}

TEST_F(LinkTest, TailStealWhoseNoticeCannotBeSentDisconnectsTheVictim) {
  log::Capture logs(log::ERROR);
  CutPlanner planner;
  planner.cut = [](size_t) { return 2; };
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a", "b", "c", "d"}, 1, QueueId::Regular), hub);
  link.state = WorkerState::Active;
  hub.state->fail_send.insert(key);
  WorkerLink thief(5, T0, ClientType::Pytest);
  thief.state = WorkerState::Idle;
  ASSERT_TRUE(link.steal(QueueId::Regular, planner, SchedulerConfig{}, thief, hub, T0));
  EXPECT_EQ(link.state, WorkerState::Disconnected);
  EXPECT_EQ(hub.state->closed, std::vector<hub::ClientKey>{key});
  EXPECT_EQ(hub.state->batches(thief.key), (std::vector<std::vector<std::string>>{{"c", "d"}}));  // kept by the thief
  EXPECT_TRUE(logs.contains(fmt::format("Worker #3 send failed during steal, forcing disconnect: {}",
                                        hub::Error::io(infra::ErrorKind::BrokenPipe, "peer gone"))));
}

TEST_F(LinkTest, TailStealOfTasksNeverSentTellsTheVictimOnlyAboutSentOnes) {
  CutPlanner planner;
  planner.cut = [](size_t) { return 2; };
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a", "b", "c"}, 1, QueueId::Regular), hub);
  link.state = WorkerState::Active;
  link.mode = HoldMode::Hold;  // the node is held: later Regular work waits unsent
  link.add(QueueId::Regular, tasks_named({"d"}, 4, QueueId::Regular), hub);
  ASSERT_EQ(link.queue(QueueId::Regular).sent_pos, 3u);
  WorkerLink thief(5, T0, ClientType::Pytest);
  thief.state = WorkerState::Idle;
  // The list is b, c, d; the thief takes c and d, of which only c was sent.
  ASSERT_TRUE(link.steal(QueueId::Regular, planner, SchedulerConfig{}, thief, hub, T0));
  EXPECT_EQ(hub.state->to(key).back(), (Sched2WorkerMsg{Sched2WorkerMsg::StealWork{1}}));
  // The task never sent moves at once; c waits for the victim's answer.
  EXPECT_EQ(hub.state->batches(thief.key), (std::vector<std::vector<std::string>>{{"d"}}));
  EXPECT_EQ(link.queue(QueueId::Regular).tasks.size(), 3u);
  ASSERT_TRUE(link.settle_steal(1));
  EXPECT_EQ(link.queue(QueueId::Regular).sent_pos, 2u);
  EXPECT_TRUE(link.stolen.contains(3));
  EXPECT_FALSE(link.stolen.contains(4));
}

TEST_F(LinkTest, HeadSteals) {
  log::Capture logs(log::INFO);
  struct Case {
    size_t cut;
    std::vector<std::string> thief_gets;
    size_t sent_pos_after;
    bool zero_line;
  };
  // Victim disconnected with a..d, cur_pos 1 (a finished), sent_pos 3.
  for (const Case& c : {Case{2, {"b", "c"}, 1, false}, Case{1, {"b"}, 2, false}, Case{0, {"b", "c", "d"}, 1, true}}) {
    FakeHub h;
    CutPlanner planner;
    planner.cut = [&](size_t) { return c.cut; };
    WorkerLink victim(3, T0, ClientType::Pytest);
    victim.queue(QueueId::Regular).tasks = tasks_named({"a", "b", "c", "d"}, 1, QueueId::Regular);
    victim.queue(QueueId::Regular).cur_pos = 1;
    victim.queue(QueueId::Regular).sent_pos = 3;
    victim.cur_queue = QueueId::Regular;
    victim.state = WorkerState::Disconnected;
    WorkerLink thief(5, T0, ClientType::Pytest);
    thief.state = WorkerState::Idle;
    ASSERT_TRUE(victim.steal(QueueId::Regular, planner, SchedulerConfig{}, thief, h, T0));
    EXPECT_EQ(h.state->batches(thief.key), std::vector<std::vector<std::string>>{c.thief_gets}) << c.cut;
    EXPECT_EQ(victim.queue(QueueId::Regular).sent_pos, c.sent_pos_after) << c.cut;
    EXPECT_TRUE(h.state->to(victim.key).empty());
    EXPECT_TRUE(victim.stolen.empty());
    EXPECT_EQ(logs.contains("Worker #5 stealing from head zero items, stealing all instead, range1=0:0 range2=0:3 "
                            "worker0_start=0 worker1_start=0"),
              c.zero_line);
  }
}

// A victim not running the queue is robbed from the head of the tasks the
// thief may take: those after every task the thief's process was given. The
// victim keeps the rest in order. A victim that is gone keeps nothing: its
// tasks go whatever the thief ran.
TEST_F(LinkTest, HeadStealsKeepTheThiefsOrder) {
  struct Case {
    WorkerState victim_state;
    std::vector<std::string> thief_gets;
    std::vector<std::string> victim_keeps;
  };
  for (const Case& c : {Case{WorkerState::Idle, {"t13"}, {"t10", "t11", "t12", "t14", "t15"}},
                        Case{WorkerState::Disconnected, {"t10"}, {"t11", "t12", "t13", "t14", "t15"}}}) {
    FakeHub h;
    CutPlanner planner;
    planner.cut = [](size_t) { return 1; };
    WorkerLink victim(3, T0, ClientType::Pytest);
    victim.cur_queue = QueueId::Regular;
    victim.queue(QueueId::Regular).tasks =
        tasks_named({"t10", "t11", "t12", "t13", "t14", "t15"}, 10, QueueId::Regular);
    victim.queue(QueueId::Regular).sent_pos = 4;
    victim.state = c.victim_state;
    WorkerLink thief(5, T0, ClientType::Pytest);
    thief.queue(QueueId::Regular).tasks = tasks_named({"t12"}, 12, QueueId::Regular);
    thief.queue(QueueId::Regular).cur_pos = 1;
    thief.state = WorkerState::Idle;
    ASSERT_EQ(thief.order_reached(), std::optional<uint64_t>{12});
    ASSERT_TRUE(victim.steal(QueueId::Regular, planner, SchedulerConfig{}, thief, h, T0))
        << worker_state_name(c.victim_state);
    EXPECT_EQ(h.state->batches(thief.key), std::vector<std::vector<std::string>>{c.thief_gets})
        << worker_state_name(c.victim_state);
    std::vector<std::string> kept;
    for (const auto& t : victim.queue(QueueId::Regular).tasks) kept.push_back(t->task.name);
    EXPECT_EQ(kept, c.victim_keeps) << worker_state_name(c.victim_state);
    EXPECT_EQ(victim.queue(QueueId::Regular).sent_pos, 3u) << worker_state_name(c.victim_state);
  }
}

// The victim's part of a steal starts after the tasks the thief may not
// take: nine 1 s tasks, the victim at the first, the thief's process past
// the fourth. Of the five it may take, the split that ends soonest gives it
// the last four (4 s) and leaves the victim three before them and one (4 s).
TEST_F(LinkTest, TailStealCountsTheTasksTheThiefMayNotTakeAsTheVictims) {
  TimePlanner planner;
  link.state = WorkerState::Idle;
  link.add(QueueId::Regular, tasks_named({"a", "b", "c", "d", "e", "f", "g", "h", "i"}, 1, QueueId::Regular), hub);
  link.state = WorkerState::Active;
  link.task_started_at = T0;
  const StealPlan sp = link.plan_stealing(QueueId::Regular, planner, SchedulerConfig{}, false, T0 + 1s, 4);
  EXPECT_EQ(sp.first, 4u);
  ASSERT_EQ(sp.tasks.size(), 5u);
  EXPECT_EQ(sp.tasks.front()->task.name, "i");  // back to front
  EXPECT_EQ(sp.plan.workers[0].size(), 4u);
  EXPECT_EQ(sp.plan.workers[1].start_time, 3s);
  EXPECT_EQ(sp.plan.max_time, 4s);
}

TEST_F(LinkTest, UnusableSplitMovesNothing) {
  struct BadPlanner final : WorkPlanner {
    void plan(WorkPlan& p, std::span<const TaskRef> tasks, const SchedulerConfig&, bool) override {
      p.workers[0].end = tasks.size() + 3;  // beyond the list
    }
  } planner;
  link.queue(QueueId::Regular).tasks = tasks_named({"a", "b"}, 1, QueueId::Regular);
  WorkerLink thief(5, T0, ClientType::Pytest);
  EXPECT_FALSE(link.steal(QueueId::Regular, planner, SchedulerConfig{}, thief, hub, T0));
  EXPECT_EQ(link.queue(QueueId::Regular).tasks.size(), 2u);
  EXPECT_TRUE(thief.queue(QueueId::Regular).tasks.empty());
}

}  // namespace
}  // namespace quon::scheduler
