// The test scheduler over the master's real job scheduler on the loopback
// hub: collected tests classified and staged, module batches, the retry
// budget and the *MISS* line, redundant plans, the discovery queue and the
// scheduler report. Runs with workers use the scripted worker processes of
// testing/worker_harness.hpp, where a test's outcome is the part of its name
// before the first '-' ("fail-a/test_m.py::t" fails, "block-..." waits).
#include "run/test_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"
#include "run/testing/worker_harness.hpp"
#include "scheduler/reports.hpp"

namespace quon::run {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using jobs::Duration;
using jobs::QueueId;

using jobs::WorkerTaskKind;
using scheduler::TaskFinishedMsg;
using select::TestDef;

size_t count_prefix(const log::Capture& logs, std::string_view prefix) {
  const auto msgs = logs.messages();
  return static_cast<size_t>(
      std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

// A project with test files on disk, a live session over it, and a test
// scheduler whose job scheduler listens on the loopback.
struct Fixture {
  env::testing::TempDir tmp;
  live::testing::LiveFixture live;
  std::unique_ptr<live::testing::FakeLang> lang;
  scheduler::testing::ManualClock clock;
  std::string addr;
  std::unique_ptr<TestScheduler> ts;
  std::vector<scheduler::SchedulerEvent> events;
  std::vector<DiscoveryGroupResult> discovery_results;
  std::set<std::string> modules;

  // `manual_clock`: the job scheduler reads `clock` instead of the real one.
  explicit Fixture(uint64_t workers = 1, const std::function<void(live::SessionConfig&)>& tweak = {},
                   bool manual_clock = false) {
    env::testing::write_file(tmp / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
    {
      log::Capture quiet(log::CRITICAL);
      auto ws = env::Workspace::create(tmp.path());
      EXPECT_OK(ws);
      live.session->config.workspace = std::move(*ws);
    }
    lang = std::make_unique<live::testing::FakeLang>(*live.session);

    env::EnvConfig e;
    e.master_default_port = 0;
    e.insecure = true;
    auto role =
        env::RoleConfig::create(e, env::COLLECTOR, env::TlsOutcome(std::unexpected(infra::Error::not_found("no tls"))));
    EXPECT_OK(role);
    live::SessionConfig config = live.session->config.clone();
    config.parallel_config = jobs::ParallelConfig{"s", workers, 0, 1, workers};
    if (tweak) tweak(config);
    auto master = scheduler::new_master(*role, config.parallel_config, jobs::JobRef{}, true);
    if (!master) throw std::runtime_error(master.error().to_string());
    addr = master->session.master_addr;
    // The scripted workers speak to the hub without the session secret.
    static_cast<hub::direct::DirectSocketHub&>(*master->hub).set_secret({});
    config.role_config = std::move(*role);
    auto made = TestScheduler::create(config, std::move(master->hub), {}, {},
                                      manual_clock ? clock.clock() : scheduler::Clock{});
    if (!made) throw std::runtime_error(made.error().to_string());
    ts = std::move(*made);
  }

  select::TestRegistry& registry() { return ts->selector().registry; }

  // A test module on disk, registered as a source module of the session.
  void module(std::string_view rel_path) {
    if (!modules.emplace(rel_path).second) return;
    env::testing::write_file(tmp / std::string(rel_path), "def test_x(): pass\n");
    auto m = live::FileModule::create(*live.session, live::SourceFile::from_text("/w/x.py", "def test_x(): pass\n"),
                                      live.record(select::module_name_of_path(rel_path), rel_path), live.builtins);
    ASSERT_OK(m);
    live.session->add_module(live::ModuleRef::file(*m));
    ASSERT_OK(live.session->add_by_path(live::ModuleRef::file(*m)));
  }

  // A test a loaded baseline knows: `baselines` of them, `selected` of those
  // selected it; in the test scope unless `in_scope` is false.
  TestDef* baseline(std::string_view name, Duration elapsed, uint8_t baselines = 1, uint8_t selected = 1,
                    bool in_scope = true) {
    const std::string_view path = name.substr(0, name.find("::"));
    TestDef* def = registry().insert_test(name, elapsed, path, select::module_name_of_path(path), {}, QueueId::Regular);
    def->def().select.baseline_count = baselines;
    def->def().select.selected_count = selected;
    def->def().select.collected = in_scope;
    return def;
  }

  // `n` baseline tests out of scope: registered, so that the failure budget
  // (a tenth of the registered tests) allows n / 10 failures.
  void pad(int n) {
    for (int i = 0; i < n; ++i) baseline(fmt::format("old/test_o.py::t{:03}", i), 1s, 1, 1, false);
  }

  // Collects `names` (creating their modules on disk).
  live::Result<void> collect(const std::vector<std::string>& names, std::vector<std::string> deselected = {}) {
    CollectedTestsMsg msg;
    for (const auto& n : names) {
      module(n.substr(0, n.find("::")));
      msg.tests.push_back(CollectedTest{n, {}, QueueId::Regular});
    }
    msg.deselected = std::move(deselected);
    return ts->update_tests(msg, *lang);
  }

  std::vector<std::string> staged_names() const {
    std::vector<std::string> out;
    for (const auto& t : ts->scheduler().staged()) out.push_back(t->task.name);
    return out;
  }

  // One step of the master's loop: poll, hand every finished task to the
  // test scheduler, then schedule what is pending.
  void step() {
    auto ev = ts->scheduler().poll(20ms, [](const hub::HelloMsg&) { return encode_worker_hello_reply(false); });
    ASSERT_OK(ev);
    for (auto& e : *ev) {
      if (auto* f = e.get_if<scheduler::SchedulerEvent::TaskFinished>()) {
        ts->handle_task_finished(f->msg);
        auto payload = infra::decode<WorkerFinishedMsg>(f->msg.payload);
        if (auto* d = payload ? std::get_if<finished::DiscoveryResult>(&*payload) : nullptr) {
          DiscoveryGroupResult g{d->result.group_name, d->result.test_count, d->result.allow_split,
                                 d->result.classification};
          discovery_results.push_back(g);
          auto r = ts->handle_discovery_finished(g);
          EXPECT_OK(r);
        }
      }
      events.push_back(std::move(e));
    }
    ts->schedule_pending();
  }

  bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      step();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }

  // A finish report of top-level task `index` (1 s long) from `worker`, as
  // the master's loop handles it: the job scheduler counts it, then the test
  // layer applies the retry policy. True when that staged a retry.
  bool finish(uint64_t worker, uint64_t index, tracer::SpanResult r) {
    TaskFinishedMsg msg;
    msg.task_id = jobs::TaskId{index, std::nullopt};
    msg.span.name = ts->tasks()[index]->task.name;
    msg.span.result = tracer::to_u8(r);
    msg.span.elapsed = 1'000'000'000;
    std::vector<scheduler::SchedulerEvent> evs;
    ts->scheduler().handle_finished(worker, msg, evs);
    EXPECT_EQ(evs.size(), 1u);
    return ts->handle_task_finished(msg);
  }

  // The finish events of top-level task `index`.
  size_t finishes_of(uint64_t index) const {
    size_t n = 0;
    for (const auto& e : events) {
      if (auto* f = e.get_if<scheduler::SchedulerEvent::TaskFinished>()) {
        n += !f->msg.task_id.parent && f->msg.task_id.index == index;
      }
    }
    return n;
  }
};

// ---- collection

TEST(TestSchedulerCollect, BaselineTestsNotCollectedAreClassified) {
  Fixture fx;
  fx.baseline("tests/test_a.py::test_keep", 4s);
  fx.baseline("tests/test_a.py::test_renamed", 1s);
  fx.baseline("tests/test_b.py::test_removed", 1s);
  fx.baseline("tests/test_c.py::test_sel", 1s);
  fx.baseline("tests/test_d.py::test_desel", 1s);
  fx.baseline("tests/test_e.py::test_out", 1s, 1, 1, /*in_scope=*/false);
  fx.baseline("tests/test_f.py::test_scope", 1s);
  fx.ts->selector().load_plan.files = {"tests/test_b.py"};
  fx.ts->selector().test_scope.paths = {"tests/test_f.py"};

  log::Capture logs(log::INFO);
  ASSERT_OK(fx.collect({"tests/test_a.py::test_keep", "tests/test_a.py::test_new"}, {"tests/test_d.py::test_desel"}));

  const std::vector<std::string> expected_logs = {
      "Test deleted but module was not modified, suspected unstable test name: tests/test_a.py::test_renamed",
      "Test deleted: tests/test_b.py::test_removed",
      "Test not collected but load filter not applied: tests/test_c.py::test_sel",
      "Test selected but not collected: tests/test_c.py::test_sel",
      "Baseline tests not collected: 2 deleted, 1 redundant, 3 deselected",
  };
  for (const auto& line : expected_logs) EXPECT_TRUE(logs.contains(line)) << line;

  auto& tests = fx.registry().tests;
  std::vector<std::string> kept;
  for (const auto& [name, def] : tests) kept.emplace_back(name);
  EXPECT_EQ(kept, (std::vector<std::string>{"tests/test_a.py::test_keep", "tests/test_a.py::test_new",
                                            "tests/test_c.py::test_sel", "tests/test_d.py::test_desel",
                                            "tests/test_e.py::test_out", "tests/test_f.py::test_scope"}));
  // Deselected tests leave the scope; the redundant one stays in it.
  EXPECT_FALSE(tests.at("tests/test_d.py::test_desel")->def().select.collected);
  EXPECT_FALSE(tests.at("tests/test_f.py::test_scope")->def().select.collected);
  EXPECT_TRUE(tests.at("tests/test_c.py::test_sel")->def().select.collected);
  EXPECT_TRUE(tests.at("tests/test_a.py::test_new")->def().select.collected);
  // The known test keeps its measured time.
  EXPECT_EQ(tests.at("tests/test_a.py::test_keep")->def().expected_time, 4s);
  EXPECT_EQ(fx.staged_names(), (std::vector<std::string>{"tests/test_a.py::test_keep", "tests/test_a.py::test_new"}));
  // The tests in scope, not the staged ones.
  EXPECT_EQ(fx.ts->scheduler().report().n_total, 3u);
}

TEST(TestSchedulerCollect, NewTestTimeComesFromItsNameOrderNeighbour) {
  struct Case {
    Duration stored_default;
    size_t basis;  // the tests the stored default was taken from (0: unknown)
    std::vector<std::pair<std::string, Duration>> expected;
  };
  const std::vector<Case> cases = {
      {0s,
       0,
       {{"s.py::a_new", 1500ms},                            // next is t.py's b (5 s): another module
        {"t.py::a_new", 5s},                                // before known b (5 s)
        {"t.py::b_known", 5s},                              // keeps its own time
        {"t.py::c_new", 1500ms},                            // next is d (0.5 s): the default wins
        {"t.py::e_new", 2s},                                // next is f (2 s), not collected but still a neighbour
        {"t.py::z_new", 1500ms},                            // next is u.py's: another module
        {"u.py::A::test_a", 1500ms},                        // next is in class C: another class
        {"u.py::C::test_a[p::q]", 9s},                      // a sibling of the same class, "::" in parameters
        {"u.py::D::test_z", 1500ms}}},                      // after the last name
      {3s, 0, {{"t.py::c_new", 3s}, {"t.py::z_new", 3s}}},  // the stored default, when larger
      {3s, 5, {{"t.py::c_new", 3s}, {"t.py::z_new", 3s}}},  // taken from more tests than collected
      // Taken from 2 tests, 4 collected: spread over them (8 s × 2 ÷ 4).
      {8s, 2, {{"t.py::c_new", 4s}, {"t.py::e_new", 4s}, {"t.py::g_new", 4s}, {"t.py::z_new", 4s}}},
      // A partial baseline (one long test of a `-k` run): the floor.
      {3s, 1, {{"t.py::c_new", 1500ms}, {"t.py::g_new", 1500ms}, {"t.py::z_new", 1500ms}}},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.baseline("t.py::b_known", 5s);
    fx.baseline("t.py::d_known", 500ms);
    fx.baseline("t.py::f_known", 2s);
    fx.baseline("u.py::C::test_m", 9s);
    fx.ts->set_default_test_time(c.stored_default, c.basis);
    std::vector<std::string> names;
    for (const auto& [n, t] : c.expected) names.push_back(n);
    log::Capture quiet(log::CRITICAL);
    ASSERT_OK(fx.collect(names));
    for (const auto& [n, t] : c.expected) EXPECT_EQ(fx.registry().tests.at(n)->def().expected_time, t) << n;
  }
}

TEST(TestSchedulerCollect, WhatIsStaged) {
  struct Case {
    std::string label;
    bool filtered, keep_modules, skip_redundant;
    std::vector<std::string> staged;
  };
  // Collected: m1::sel (selected), m1::red (known in two baselines, selected
  // in one), m2::red (redundant, alone in its module).
  const std::vector<Case> cases = {
      {"filter off: everything", false, false, false, {"m1.py::red", "m1.py::sel", "m2.py::red"}},
      {"filter on: not the redundant", true, false, false, {"m1.py::sel"}},
      {"batches, all-redundant module kept", false, true, false, {"m1", "m2"}},
      {"batches, all-redundant module dropped", false, true, true, {"m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture fx(1, [&](live::SessionConfig& cfg) {
      cfg.keep_modules = c.keep_modules;
      cfg.skip_redundant = c.skip_redundant;
    });
    fx.baseline("m1.py::sel", 1s, 2, 2);
    fx.baseline("m1.py::red", 1s, 2, 1);
    fx.baseline("m2.py::red", 1s, 2, 1);
    fx.ts->selector().load_plan.filtered = c.filtered;
    log::Capture quiet(log::CRITICAL);
    ASSERT_OK(fx.collect({"m1.py::red", "m1.py::sel", "m2.py::red"}));
    EXPECT_EQ(fx.staged_names(), c.staged);
  }
}

TEST(TestSchedulerCollect, TestsThatCannotBeRegisteredFailTheCollection) {
  Fixture fx;
  fx.baseline("tests/test_a.py::known", 1s);
  CollectedTestsMsg msg;
  msg.tests.push_back(CollectedTest{"tests/test_gone.py::t", {}, QueueId::Regular});  // no such file
  log::Capture quiet(log::CRITICAL);
  auto r = fx.ts->update_tests(msg, *fx.lang);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot add new collected test: tests/test_gone.py::t");
  msg.tests[0].nodeid = "no_separator";
  r = fx.ts->update_tests(msg, *fx.lang);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot add new collected test: test name without \"::\": no_separator");
  // The baseline's tests stay registered.
  EXPECT_EQ(fx.registry().tests.size(), 1u);
  EXPECT_TRUE(fx.registry().tests.contains("tests/test_a.py::known"));
}

// ---- runs with scripted workers

TEST(TestSchedulerRun, ModuleBatchesAndARetriedTestOfABatch) {
  Fixture fx(1, [](live::SessionConfig& cfg) { cfg.keep_modules = true; });
  fx.pad(20);
  log::Capture logs(log::INFO);
  // pass-a comes back after fail-b: a second batch for it, with a warning.
  ASSERT_OK(
      fx.collect({"pass-a/test_m.py::t1", "pass-a/test_m.py::t2", "fail-b/test_m.py::t1", "pass-a/test_m.py::t3"}));
  EXPECT_TRUE(logs.contains("Test module interleaved: pass-a/test_m.py::t3 after fail-b/test_m.py::t1"));
  EXPECT_TRUE(logs.contains("Created module batch pass-a.test_m with 2 tests"));
  EXPECT_TRUE(logs.contains("Created module batch fail-b.test_m with 1 tests"));
  EXPECT_TRUE(logs.contains("Created module batch pass-a.test_m with 1 tests"));
  ASSERT_EQ(fx.ts->tasks().size(), 3u);
  const auto& first = fx.ts->tasks()[0]->task;
  EXPECT_EQ(first.kind, WorkerTaskKind::Group);
  EXPECT_EQ(first.max_attempts, 1);
  ASSERT_EQ(first.children.size(), 2u);
  EXPECT_EQ(first.children[1].id, (jobs::TaskId{1, 0}));
  EXPECT_EQ(first.children[1].max_attempts, 3);

  ASSERT_OK(fx.ts->plan());
  auto w = spawn_worker(fx.addr, 0, {});
  ASSERT_TRUE(w);
  // The batch's failed test runs again alone (attempt 1), and once more (attempt 2).
  ASSERT_TRUE(fx.until([&] { return fx.ts->tasks().size() == 5 && fx.finishes_of(4) == 1; }));
  fx.ts->scheduler().finish();
  EXPECT_EQ(w->wait(), 0);
  EXPECT_TRUE(logs.contains("Rescheduling test fail-b/test_m.py::t1, id=#3 attempt=1"));
  EXPECT_TRUE(logs.contains("Rescheduling test fail-b/test_m.py::t1, id=#4 attempt=2"));
  EXPECT_EQ(count_prefix(logs, "Rescheduling test"), 2u);
  EXPECT_EQ(fx.ts->retries(), 2u);
  // The job report counts the batches' tests: the failed one once, its
  // retries as retries.
  const auto& block = fx.ts->scheduler().report().new_;
  EXPECT_EQ(block.n_expected, 4u);
  EXPECT_EQ(block.passed.num, 3u);
  EXPECT_EQ(block.failed.num, 1u);
  EXPECT_EQ(block.n_total_retries, 2u);
  EXPECT_EQ(block.n_pending_retry, 0u);
  // Every test ran in its batch, in collection order, before the retries.
  EXPECT_EQ(w->lines("start:"),
            (std::vector<std::string>{"pass-a/test_m.py::t1", "pass-a/test_m.py::t2", "fail-b/test_m.py::t1",
                                      "pass-a/test_m.py::t3", "fail-b/test_m.py::t1", "fail-b/test_m.py::t1"}));
}

TEST(TestSchedulerRun, FailureBudgetOfAThousandTests) {
  Fixture fx;
  // 898 baseline tests out of scope + 102 collected: 1,000 registered, a
  // budget of 100 failures.
  fx.pad(898);
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(fmt::format("fail-a/test_m.py::t{:03}", i));
  names.push_back("block-b/test_m.py::t");  // holds the worker until the first 100 are handled
  names.push_back("fail-c/test_m.py::t");
  log::Capture logs(log::INFO);
  ASSERT_OK(fx.collect(names));
  ASSERT_EQ(fx.registry().tests.size(), 1000u);
  ASSERT_OK(fx.ts->plan());
  auto w = spawn_worker(fx.addr, 0, {});
  ASSERT_TRUE(w);

  ASSERT_TRUE(fx.until([&] { return fx.ts->retries() == 100; }));
  EXPECT_TRUE(logs.contains("Rescheduling test fail-a/test_m.py::t099, id=#201 attempt=2"));
  ASSERT_EQ(::write(w->release, "x", 1), 1);
  // The 101st failure is not retried; the retries run (and fail) once each.
  ASSERT_TRUE(fx.until([&] { return fx.ts->scheduler().pending_count() == 0 && fx.ts->scheduler().staged().empty(); }));
  fx.ts->scheduler().finish();
  EXPECT_EQ(w->wait(), 0);
  EXPECT_TRUE(logs.contains("Not rescheduling test fail-c/test_m.py::t, too many failures: 101 > 100"));
  EXPECT_EQ(count_prefix(logs, "Rescheduling test"), 100u);
  EXPECT_EQ(fx.ts->retries(), 100u);
  EXPECT_EQ(fx.ts->scheduler().report().new_.failed.num, 101u);
  // New tests are never a *MISS*.
  EXPECT_EQ(count_prefix(logs, "TEST *MISS*"), 0u);
}

TEST(TestSchedulerRun, MissLineAndTooLongToRetry) {
  Fixture fx;
  const jobs::JobRef job = core::testing::sample_job();
  TestDef* miss = fx.baseline("fail-a/test_m.py::test_miss", 1s, 1, 0);
  miss->baseline_hits.borrow_mut()->emplace(&job, live::BaselineHit{0, true});
  fx.baseline("fail-a/test_m.py::test_slow", 4s, 1, 1);  // selected: no *MISS*
  fx.pad(20);
  log::Capture logs(log::INFO);
  ASSERT_OK(fx.collect({"fail-a/test_m.py::test_miss", "fail-a/test_m.py::test_slow"}));
  ASSERT_OK(fx.ts->plan());
  auto w = spawn_worker(fx.addr, 0, {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(fx.until([&] { return fx.ts->tasks().size() == 3 && fx.finishes_of(2) == 1; }));
  fx.ts->scheduler().finish();
  EXPECT_EQ(w->wait(), 0);

  const std::string miss_line =
      "TEST *MISS*: fail-a/test_m.py::test_miss failed, but was unmodified from baselines hits=0 bad=true: "
      "j1203.14 branch=main commit=0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(count_prefix(logs, miss_line), 2u);  // both attempts
  EXPECT_EQ(count_prefix(logs, "TEST *MISS*"), 2u);
  EXPECT_TRUE(logs.contains("Rescheduling test fail-a/test_m.py::test_miss, id=#2 attempt=2"));
  EXPECT_TRUE(logs.contains("Not rescheduling test fail-a/test_m.py::test_slow, too long: 4.0s > 3.0s"));
  EXPECT_EQ(count_prefix(logs, "Rescheduling test"), 1u);
}

TEST(TestSchedulerRun, DiscoveryGroupsAreDispatchedOnceEach) {
  Fixture fx(1, [](live::SessionConfig& cfg) { cfg.discover_deps = true; });
  for (const char* n : {"pass-a/test_m.py::t1", "pass-a/test_m.py::t2", "pass-b/test_m.py::t", "pass-c/test_m.py::t"}) {
    fx.baseline(n, 1s);
  }
  log::Capture logs(log::INFO);
  ASSERT_OK(fx.collect({"pass-a/test_m.py::t1", "pass-a/test_m.py::t2", "pass-b/test_m.py::t", "pass-c/test_m.py::t"}));
  EXPECT_TRUE(fx.ts->scheduler().staged().empty());
  ASSERT_OK(fx.ts->plan());
  EXPECT_TRUE(logs.contains("Discovery mode: 3 modules, 4 total tests"));
  EXPECT_TRUE(logs.contains("Sending discovery batch pass-a/test_m.py (2 tests) to worker #0"));
  ASSERT_EQ(fx.ts->discovery()->queue.size(), 2u);

  // A result while no worker waits (none connected yet): the next module
  // stays first in the queue instead of being dropped.
  ASSERT_OK(fx.ts->handle_discovery_finished({"elsewhere", 1, true, DepGroupClassification::NoDependencies}));
  ASSERT_EQ(fx.ts->discovery()->queue.size(), 2u);
  EXPECT_EQ(fx.ts->discovery()->queue.front()->task.name, "pass-b/test_m.py");

  auto w = spawn_worker(fx.addr, 0, {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(fx.until([&] { return fx.discovery_results.size() == 3; }));
  fx.ts->scheduler().finish();
  EXPECT_EQ(w->wait(), 0);

  std::vector<std::string> groups;
  for (const auto& g : fx.discovery_results) groups.push_back(g.group_name);
  EXPECT_EQ(groups, (std::vector<std::string>{"pass-a/test_m.py", "pass-b/test_m.py", "pass-c/test_m.py"}));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(fx.finishes_of(i), 1u) << i;
  EXPECT_EQ(fx.ts->scheduler().link(0)->batch_no, 3u);  // one batch per module, nothing planned twice
  EXPECT_EQ(count_prefix(logs, "Sending discovery batch"), 3u);
  EXPECT_EQ(count_prefix(logs, "Scheduling"), 0u);
  EXPECT_TRUE(fx.ts->discovery()->queue.empty());
  EXPECT_EQ(fx.ts->discovery()->results.size(), 4u);
  EXPECT_EQ(fx.ts->scheduler().report().new_.n_expected, 3u);  // the three groups
}

TEST(TestSchedulerRun, DiscoveryResultOutsideADiscoveryRunIsAnError) {
  Fixture fx;
  auto r = fx.ts->handle_discovery_finished({"g", 1, true, DepGroupClassification::NoDependencies});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "discovery result outside a discovery run");
}

// ---- plans and report

TEST(TestSchedulerPlan, RedundantPlan) {
  Fixture fx(1, [](live::SessionConfig& cfg) { cfg.skip_redundant = true; });
  log::Capture quiet(log::CRITICAL);
  auto none = fx.ts->calc_redundant_plan();
  ASSERT_OK(none);
  EXPECT_EQ(*none, (RedundantPlan{0s, 0}));

  // Redundant tests of a module the vassal did not collect.
  fx.baseline("r.py::r1", 2s, 2, 1);
  fx.baseline("r.py::r2", 3s, 1, 0);
  fx.baseline("r.py::r_out", 7s, 1, 0, /*in_scope=*/false);
  fx.baseline("m.py::sel", 1s, 1, 1);
  fx.ts->selector().load_plan.filtered = true;
  ASSERT_OK(fx.collect({"m.py::sel"}));
  EXPECT_EQ(fx.ts->redundant_plan(), (RedundantPlan{5s, 2}));
  EXPECT_EQ(fx.ts->scheduler().report().redundant.n_expected, 2u);
}

// The master's simulation of the loaded registry sets the time assumed for a
// new test (the simulated time × nodes ÷ registered tests); a simulation that
// fails (a configuration without nodes: no worker to plan for) is logged and
// leaves that time alone.
TEST(TestSchedulerPlan, SimulatedSelectionSetsTheNewTestTimeOrLogsItsFailure) {
  struct Case {
    uint64_t nodes;
    Duration new_test;
    size_t logged;
  };
  const Case cases[] = {{1, 10s, 0}, {0, 1500ms, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    Fixture fx(1, [&](live::SessionConfig& cfg) { cfg.parallel_config.total_nodes = c.nodes; });
    fx.baseline("t.py::b_known", 10s);
    log::Capture logs(log::ERROR);
    fx.ts->simulate_selection();
    EXPECT_EQ(count_prefix(logs, "Cannot simulate the test plan: cannot split work over a plan without workers"),
              c.logged);
    ASSERT_OK(fx.collect({"t.py::z_new"}));
    EXPECT_EQ(fx.registry().tests.at("t.py::z_new")->def().expected_time, c.new_test);
  }
}

// Why each test runs is logged for a console at debug level (--quon-debug,
// --quon-trace) only: a run at the default console level still passes debug
// records to the telemetry, and the trace, one chain per selected test, is
// not made for it.
TEST(TestSchedulerPlan, SelectionTraceOnlyForAConsoleAtDebugLevel) {
  struct Case {
    uint8_t console_level;
    size_t traces;
  };
  const Case cases[] = {{20, 0}, {10, 1}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.console_level));
    Fixture fx(1, [&](live::SessionConfig& cfg) { cfg.tracer_config.console_level = c.console_level; });
    fx.baseline("t.py::b_known", 1s);
    log::Capture logs(log::TRACE);
    fx.ts->simulate_selection();
    EXPECT_EQ(count_prefix(logs, "Selection trace:"), c.traces);
  }
}

TEST(TestSchedulerPlan, ReportAndRetryWindow) {
  Fixture fx(2, {}, /*manual_clock=*/true);
  fx.baseline("m.py::a", 1s);
  fx.baseline("m.py::b", 2s);
  fx.ts->selector().load_plan.planned_eta.time = 3s;
  log::Capture logs(log::INFO);
  ASSERT_OK(fx.collect({"m.py::a", "m.py::b"}));
  fx.clock.advance(4s);
  ASSERT_OK(fx.ts->plan());
  EXPECT_EQ(fx.ts->planned_test_time(), 2s);
  EXPECT_TRUE(logs.contains("Max time for retrying failed test_defs: 10.000s"));  // the floor
  fx.clock.advance(6500ms);

  // Messages no sound worker sends are logged and change nothing.
  TaskFinishedMsg bad;
  bad.task_id = jobs::TaskId{99, std::nullopt};
  fx.ts->handle_task_finished(bad);
  EXPECT_TRUE(logs.contains("Finished task #99 is not a task of this run, ignoring"));
  bad.task_id = jobs::TaskId{5, 0};
  fx.ts->handle_task_finished(bad);  // a child of a single-test task: not a batch
  EXPECT_EQ(fx.ts->retries(), 0u);

  TaskFinishedMsg failed;
  failed.task_id = jobs::TaskId{0, std::nullopt};
  failed.span.result = tracer::to_u8(tracer::SpanResult::FAILED);
  failed.span.elapsed = 1'000'000'000;
  failed.span.cpu = 1'500'000'000;
  failed.span.kcpu = 200'000'000;
  fx.ts->handle_task_finished(failed);
  EXPECT_TRUE(logs.contains("Rescheduling test m.py::a, id=#2 attempt=2"));

  EXPECT_EQ(fx.ts->format_report(12),
            "\n======================= scheduler report ========================\n"
            "  workers              2  (0 batches)\n"
            "  files loaded         12\n"
            "  retries              1\n"
            "\n"
            "                       planned    actual\n"
            "  cpu (all workers)                 1.7s\n"
            "  load time               3.0s       4.0s\n"
            "  test time               2.0s       6.5s\n"
            "  total                   5.0s      10.5s\n"
            "================================================================");
}

// A test counts by its first run whatever its retry ends with: the job
// report keeps it under failed, the job fails, and the session report lists
// it. The retry is staged all the same, and its report stages nothing more.
TEST(TestSchedulerRun, ARetryInformsButTheFirstRunCounts) {
  using tracer::SpanResult;
  struct Case {
    const char* name;
    SpanResult first;
    SpanResult retry;
  };
  const Case cases[] = {
      {"retry passes", SpanResult::FAILED, SpanResult::OK},
      {"retry fails", SpanResult::FAILED, SpanResult::FAILED},
      {"retry errs", SpanResult::FAILED, SpanResult::ERROR},
      {"error, retry skipped", SpanResult::ERROR, SpanResult::SKIPPED_IN_CODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(1);
    fx.pad(20);  // a budget of two failures
    ASSERT_OK(fx.collect({"m.py::a", "m.py::b"}));
    ASSERT_OK(fx.ts->plan());
    auto finish = [&](uint64_t index, SpanResult r) { return fx.finish(0, index, r); };
    EXPECT_TRUE(finish(0, c.first));
    EXPECT_FALSE(finish(1, SpanResult::OK));
    fx.ts->schedule_pending();
    ASSERT_EQ(fx.ts->tasks().size(), 3u);
    EXPECT_EQ(fx.ts->tasks()[2]->task.attempt, 2);
    EXPECT_FALSE(finish(2, c.retry));  // attempt 2 is the last
    const auto& block = fx.ts->scheduler().report().new_;
    EXPECT_EQ(block.failed, (jobs::ResultTotal{1, 2'000'000'000}));
    EXPECT_EQ(block.passed, (jobs::ResultTotal{1, 1'000'000'000}));
    EXPECT_EQ(block.n_pending_retry, 0u);
    EXPECT_EQ(block.n_total_retries, 1u);
    EXPECT_EQ(fx.ts->scheduler().report().result(), SpanResult::FAILED);
    const auto& def = fx.registry().tests.at("m.py::a")->def();
    EXPECT_EQ(def.first_result, c.first);
    EXPECT_EQ(def.last_result, c.retry);
    auto report = scheduler::create_session_report(fx.ts->scheduler());
    ASSERT_EQ(report.failed_tasks.size(), 1u);
    EXPECT_EQ(report.failed_tasks[0].name, "m.py::a");
  }
}

// A test staged while the run goes on (here a retry) goes to a worker with
// nothing left to do, not behind the queue of one still working: planned as
// if every worker started at once, it went to worker 0 and waited there.
TEST(TestSchedulerRun, ARetryGoesToAFreeWorker) {
  using scheduler::WorkerState;
  using tracer::SpanResult;
  Fixture fx(2, {}, /*manual_clock=*/true);
  fx.pad(20);  // a budget of two failures
  ASSERT_OK(fx.collect({"m.py::a", "m.py::b", "m.py::c", "m.py::d"}));
  ASSERT_OK(fx.ts->plan());
  scheduler::Scheduler& sched = fx.ts->scheduler();
  ASSERT_EQ(sched.link(0)->queue(QueueId::Regular).tasks.size(), 2u);
  ASSERT_EQ(sched.link(1)->queue(QueueId::Regular).tasks.size(), 2u);
  // Worker 0 works on its first test; worker 1 ran both of its own, the
  // first failed, and waits for work.
  sched.link(0)->state = WorkerState::Active;
  sched.link(1)->state = WorkerState::Active;
  EXPECT_TRUE(fx.finish(1, 2, SpanResult::FAILED));
  EXPECT_FALSE(fx.finish(1, 3, SpanResult::OK));
  sched.link(1)->state = WorkerState::Idle;
  EXPECT_EQ(sched.busy_for(1), Duration::zero());
  EXPECT_GT(sched.busy_for(0), Duration::zero());
  EXPECT_EQ(sched.busy_for(7), scheduler::WORKER_GONE_START);

  fx.ts->schedule_pending();
  ASSERT_EQ(fx.ts->tasks().size(), 5u);
  EXPECT_EQ(fx.ts->tasks()[4]->task.attempt, 2);
  const auto& free_queue = sched.link(1)->queue(QueueId::Regular).tasks;
  ASSERT_EQ(free_queue.size(), 3u);
  EXPECT_EQ(free_queue.back()->task.name, "m.py::c");
  EXPECT_EQ(sched.link(0)->queue(QueueId::Regular).tasks.size(), 2u);

  // A worker that is gone gets nothing while another can take it.
  sched.link(1)->state = WorkerState::Disconnected;
  EXPECT_EQ(sched.busy_for(1), scheduler::WORKER_GONE_START);
}

// A collection that ends after the workers started (the usual case) is
// split as one plan: each worker a contiguous range of the collected tests.
TEST(TestSchedulerRun, ACollectionThatEndsAfterThePlanIsSplitInRanges) {
  Fixture fx(2, {}, /*manual_clock=*/true);
  ASSERT_OK(fx.ts->plan());  // nothing collected yet
  ASSERT_OK(fx.collect({"m.py::a", "m.py::b", "m.py::c", "m.py::d"}));
  fx.ts->schedule_pending();
  scheduler::Scheduler& sched = fx.ts->scheduler();
  auto names = [&](scheduler::ChildNum w) {
    std::vector<std::string> out;
    for (const auto& t : sched.link(w)->queue(QueueId::Regular).tasks) out.push_back(t->task.name);
    return out;
  };
  EXPECT_EQ(names(0), (std::vector<std::string>{"m.py::a", "m.py::b"}));
  EXPECT_EQ(names(1), (std::vector<std::string>{"m.py::c", "m.py::d"}));
}

// A retry goes where its test keeps its place in collection order: to a
// worker whose process has run only tests before it, though others are free
// sooner; when every worker has passed it, to the one free first.
TEST(TestSchedulerRun, ARetryGoesToAWorkerThatHasNotPassedItsTest) {
  using scheduler::WorkerState;
  using tracer::SpanResult;
  Fixture fx(3, {}, /*manual_clock=*/true);
  fx.pad(30);  // a budget of three failures
  ASSERT_OK(fx.collect({"m.py::a", "m.py::b", "m.py::c", "m.py::d", "m.py::e", "m.py::f"}));
  ASSERT_OK(fx.ts->plan());
  scheduler::Scheduler& sched = fx.ts->scheduler();
  for (scheduler::ChildNum w = 0; w < 3; ++w) {
    ASSERT_EQ(sched.link(w)->queue(QueueId::Regular).tasks.size(), 2u);
    sched.link(w)->state = WorkerState::Active;
    sched.link(w)->cur_queue = QueueId::Regular;
    sched.link(w)->queue(QueueId::Regular).sent_pos = 2;  // sent: the scripted hub has no worker to send to
  }
  // Worker 0 works on "a"; worker 1 ran "c" (failed) and "d", worker 2 "e"
  // and "f" (the last failed): both wait for work.
  EXPECT_TRUE(fx.finish(1, 2, SpanResult::FAILED));
  EXPECT_FALSE(fx.finish(1, 3, SpanResult::OK));
  EXPECT_FALSE(fx.finish(2, 4, SpanResult::OK));
  EXPECT_TRUE(fx.finish(2, 5, SpanResult::FAILED));
  sched.link(1)->state = WorkerState::Idle;
  sched.link(2)->state = WorkerState::Idle;
  ASSERT_GT(sched.busy_for(0), Duration::zero());
  ASSERT_LT(sched.busy_for(0), scheduler::WORKER_GONE_START);

  fx.ts->schedule_pending();
  ASSERT_EQ(fx.ts->tasks().size(), 8u);
  auto names = [&](scheduler::ChildNum w) {
    std::vector<std::string> out;
    for (const auto& t : sched.link(w)->queue(QueueId::Regular).tasks) out.push_back(t->task.name);
    return out;
  };
  EXPECT_EQ(names(0), (std::vector<std::string>{"m.py::a", "m.py::b", "m.py::c"}));
  // "f" comes after every test of each worker: the one free first (worker 1,
  // the first of two free at once) takes it.
  EXPECT_EQ(names(1), (std::vector<std::string>{"m.py::c", "m.py::d", "m.py::f"}));
  EXPECT_EQ(names(2), (std::vector<std::string>{"m.py::e", "m.py::f"}));
}

}  // namespace
}  // namespace quon::run
