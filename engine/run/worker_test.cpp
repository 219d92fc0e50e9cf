// The worker against the master's real job scheduler on the loopback: a
// worker process forked by each test runs scripted tests through fake hooks
// (testing/worker_harness.hpp lists the scripts).
#include "run/worker.hpp"

#include <gtest/gtest.h>

#include "core/compress.hpp"
#include "infra/testing/assert_ok.hpp"
#include "run/testing/worker_harness.hpp"

namespace quon::run {
namespace {

using namespace testing;
using jobs::WorkerTaskKind;

WorkerFinishedMsg payload_of(const scheduler::TaskFinishedMsg& m) {
  auto d = infra::decode<WorkerFinishedMsg>(m.payload);
  EXPECT_OK(d);
  return d ? *d : WorkerFinishedMsg{};
}

SpanResult result_of(const scheduler::TaskFinishedMsg* m) { return static_cast<SpanResult>(m->span.result); }

size_t crash_frames(std::vector<uint8_t> bytes) {
  const std::vector<uint8_t> frame = encode_worker_frame(w2v::Crashed{});
  size_t n = 0;
  for (size_t i = 0; i + frame.size() <= bytes.size(); i += frame.size())
    if (std::equal(frame.begin(), frame.end(), bytes.begin() + static_cast<ptrdiff_t>(i))) ++n;
  EXPECT_EQ(bytes.size(), n * frame.size());
  return n;
}

// Each scripted outcome of a test run in the worker's own process.
TEST(WorkerOverTcp, OutcomesOfTestsInTheWorkerProcess) {
  struct Case {
    std::string name;
    std::optional<SpanResult> result;  // none: the worker dies or fails first
    size_t crash_frames = 0;
    std::function<bool(int)> status;  // the worker's wait status
  };
  auto exited = [](int code) { return [code](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == code; }; };
  auto signaled = [](int s) { return WIFSIGNALED(s); };
  const std::vector<Case> cases = {
      {"pass", SpanResult::OK, 0, exited(0)},
      {"fail", SpanResult::FAILED, 0, exited(0)},
      {"error", SpanResult::ERROR, 0, exited(0)},
      {"raise", std::nullopt, 0, exited(1)},  // a hook error ends the worker, no finished message
      {"segv", std::nullopt, 1, signaled},
      {"exit", std::nullopt, 0, exited(0)},
      {"hang", std::nullopt, 0, signaled},  // killed by the test, as a vassal would
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Master m;
    m.assign(0, {m.task(c.name)});
    m.sched->finish_init();
    auto w = spawn_worker(m.addr, 0, {});
    ASSERT_TRUE(w);
    ASSERT_TRUE(m.until([&] { return m.finished_of(c.name) != nullptr || m.disconnected(); },
                        [&] {
                          for (const auto& pid : w->lines("pid:")) ::kill(std::stoi(pid), SIGKILL);
                        }));
    const auto* f = m.finished_of(c.name);
    if (c.result) {
      ASSERT_TRUE(f);
      EXPECT_EQ(result_of(f), *c.result);
      m.sched->finish();  // closes the connection: the worker ends normally
    } else {
      EXPECT_FALSE(f);
      EXPECT_TRUE(m.sched->is_pending(1));  // left to a rebalance or a retry
    }
    EXPECT_TRUE(c.status(w->wait())) << "wait status " << w->status;
    EXPECT_EQ(crash_frames(w->vassal_bytes()), c.crash_frames);
    EXPECT_TRUE(w->saw("start:" + c.name));
  }
}

// What a test sends ahead reaches the master before its finish, in order, on
// the worker's connection; a test in a child forked for it sends nothing
// ahead (the connection is the worker's), and outside a test nothing goes.
TEST(WorkerOverTcp, ProgressGoesAheadOfTheFinishFromTheWorkerProcessOnly) {
  auto outside = send_test_progress(std::span<const uint8_t>());
  ASSERT_OK(outside);
  EXPECT_FALSE(*outside);
  for (const Mode mode : {Mode::Loop, Mode::Forked}) {
    SCOPED_TRACE(mode == Mode::Loop ? "loop" : "forked");
    Master m;
    m.assign(0, {m.task("progress-1"), m.task("pass-2")});
    m.sched->finish_init();
    auto w = spawn_worker(m.addr, 0, {}, mode);
    ASSERT_TRUE(w);
    ASSERT_TRUE(m.until([&] { return m.finished_of("pass-2") != nullptr || m.disconnected(); }));
    std::vector<std::string> order;
    for (const auto& e : m.events) {
      if (const auto* msg = e.get_if<SchedulerEvent::Message>()) {
        auto d = infra::decode<WorkerFinishedMsg>(msg->payload);
        ASSERT_OK(d);
        const auto* p = std::get_if<finished::TestProgress>(&*d);
        ASSERT_TRUE(p);
        auto bytes = core::decompress_bytes(WorkerOptions{}.codec, p->payload, 1 << 20);
        ASSERT_OK(bytes);
        order.emplace_back(bytes->begin(), bytes->end());
      } else if (const auto* f = e.get_if<SchedulerEvent::TaskFinished>()) {
        order.push_back("finished:" + f->msg.span.name);
      }
    }
    const bool ahead = mode == Mode::Loop;
    EXPECT_EQ(w->lines("progress:"), (std::vector<std::string>(2, ahead ? "1" : "0")));
    std::vector<std::string> expected = {"finished:progress-1", "finished:pass-2"};
    if (ahead) expected.insert(expected.begin(), {"a", "bc"});
    EXPECT_EQ(order, expected);
    m.sched->finish();
    w->wait();
  }
}

TEST(WorkerOverTcp, MemoryLimitEndsTheWorkerBeforeTheNextTest) {
  Master m;
  m.assign(0, {m.task("alloc"), m.task("pass")});
  m.sched->finish_init();
  WorkerOptions opts;
  opts.max_worker_mem_mb = 16;
  auto w = spawn_worker(m.addr, 0, opts);
  ASSERT_TRUE(m.until([&] { return m.disconnected(); }));
  ASSERT_TRUE(m.finished_of("alloc"));
  EXPECT_EQ(result_of(m.finished_of("alloc")), SpanResult::OK);
  int s = w->wait();
  EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 9) << s;
  EXPECT_FALSE(w->saw("start:pass"));

  // Without a limit the same tests both run.
  Master m2;
  m2.assign(0, {m2.task("alloc"), m2.task("pass")});
  m2.sched->finish_init();
  auto w2 = spawn_worker(m2.addr, 0, {});
  ASSERT_TRUE(m2.until([&] { return m2.finished().size() == 2; }));
  m2.sched->finish();
  EXPECT_EQ(w2->wait(), 0);
}

// The same outcomes, each test in a child the worker forks for it: the worker
// survives them all and reports every one.
TEST(WorkerOverTcp, OutcomesOfForkedTests) {
  struct Case {
    std::string name;
    SpanResult result;
  };
  const std::vector<Case> cases = {
      {"pass", SpanResult::OK},     {"fail", SpanResult::FAILED}, {"error", SpanResult::ERROR},
      {"raise", SpanResult::ERROR}, {"segv", SpanResult::KILLED}, {"exit", SpanResult::ERROR},
      {"hang", SpanResult::KILLED}, {"alloc", SpanResult::OK},    {"flaky", SpanResult::OK_FLAKY},
  };
  Master m;
  std::vector<jobs::TaskRef> tasks;
  for (const auto& c : cases) tasks.push_back(m.task(c.name));
  m.assign(0, tasks);
  m.sched->finish_init();
  WorkerOptions opts;
  opts.max_worker_mem_mb = 16;  // the forked test's memory is not the worker's
  auto w = spawn_worker(m.addr, 0, opts, Mode::Forked);
  ASSERT_TRUE(m.until([&] { return m.finished().size() == cases.size() || m.disconnected(); },
                      [&] {
                        for (const auto& pid : w->lines("pid:")) ::kill(std::stoi(pid), SIGKILL);
                      }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* f = m.finished_of(c.name);
    ASSERT_TRUE(f);
    EXPECT_EQ(result_of(f), c.result);
    EXPECT_NE(f->span.flags & FLAG_FORKED, 0u);
    auto p = payload_of(*f);
    auto* t = std::get_if<finished::TestFinished>(&p);
    ASSERT_TRUE(t);
    // A child that reported sends its own fat collector; one that could not
    // is reported by the worker without coverage.
    bool child_reported = c.name != "raise" && c.name != "segv" && c.name != "exit" && c.name != "hang";
    if (child_reported) {
      auto* fat = std::get_if<coverage::FatCollector>(&t->coverage);
      ASSERT_TRUE(fat);
      EXPECT_EQ(std::string(fat->collector.begin(), fat->collector.end()), "test:" + c.name);
    } else {
      EXPECT_TRUE(std::holds_alternative<coverage::None>(t->coverage));
      EXPECT_FALSE(f->span.error.empty());
    }
  }
  EXPECT_EQ(m.count_started(), cases.size());
  m.sched->finish();
  EXPECT_EQ(w->wait(), 0);
  // A test's child that crashes does not speak for the worker.
  EXPECT_EQ(crash_frames(w->vassal_bytes()), 0u);
}

TEST(WorkerOverTcp, CoverageIsTheWholeGraphFirstThenDeltas) {
  Master m;
  m.assign(0, {m.task("pass-a"), m.task("pass-b"), m.task("fail-c")});
  m.sched->finish_init();
  auto w = spawn_worker(m.addr, 0, {});
  ASSERT_TRUE(m.until([&] { return m.finished().size() == 3; }));
  m.sched->finish();
  EXPECT_EQ(w->wait(), 0);

  auto fins = m.finished();
  std::vector<CoverageMsg> covs;
  for (const auto& f : fins) {
    auto p = payload_of(f);
    auto* t = std::get_if<finished::TestFinished>(&p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->pid, static_cast<uint32_t>(w->pid));
    auto raw = core::decompress_bytes(core::CompressType::Lz4, t->payload, core::MAX_GRAPH_STREAM_BYTES);
    ASSERT_OK(raw);
    EXPECT_EQ(std::string(raw->begin(), raw->end()), f.span.name);
    covs.push_back(t->coverage);
  }
  EXPECT_EQ(covs[0], (CoverageMsg{coverage::BaselineAndDelta{{0xB0}, {0}}}));
  EXPECT_EQ(covs[1], (CoverageMsg{coverage::Delta{{1}}}));
  EXPECT_EQ(covs[2], (CoverageMsg{coverage::Delta{{2}}}));
  EXPECT_EQ(m.count_started(), 3u);
  // The hooks saw each test with the name of the one after it.
  EXPECT_EQ(w->lines("run:"), (std::vector<std::string>{"pass-a:pass-b", "pass-b:fail-c", "fail-c:-"}));
  EXPECT_TRUE(w->saw("init"));
  EXPECT_TRUE(w->saw("close"));
}

// An idle worker told to close sends its coverage with the close: what its
// tests left since the last report, or nothing when it ran no test (its
// graph is the one the vassal sent with the collection).
TEST(WorkerOverTcp, CloseCarriesCoverageOnlyAfterATestRan) {
  struct Case {
    std::vector<std::string> tests;
    CoverageMsg closed;
  };
  for (const Case& c : {Case{{}, coverage::None{}}, Case{{"pass-a"}, coverage::Delta{{1}}}}) {
    SCOPED_TRACE(c.tests.size());
    Master m;
    std::vector<jobs::TaskRef> tasks;
    for (const auto& name : c.tests) tasks.push_back(m.task(name));
    m.assign(0, tasks);
    m.sched->finish_init();
    auto w = spawn_worker(m.addr, 0, {});
    const auto idle = [&] {
      if (m.finished().size() != c.tests.size()) return false;
      for (const auto& [n, link] : m.sched->links())
        if (n == 0) return link->state == scheduler::WorkerState::Idle;
      return false;
    };
    ASSERT_TRUE(m.until(idle));
    const Bytes close =
        scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::Ext{infra::encode(WorkerCommandMsg{command::Close{}})}}
            .encode();
    ASSERT_OK(m.sched->send_encoded(hub::ClientKey::worker(0), close));
    std::optional<WorkerFinishedMsg> got;
    ASSERT_TRUE(m.until([&] {
      for (const auto& e : m.events) {
        auto* msg = e.get_if<SchedulerEvent::Message>();
        if (msg == nullptr || msg->key != hub::ClientKey::worker(0)) continue;
        auto d = infra::decode<WorkerFinishedMsg>(msg->payload);
        if (d && std::holds_alternative<finished::Closed>(*d)) got = *d;
      }
      return got.has_value();
    }));
    EXPECT_EQ(std::get<finished::Closed>(*got).coverage, c.closed);
    m.sched->finish();
    EXPECT_EQ(w->wait(), 0);
    EXPECT_TRUE(w->saw("close"));
  }
}

TEST(WorkerOverTcp, TinyTestsAnnounceOnceAndCarryCoverageInTheBatch) {
  Master m;
  m.assign(0, {m.task("pass-a"), m.task("pass-b"), m.task("pass-c")});
  m.sched->finish_init();
  WorkerOptions opts;
  opts.tiny_tests = true;
  auto w = spawn_worker(m.addr, 0, opts);
  ASSERT_TRUE(m.until([&] { return m.finished().size() == 3; }));
  m.sched->finish();
  EXPECT_EQ(w->wait(), 0);

  EXPECT_EQ(m.count_started(), 1u);
  for (const auto& f : m.finished()) {
    auto p = payload_of(f);
    auto* t = std::get_if<finished::TestFinished>(&p);
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::holds_alternative<coverage::None>(t->coverage));
  }
  std::vector<WorkerFinishedMsg> batch_payloads;
  for (const auto& e : m.events)
    if (auto* msg = e.get_if<SchedulerEvent::Message>()) {
      auto d = infra::decode<WorkerFinishedMsg>(msg->payload);
      ASSERT_OK(d);
      batch_payloads.push_back(*d);
    }
  // What was held when the last test started, then that test's.
  ASSERT_EQ(batch_payloads.size(), 2u);
  EXPECT_EQ(batch_payloads[0], (WorkerFinishedMsg{finished::BareCoverage{coverage::BaselineAndDelta{{0xB0}, {0}}}}));
}

// Passing tests wait in the batch while the next test runs; a failed or
// broken test goes out at once, with what was held, before the next test
// ends. (The harness's flush interval is an hour: only these rules flush.)
TEST(WorkerOverTcp, TinyTestsSendAFailureAtOnceAndHoldPassingTests) {
  for (const std::string bad : {"fail-b", "error-b"}) {
    SCOPED_TRACE(bad);
    Master m;
    m.assign(0, {m.task("pass-a"), m.task("block-1"), m.task(bad), m.task("block-2"), m.task("pass-c")});
    m.sched->finish_init();
    WorkerOptions opts;
    opts.tiny_tests = true;
    auto w = spawn_worker(m.addr, 0, opts);
    ASSERT_TRUE(m.until([&] { return w->saw("start:block-1"); }));
    for (int i = 0; i < 10; ++i) m.poll();
    EXPECT_TRUE(m.finished().empty());  // "pass-a" is held while "block-1" runs

    ASSERT_EQ(::write(w->release, "x", 1), 1);
    ASSERT_TRUE(m.until([&] { return m.finished_of(bad) != nullptr; }));
    EXPECT_TRUE(m.finished_of("pass-a") && m.finished_of("block-1"));
    EXPECT_FALSE(w->saw("start:pass-c"));  // "block-2" still runs

    ASSERT_EQ(::write(w->release, "x", 1), 1);
    ASSERT_TRUE(m.until([&] { return m.finished().size() == 5; }));
    m.sched->finish();
    EXPECT_EQ(w->wait(), 0);
    size_t batches = 0;
    for (const auto& e : m.events) batches += e.get_if<SchedulerEvent::Message>() != nullptr;
    // The failure's, what was held when the last queued test started, and
    // that test's when the queue ran empty.
    EXPECT_EQ(batches, 3u);
  }
}

// Before the last queued test the held reports go out: the master knows
// that test has started only from the queue running empty, so it must see
// the others finished while that test runs.
TEST(WorkerOverTcp, TinyTestsSendWhatIsHeldBeforeTheLastQueuedTest) {
  Master m;
  m.assign(0, {m.task("pass-a"), m.task("block-1")});
  m.sched->finish_init();
  WorkerOptions opts;
  opts.tiny_tests = true;
  auto w = spawn_worker(m.addr, 0, opts);
  ASSERT_TRUE(m.until([&] { return m.finished_of("pass-a") != nullptr; }));
  EXPECT_FALSE(m.finished_of("block-1"));
  ASSERT_EQ(::write(w->release, "x", 1), 1);
  ASSERT_TRUE(m.until([&] { return m.finished().size() == 2; }));
  m.sched->finish();
  EXPECT_EQ(w->wait(), 0);
}

TEST(WorkerOverTcp, StealLargerThanTheQueueEmptiesItAndEndsTheBatch) {
  Master m;
  m.assign(0, {m.task("block"), m.task("pass-a"), m.task("pass-b"), m.task("pass-c")});
  m.sched->finish_init();
  auto w = spawn_worker(m.addr, 0, {});
  ASSERT_TRUE(m.until([&] { return w->saw("start:block"); }));
  ASSERT_OK(
      m.sched->send(hub::ClientKey::worker(0), scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::StealWork{5}}));
  ASSERT_EQ(::write(w->release, "x", 1), 1);
  ASSERT_TRUE(m.until([&] { return w->saw("finish_batch") && m.finished_of("block"); }));
  // A second assignment after the steal runs as its own batch.
  auto more = m.task("pass-d");
  m.sched->stage_task(more);
  (void)m.sched->take_staged_tasks();
  ASSERT_OK(
      m.sched->send_to_worker(0, scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::AssignWork{{more->task}}}));
  ASSERT_TRUE(m.until([&] { return w->saw("run:pass-d:-"); }));
  // (The scheduler knows nothing of the steal sent behind its back, so the
  // worker's exit status depends on whether its work request beat the close.)
  m.sched->finish();
  w->wait();
  EXPECT_EQ(w->lines("start:"), (std::vector<std::string>{"block", "pass-d"}));
}

TEST(WorkerOverTcp, StealTakesTasksFromTheBackOfTheQueue) {
  Master m;
  m.assign(0, {m.task("block"), m.task("pass-a"), m.task("pass-b"), m.task("pass-c")});
  m.sched->finish_init();
  auto w = spawn_worker(m.addr, 0, {});
  ASSERT_TRUE(m.until([&] { return w->saw("start:block"); }));
  ASSERT_OK(
      m.sched->send(hub::ClientKey::worker(0), scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::StealWork{2}}));
  ASSERT_EQ(::write(w->release, "x", 1), 1);
  // "pass-a" runs last, with no test after it: b and c went to the thief.
  ASSERT_TRUE(m.until([&] { return w->saw("run:pass-a:-"); }));
  m.sched->finish();
  w->wait();
  EXPECT_EQ(w->lines("start:"), (std::vector<std::string>{"block", "pass-a"}));
  EXPECT_FALSE(w->saw("finish_batch"));  // the steal left work: the queue ran empty on its own
}

// The master hands a thief only what the victim says it gave up, so the
// victim's answer must not wait for the end of a long test: the worker's
// command thread answers while "block" runs, the thief runs the tail at
// once, and every test runs exactly once.
TEST(WorkerOverTcp, AStealIsAnsweredWhileTheVictimRunsALongTest) {
  Master m(2);
  m.assign(0, {m.task("block"), m.task("pass-a"), m.task("pass-b"), m.task("pass-c")});
  m.sched->finish_init();
  WorkerOptions opts;
  opts.tiny_tests = true;
  auto victim = spawn_worker(m.addr, 0, opts);
  ASSERT_TRUE(m.until([&] { return victim->saw("start:block"); }));
  scheduler::testing::CutPlanner planner;
  planner.cut = [](size_t) { return 2; };  // the thief's share: the last two
  m.before_poll = [&] { m.sched->check_rebalance(planner); };
  auto thief = spawn_worker(m.addr, 1, opts);
  ASSERT_TRUE(m.until([&] { return thief->saw("run:pass-c:-"); }));
  EXPECT_FALSE(m.finished_of("block"));
  ASSERT_EQ(::write(victim->release, "x", 1), 1);
  ASSERT_TRUE(m.until([&] { return m.finished().size() == 4; }));
  m.sched->finish();
  victim->wait();
  thief->wait();
  EXPECT_EQ(victim->lines("start:"), (std::vector<std::string>{"block", "pass-a"}));
  EXPECT_EQ(thief->lines("start:"), (std::vector<std::string>{"pass-b", "pass-c"}));
}

// A test's teardown keeps what the next test shares once it has claimed
// that test: a steal after the claim leaves it (the worker runs it next, as
// the teardown assumed). Inside a group the next is the group's own, and
// the queue's front stays free for a thief.
TEST(WorkerOverTcp, AStealLeavesTheTestATeardownClaimed) {
  Master m;
  m.assign(0, {m.task("claim-1"), m.task("pass-a"), m.task("pass-b")});
  m.sched->finish_init();
  auto w = spawn_worker(m.addr, 0, {});
  ASSERT_TRUE(m.until([&] { return w->saw("claimed:pass-a"); }));
  ASSERT_OK(
      m.sched->send(hub::ClientKey::worker(0), scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::StealWork{5}}));
  ASSERT_EQ(::write(w->release, "x", 1), 1);
  ASSERT_TRUE(m.until([&] { return w->saw("run:pass-a:-"); }));
  m.sched->finish();
  w->wait();
  EXPECT_EQ(w->lines("start:"), (std::vector<std::string>{"claim-1", "pass-a"}));
}

TEST(WorkerOverTcp, AGroupsTestClaimsItsSiblingAndLeavesTheQueueStealable) {
  Master g;
  g.assign(0, {g.task("mod", WorkerTaskKind::Group, {"claim-3", "pass-4"}), g.task("pass-after")});
  g.sched->finish_init();
  auto wg = spawn_worker(g.addr, 0, {});
  ASSERT_TRUE(g.until([&] { return wg->saw("claimed:pass-4"); }));
  ASSERT_OK(
      g.sched->send(hub::ClientKey::worker(0), scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::StealWork{1}}));
  ASSERT_EQ(::write(wg->release, "x", 1), 1);
  // The group's test claims its sibling: the queue's front stays stealable.
  ASSERT_TRUE(g.until([&] { return wg->saw("run:pass-4:-"); }));
  g.sched->finish();
  wg->wait();
  EXPECT_EQ(wg->lines("start:"), (std::vector<std::string>{"claim-3", "pass-4"}));
}

TEST(WorkerOverTcp, GroupRunsItsTestsInOrderAndEndsWithBatchEnd) {
  Master m;
  // The group's tests report under their positions in the group (0, 1) with
  // the group as parent; the run's own indexes may be anything.
  m.next_index = 100;
  m.assign(0, {m.task("mod", WorkerTaskKind::Group, {"pass-1", "fail-2"}), m.task("pass-after")});
  m.sched->finish_init();
  auto w = spawn_worker(m.addr, 0, {});
  ASSERT_TRUE(m.until([&] { return m.finished_of("pass-after") != nullptr; }));
  m.sched->finish();
  EXPECT_EQ(w->wait(), 0);
  const auto* g = m.finished_of("mod");
  ASSERT_TRUE(g);
  EXPECT_EQ(payload_of(*g), WorkerFinishedMsg{finished::BatchEnd{}});
  EXPECT_EQ(g->span.type, "test.batch");
  EXPECT_EQ(w->lines("run:"), (std::vector<std::string>{"pass-1:fail-2", "fail-2:pass-after", "pass-after:-"}));
}

// The test after a group is the one at the front of the queue when the
// group's last test starts, not when the group started: here a steal between
// the group's tests took it, so the last test runs with none after it (its
// teardown must not keep fixtures for a test that will not come).
TEST(WorkerOverTcp, GroupsLastTestIsToldTheTestAfterItAsTheQueueHasItThen) {
  Master m;
  m.assign(0, {m.task("mod", WorkerTaskKind::Group, {"block-1", "pass-1"}), m.task("pass-after")});
  m.sched->finish_init();
  auto w = spawn_worker(m.addr, 0, {});
  ASSERT_TRUE(m.until([&] { return w->saw("start:block-1"); }));
  ASSERT_OK(
      m.sched->send(hub::ClientKey::worker(0), scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::StealWork{1}}));
  ASSERT_EQ(::write(w->release, "x", 1), 1);
  ASSERT_TRUE(m.until([&] { return w->saw("finish_batch") && w->saw("run:pass-1:-"); }));
  m.sched->finish();
  w->wait();
  EXPECT_EQ(w->lines("run:"), (std::vector<std::string>{"block-1:pass-1", "pass-1:-"}));
}

TEST(WorkerOverTcp, DiscoveryClassifiesGroups) {
  struct Case {
    std::string group;
    std::vector<std::string> tests;
    SpanResult result;
    bool allow_split;
    DepGroupClassification classification;
  };
  const std::vector<Case> cases = {
      {"g-none", {"pass-1", "pass-2"}, SpanResult::OK, true, DepGroupClassification::NoDependencies},
      {"g-flaky", {"flaky-1", "pass-2"}, SpanResult::OK_FLAKY, true, DepGroupClassification::NoDependencies},
      {"g-ext", {"pass-1", "ext-2"}, SpanResult::OK, true, DepGroupClassification::ExternalDeps},
      {"g-inproc", {"pass-1", "inproc-2"}, SpanResult::OK, true, DepGroupClassification::InProcDeps},
      {"g-broken", {"fail-1", "pass-2"}, SpanResult::ERROR, false, DepGroupClassification::Broken},
      {"g-crash", {"pass-1", "segv-2"}, SpanResult::ERROR, false, DepGroupClassification::Broken},
  };
  Master m;
  std::vector<jobs::TaskRef> tasks;
  for (const auto& c : cases) tasks.push_back(m.task(c.group, WorkerTaskKind::Discovery, c.tests));
  m.assign(0, tasks);
  m.sched->finish_init();
  auto w = spawn_worker(m.addr, 0, {});
  ASSERT_TRUE(m.until([&] { return m.finished().size() == cases.size() || m.disconnected(); }));
  m.sched->finish();
  EXPECT_EQ(w->wait(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.group);
    const auto* f = m.finished_of(c.group);
    ASSERT_TRUE(f);
    EXPECT_EQ(result_of(f), c.result);
    EXPECT_EQ(f->span.type, "discovery.batch");
    auto p = payload_of(*f);
    auto* d = std::get_if<finished::DiscoveryResult>(&p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result, (DiscoveryTaskResult{tasks[i]->task.id.index, c.group, 2, c.allow_split, c.classification}));
  }
  // The discovery children report nothing on the worker's connection.
  EXPECT_EQ(m.count_started(), 0u);
}

TEST(WorkerOverTcp, InitFailureReachesTheMasterCutAtACharacterBoundary) {
  // Checked without a worker process: the init hook's error goes out as
  // InitFailed and the run ends with the InitFailed variant.
  Master m;
  hub::direct::DirectSocketFactory factory(m.addr);
  auto conn = factory.connect(hub::ClientKey::worker(0),
                              scheduler::ClientHelloData::create(scheduler::ClientType::Pytest).encode());
  ASSERT_OK(conn);
  ASSERT_TRUE(m.until([&] { return !m.events.empty(); }));
  int ctl[2];
  ASSERT_EQ(::pipe(ctl), 0);
  auto hooks = std::make_shared<ScriptedHooks>(ctl[1], -1);
  hooks->init_error = std::string(197, 'x') + "\xc3\xa9\xc3\xa9";  // é straddles byte 200
  auto w = Worker::create(std::make_shared<FakeSession>(WorkerOptions{}), 0, 1, std::move(*conn), hooks, true,
                          fast_intervals());
  ASSERT_OK(w);
  auto r = (*w)->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), live::Error::Kind::InitFailed);
  // The only worker failed: the scheduler gives up with its text, cut before
  // the character that would straddle byte 200.
  m.until([&] { return false; });
  ASSERT_TRUE(m.poll_error);
  EXPECT_EQ(m.sched->status().error, std::string(197, 'x') + "\xc3\xa9");
  ::close(ctl[0]);
  ::close(ctl[1]);
}

}  // namespace
}  // namespace quon::run
