// The test selector against real peers: a git repository made here (a bare
// origin with a master history and a feature branch checked out), the
// ClickHouse engine behind the test front holding `job_status` rows, and the
// stand-in KV service holding graphs saved by `PGraph::save`. The project is
// read by the real Python session.
//
// Every test builds one project, lib.py with two functions and a test file
// for each, records a baseline graph of it in which test_f.py::test_f ran f
// and test_g.py::test_g ran g (test_g.py::test_broken failed), saves that
// graph under the jobs it needs, then changes f and loads baselines.
#include "select/test_selector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <fmt/ranges.h>

#include "api/testing/ch_peer.hpp"
#include "db/testing/column_values.hpp"
#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "kv/testing/stub_process.hpp"
#include "live/live_session.hpp"
#include "py/testing/py_fixture.hpp"
#include "run/baseline_save.hpp"
#include "scheduler/job_ref_from_row.hpp"
#include "scheduler/reports.hpp"

namespace quon::select {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using tracer::SpanResult;

using db::testing::random_uuid;

const db::Date DAY = db::Date(year(2026) / June / 12);

// The Python session with a test scope of its own (the session's scope
// loading comes with a later change).
class ScopedLang : public live::LangSession {
 public:
  ScopedLang(py::PySession& s, live::TestScope scope) : s_(s), scope_(std::move(scope)) {}
  live::Session& inner() override { return s_.inner(); }
  live::TestScope load_test_scope() override { return scope_; }
  live::ModuleResult get_module_by_path(env::RootedPath path, const core::ModuleInit& init) override {
    return s_.get_module_by_path(path, init);
  }
  void use_baseline(core::PGraph* g) override { s_.use_baseline(g); }
  live::ModuleResult get_child_module(live::ModuleRef parent, std::string_view name) override {
    return s_.get_child_module(parent, name);
  }
  std::optional<live::ModuleRef> get_module_by_core(const core::ModuleCore* core) override {
    return s_.get_module_by_core(core);
  }
  std::optional<std::string> function_header(std::string_view text) override { return s_.function_header(text); }
  std::vector<bool> refused_by_compiler(std::span<live::FileModule* const> modules) override {
    return s_.refused_by_compiler(modules);
  }
  bool compiles_with_warnings(const live::FileModule* module) const override {
    return s_.compiles_with_warnings(module);
  }

 private:
  py::PySession& s_;
  live::TestScope scope_;
};

class Selector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<api::testing::Peer>(false);
    kv_ = std::make_unique<kv::testing::KvStub>();
    role_ = peer_->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer_->front_port));
    role_.env.kv_addr = kv_->addr();
    role_.env.insecure = true;
    ch_.emplace(api::ChClientSync::create(role_).value());
  }
  static void TearDownTestSuite() {
    ch_.reset();
    kv_.reset();
    peer_.reset();
  }

  void SetUp() override {
    static int counter = 0;
    uri_ = fmt::format("gh/acme/sel{}-{}", ::getpid(), ++counter);
    p_.file(".quon/config.yaml", fmt::format("project:\n  uri: \"{}\"\n", uri_));
    p_.file("lib.py", "def f():\n    return 1\n\n\ndef g():\n    return 2\n");
    p_.file("test_f.py", "from lib import f\n\n\ndef test_f():\n    assert f() == 1\n");
    p_.file("test_g.py",
            "from lib import g\n\n\ndef test_g():\n    assert g() == 2\n\n\ndef test_broken():\n    assert 0\n");
    git({"init", "-q", "-b", "master"});
    commit("c1");
    p_.file("README", "two\n");
    commit("c2");
    const fs::path origin = origin_dir_.path() / "origin.git";
    ASSERT_OK(infra::get_command_output("git", {"clone", "-q", "--bare", p_.root().native(), origin.native()}, "/"));
    git({"remote", "add", "origin", origin.native()});
    git({"fetch", "-q", "origin"});
    git({"remote", "set-head", "origin", "master"});
    git({"checkout", "-q", "-b", "feature"});
  }

  void git(std::initializer_list<std::string_view> args) {
    std::vector<std::string> a{"-c", "user.name=t", "-c", "user.email=t@example.org"};
    a.insert(a.end(), args.begin(), args.end());
    auto r = infra::get_command_output("git", std::span<const std::string>(a), p_.root());
    ASSERT_OK(r) << fmt::format("git {}", fmt::join(a, " "));
  }
  void commit(std::string_view msg) {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", msg});
  }
  std::string head() {
    auto r = infra::get_command_output("git", {"rev-parse", "HEAD"}, p_.root());
    return r ? std::string(r->substr(0, 40)) : std::string();
  }

  // A job row of this project.
  db::JobStatus job(std::string branch, std::string git_hash, uint32_t num_ok, uint64_t serial = 1) {
    db::JobStatus j;
    j.id = random_uuid();
    j.date = DAY;
    j.serial = serial;
    j.start_time = db::UtcTime(sys_days(DAY)) + hours(10);
    j.time = j.start_time;
    j.project_uri = uri_;
    j.branch = std::move(branch);
    j.git_hash = std::move(git_hash);
    j.num_ok = num_ok;
    j.result = 1;
    return j;
  }
  void insert(const std::vector<db::JobStatus>& rows) {
    auto r = ch_->insert<db::JobStatus>("job_status", rows);
    ASSERT_OK(r);
  }

  live::FileModule* module(std::string_view name) {
    auto m = p_.by_name(name);
    EXPECT_OK(m) << name;
    return m ? m->to_live().as_file() : nullptr;
  }
  static std::vector<core::CodeUnit*> functions(live::FileModule* m) {
    std::vector<core::CodeUnit*> out;
    for (core::CodeUnit* u : m->core->units)
      if (u->flags & core::CodeUnit::FUNCTION) out.push_back(u);
    return out;
  }

  // Records the baseline graph of the files as they are and saves it under
  // each of `jobs` (with that job's identity).
  void save_baseline(const std::vector<db::JobStatus>& jobs, const std::function<void(live::Session&)>& more = {}) {
    py::PySession& s = p_.open();
    live::FileModule* lib = module("lib");
    ASSERT_NE(lib, nullptr);
    module("test_f");
    module("test_g");
    const auto fns = functions(lib);
    ASSERT_EQ(fns.size(), 2u);
    live::Session& live = s.inner();
    core::CoverageSpan* db = live.get_span("fixture", "db", tracer::SpanFlags(18));
    db->elapsed = seconds(2);
    db->result = SpanResult::OK;
    core::CoverageSpan* tf = live.get_span("test", "test_f.py::test_f", {});
    tf->result = SpanResult::OK;
    tf->elapsed = seconds(1);
    tf->collector.units.insert(fns[0]);
    tf->collector.called_spans.insert(db);
    core::CoverageSpan* tg = live.get_span("test", "test_g.py::test_g", {});
    tg->result = SpanResult::OK;
    tg->collector.units.insert(fns[1]);
    live.get_span("test", "test_g.py::test_broken", {})->result = SpanResult::FAILED;
    if (more) more(live);
    for (const db::JobStatus& j : jobs) {
      *live.graph.job = scheduler::to_job_ref(j);
      log::Capture quiet(log::CRITICAL);
      auto r = run::save_baseline(live.graph, role_, j.id);
      ASSERT_OK(r);
    }
  }

  // Changes f, opens a new session over the changed files and returns a
  // language session whose test scope is both test files.
  ScopedLang& change_and_open(std::function<void(live::SessionConfig&)> configure = {},
                              std::vector<std::string> scope_modules = {"test_f", "test_g"}, bool change = true) {
    if (change) {
      p_.file("lib.py", "def f():\n    return 10\n\n\ndef g():\n    return 2\n");
      commit("c3");
    }
    py::PySession& s = p_.open();
    live::SessionConfig& c = s.inner().config;
    c.workspace = s.workspace();
    c.role_config = role_;
    if (configure) configure(c);
    live::TestScope scope;
    for (const std::string& name : scope_modules) {
      auto m = p_.by_name(name);
      EXPECT_OK(m);
      if (m) scope.modules.push_back(m->to_live());
    }
    lang_ = std::make_unique<ScopedLang>(s, std::move(scope));
    sel_ = std::make_unique<TestSelector>(s.inner().arena);
    sel_->today = [] { return DAY; };
    return *lang_;
  }

  const jobs::SelectResult& sel(std::string_view name) {
    auto it = sel_->registry.tests.find(name);
    static const jobs::SelectResult none{};
    EXPECT_NE(it, sel_->registry.tests.end()) << name;
    return it == sel_->registry.tests.end() ? none : it->second->def().select;
  }
  std::pair<int, int> counts(std::string_view name) {
    const auto& s = sel(name);
    return {s.baseline_count, s.selected_count};
  }

  static inline std::unique_ptr<api::testing::Peer> peer_;
  static inline std::unique_ptr<kv::testing::KvStub> kv_;
  static inline env::RoleConfig role_;
  static inline std::optional<api::ChClientSync> ch_;

  py::testing::PyProject p_;
  quon::testing::TempDir origin_dir_{"quon-origin"};
  std::string uri_;
  std::unique_ptr<ScopedLang> lang_;
  std::unique_ptr<TestSelector> sel_;
};

TEST_F(Selector, BranchAndMasterBaselinesSelectTheTestsOfTheChange) {
  const std::string c2 = head();
  const db::JobStatus branch_job = job("feature", "0123abcd", 3, 1);
  const db::JobStatus fewer = job("master", c2, 2, 2);
  const db::JobStatus more = job("master", c2, 7, 3);
  save_baseline({branch_job, fewer, more});
  insert({branch_job, fewer, more});
  ScopedLang& lang = change_and_open([](live::SessionConfig& c) { c.skip_redundant = true; });

  log::Capture cap(log::TRACE);
  auto r = sel_->load_baselines(lang);
  ASSERT_OK(r);
  ASSERT_TRUE(sel_->branch_baseline);
  EXPECT_EQ(sel_->branch_baseline->job->id, branch_job.id);
  ASSERT_TRUE(sel_->master_baseline);
  EXPECT_EQ(sel_->master_baseline->job->id, more.id);
  EXPECT_EQ(sel_->baselines.size(), 2u);

  EXPECT_EQ(counts("test_f.py::test_f"), std::make_pair(2, 2));
  EXPECT_EQ(counts("test_g.py::test_g"), std::make_pair(2, 0));
  EXPECT_EQ(counts("test_g.py::test_broken"), std::make_pair(2, 2));  // failed in the baseline
  EXPECT_EQ(sel("test_f.py::test_f").reasons.size(), 2u);
  EXPECT_TRUE(sel("test_f.py::test_f").collected);
  // The fixture came with the first baseline, with its module scope.
  FixtureRef db = sel_->registry.find_fixture("db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->value.scope, FixtureScope::Module);
  EXPECT_EQ(sel_->registry.tests.at("test_f.py::test_f")->fixtures, std::vector<FixtureRef>{db});
  const std::string loaded_msg = fmt::format(
      "Loaded 3/3 tests and 1 fixtures from baseline {} branch=feature commit=0123abcd", branch_job.id.to_string());
  EXPECT_TRUE(cap.contains(loaded_msg)) << fmt::format("{}", fmt::join(cap.messages(), "\n"));
  EXPECT_TRUE(cap.contains(fmt::format("Loaded 0/3 tests and 1 fixtures from baseline {} branch=master commit={}",
                                       more.id.to_string(), c2)));

  // Both test modules are unchanged; only test_f.py has a test to run.
  EXPECT_TRUE(sel_->load_plan.filtered);
  EXPECT_EQ(sel_->load_plan.files, (std::set<std::string>{"test_f.py", "test_g.py"}));
}

// A doctest of lib.py: its file is no test module of the scope, so nothing
// says whether a change reaches it; the file is collected whatever the walk
// found (here it is redundant: the change is in f, the doctest ran g). A
// doctest text file is no module at all: its test is always selected.
TEST_F(Selector, BaselineTestsOutsideTheTestScopeAreAlwaysCollected) {
  p_.file("test_doc.txt", ">>> 1\n1\n");
  const db::JobStatus j = job("feature", "0123abcd", 4, 1);
  save_baseline({j}, [&](live::Session& live) {
    core::CoverageSpan* doc = live.get_span("test", "lib.py::lib.g", {});
    doc->result = SpanResult::OK;
    doc->collector.units.insert(functions(module("lib"))[1]);
    live.get_span("test", "test_doc.txt::test_doc.txt", {})->result = SpanResult::OK;
  });
  insert({j});
  ScopedLang& lang = change_and_open([](live::SessionConfig& c) { c.skip_redundant = true; });
  ASSERT_OK(sel_->load_baselines(lang));
  EXPECT_EQ(counts("lib.py::lib.g"), std::make_pair(1, 0));
  EXPECT_EQ(counts("test_doc.txt::test_doc.txt"), std::make_pair(1, 1));
  EXPECT_TRUE(sel_->load_plan.filtered);
  EXPECT_EQ(sel_->load_plan.files, (std::set<std::string>{"test_f.py", "test_g.py", "lib.py", "test_doc.txt"}));
  const auto& dirs = sel_->load_plan.dirs;
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), (p_.root() / "lib.py").native()), dirs.end())
      << fmt::format("{}", fmt::join(dirs, ", "));
  // The directories are those LoadPlan::add_planned_modules gives: each path
  // and its ancestors, the project root itself not among them.
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), p_.root().native()), dirs.end())
      << fmt::format("{}", fmt::join(dirs, ", "));
  live::LoadPlan expected;
  expected.add_planned_modules(std::vector<std::string>(sel_->load_plan.files.begin(), sel_->load_plan.files.end()),
                               p_.root());
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()),
            std::set<std::string>(expected.dirs.begin(), expected.dirs.end()));
  EXPECT_EQ(dirs.size(), expected.dirs.size());
}

// test_g ran after test_f on its worker and shares state with it: it calls
// test_f's state span, which holds what test_f ran (f). A change of f selects
// test_g through it, with the state span in its reason; the state spans are
// neither tests nor fixtures of the registry, and loading them is no surprise.
TEST_F(Selector, TestsSharingStateWithASelectedEarlierTestAreSelected) {
  const db::JobStatus j = job("feature", "0123abcd", 3, 1);
  save_baseline({j}, [&](live::Session& live) {
    core::CoverageSpan* state = live.get_span(core::TEST_STATE_SPAN_TYPE, "test_f.py::test_f", {});
    state->result = SpanResult::OK;
    state->collector.units.insert(functions(module("lib"))[0]);
    state->collector.covered = true;
    live.get_span("test", "test_g.py::test_g", {})->collector.called_spans.insert(state);
  });
  insert({j});
  ScopedLang& lang = change_and_open([](live::SessionConfig& c) { c.skip_redundant = true; });
  log::Capture cap(log::TRACE);
  ASSERT_OK(sel_->load_baselines(lang));
  EXPECT_EQ(counts("test_f.py::test_f"), std::make_pair(1, 1));
  EXPECT_EQ(counts("test_g.py::test_g"), std::make_pair(1, 1));
  ASSERT_EQ(sel("test_g.py::test_g").reasons.size(), 1u);
  EXPECT_NE(sel("test_g.py::test_g").reasons[0].find("calling test.state span test_f.py::test_f\n"), std::string::npos)
      << sel("test_g.py::test_g").reasons[0];
  for (const std::string& m : cap.messages()) EXPECT_FALSE(m.starts_with("Unexpected span type")) << m;
  EXPECT_TRUE(cap.contains(fmt::format(
      "Loaded 3/3 tests and 1 fixtures from baseline {} branch=feature commit=0123abcd", j.id.to_string())));
}

// Only a module whose every test the baselines know, all unaffected, may be
// left out: test_g.py (its tests passed and ran only g). test_h.py was in
// the baseline's graph but none of its tests ran there; test_new.py came
// after the baseline. Both are collected.
TEST_F(Selector, OnlyModulesKnownUnaffectedAreLeftOut) {
  p_.file("test_h.py", "def test_h():\n    pass\n");
  commit("h");
  const db::JobStatus j = job("feature", "0123abcd", 3, 1);
  save_baseline({j}, [&](live::Session& live) {
    module("test_h");
    live.get_span("test", "test_g.py::test_broken", {})->result = SpanResult::OK;
  });
  insert({j});
  p_.file("test_new.py", "def test_new():\n    pass\n");
  ScopedLang& lang = change_and_open([](live::SessionConfig& c) { c.skip_redundant = true; },
                                     {"test_f", "test_g", "test_h", "test_new"});
  ASSERT_OK(sel_->load_baselines(lang));
  EXPECT_EQ(counts("test_g.py::test_g"), std::make_pair(1, 0));
  EXPECT_EQ(counts("test_g.py::test_broken"), std::make_pair(1, 0));
  EXPECT_TRUE(sel_->load_plan.filtered);
  EXPECT_EQ(sel_->load_plan.files, (std::set<std::string>{"test_f.py", "test_h.py", "test_new.py"}));
  EXPECT_EQ(sel_->load_plan.unaffected, std::vector<std::string>{(p_.root() / "test_g.py").native()});
}

TEST_F(Selector, MasterSearchGoesOnPastAJobWithoutGraph) {
  const std::string c1 = [&] {
    auto r = infra::get_command_output("git", {"rev-parse", "HEAD~1"}, p_.root());
    return r ? std::string(r->substr(0, 40)) : std::string();
  }();
  const std::string c2 = head();
  const db::JobStatus old = job("master", c1, 3, 1);
  const db::JobStatus running = job("master", c2, 9, 2);  // no graph stored
  save_baseline({old});
  insert({old, running, job("master", "ffff", 1, 3)});
  ScopedLang& lang = change_and_open([](live::SessionConfig& c) { c.skip_redundant = true; });

  log::Capture cap(log::TRACE);
  ASSERT_OK(sel_->load_baselines(lang));
  EXPECT_TRUE(cap.contains("No baseline found in branch feature"));
  EXPECT_FALSE(sel_->branch_baseline);
  ASSERT_TRUE(sel_->master_baseline);
  EXPECT_EQ(sel_->master_baseline->job->id, old.id);
  EXPECT_EQ(counts("test_f.py::test_f"), std::make_pair(1, 1));
  EXPECT_EQ(counts("test_g.py::test_g"), std::make_pair(1, 0));
  // With one baseline, test_g.py has its failed test to run again.
  EXPECT_EQ(sel_->load_plan.files, (std::set<std::string>{"test_f.py", "test_g.py"}));
  EXPECT_EQ(sel_->load_plan.all_eta.count, sel_->load_plan.planned_eta.count);
}

TEST_F(Selector, OnTheMasterBranchOnlyTheBranchBaselineIsLookedUp) {
  git({"checkout", "-q", "master"});
  const std::string c2 = head();
  const db::JobStatus j = job("master", c2, 3, 1);
  save_baseline({j});
  insert({j});
  ScopedLang& lang = change_and_open();
  ASSERT_EQ(lang.inner().config.workspace->git().branch, "master");
  log::Capture cap(log::TRACE);
  ASSERT_OK(sel_->load_baselines(lang));
  ASSERT_TRUE(sel_->branch_baseline);
  EXPECT_EQ(sel_->branch_baseline->job->id, j.id);
  // The history holds c2 with a job, but it is not searched.
  EXPECT_FALSE(sel_->master_baseline);
  for (const auto& m : cap.messages()) EXPECT_EQ(m.find("git commit"), std::string::npos) << m;
  // No skip_redundant: everything is collected.
  EXPECT_FALSE(sel_->load_plan.filtered);
}

// The branch search begun before the load (while the master makes its
// session) gives the load the answer it would have asked for; begun for
// another run's configuration it is not taken.
TEST_F(Selector, BranchSearchBegunEarlyIsTheLoadsOwn) {
  const db::JobStatus branch_job = job("feature", "0123abcd", 3, 201);
  save_baseline({branch_job});
  insert({branch_job});
  for (const bool same_config : {true, false}) {
    SCOPED_TRACE(same_config);
    ScopedLang& lang = change_and_open([](live::SessionConfig& c) {
      c.skip_redundant = true;
      c.use_master_baseline = false;
    });
    live::SessionConfig begun = lang.inner().config.clone();
    if (!same_config) begun.workspace.reset();
    sel_->start_branch_search(begun);
    log::Capture cap(log::TRACE);
    ASSERT_OK(sel_->load_baselines(lang));
    ASSERT_TRUE(sel_->branch_baseline);
    EXPECT_EQ(sel_->branch_baseline->job->id, branch_job.id);
    EXPECT_EQ(counts("test_f.py::test_f"), std::make_pair(1, 1));
  }
  // Forced references and runs without a result store begin nothing.
  ScopedLang& lang = change_and_open([](live::SessionConfig& c) { c.baselines = {"j0612.201"}; });
  sel_->start_branch_search(lang.inner().config);
  ASSERT_OK(sel_->load_baselines(lang));
  EXPECT_FALSE(sel_->branch_baseline);
}

// The search begun early also fetches the graph the load will decode: the
// job's own, or the one a job that ran nothing names. The load then needs
// the KV service no more; a graph the search could not fetch is fetched by
// the load, as without the search.
TEST_F(Selector, BranchSearchBegunEarlyFetchesTheGraphTheLoadTakes) {
  const db::JobStatus saved = job("master", head(), 3, 301);
  save_baseline({saved});
  insert({saved});
  jobs::JobReport points;
  points.baseline_graph = saved.id;
  struct Case {
    std::string name;
    bool ran_nothing;  // the branch's job names `saved`'s graph
    bool search_reaches_kv, load_reaches_kv;
  };
  const std::vector<Case> cases = {
      {"fetched by the search", false, true, false},
      {"named graph fetched by the search", true, true, false},
      {"left to the load", false, false, true},
  };
  env::RoleConfig no_kv = role_;
  no_kv.env.kv_addr = "127.0.0.1:1";
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    db::JobStatus branch_job = job("feature", "0123abcd", 3, 310 + n);
    branch_job.start_time += hours(++n);
    if (k.ran_nothing) {
      branch_job.report = scheduler::job_report_json(points);
    } else {
      save_baseline({branch_job});
    }
    insert({branch_job});
    ScopedLang& lang = change_and_open([](live::SessionConfig& c) {
      c.skip_redundant = true;
      c.use_master_baseline = false;
    });
    live::SessionConfig begun = lang.inner().config.clone();
    if (!k.search_reaches_kv) begun.role_config = no_kv;
    if (!k.load_reaches_kv) lang.inner().config.role_config.env.kv_addr = no_kv.env.kv_addr;
    sel_->adopt_branch_search(TestSelector::begin_branch_search(begun));
    log::Capture cap(log::TRACE);
    ASSERT_OK(sel_->load_baselines(lang));
    ASSERT_TRUE(sel_->branch_baseline) << fmt::format("{}", fmt::join(cap.messages(), "\n"));
    EXPECT_EQ(sel_->branch_baseline->job->id, k.ran_nothing ? saved.id : branch_job.id);
    ASSERT_EQ(sel_->loaded_graphs.size(), 1u);
    EXPECT_EQ(sel_->loaded_graphs[0].job, k.ran_nothing ? saved.id : branch_job.id);
    const std::string follows = fmt::format("ran nothing on the sources of job {}: loading that job's graph", saved.id);
    EXPECT_EQ(std::ranges::any_of(cap.messages(), [&](const std::string& m) { return m.ends_with(follows); }),
              k.ran_nothing);
    EXPECT_EQ(counts("test_f.py::test_f"), std::make_pair(1, 1));
    EXPECT_EQ(counts("test_g.py::test_g"), std::make_pair(1, 0));
    p_.file("lib.py", "def f():\n    return 1\n\n\ndef g():\n    return 2\n");
  }
}

// Jobs that ran nothing on their baseline's sources saved no graph; their
// report names the job whose graph serves in their place, and every way to a
// baseline loads that graph. A later job then names the graph's own job,
// never one that points on.
TEST_F(Selector, JobsThatRanNothingLoadTheGraphTheyName) {
  const std::string c2 = head();
  const db::JobStatus saved = job("master", c2, 3, 101);
  save_baseline({saved});
  jobs::JobReport points;
  points.baseline_graph = saved.id;
  db::JobStatus on_branch = job("feature", "0123abcd", 3, 102);
  on_branch.start_time += hours(1);
  on_branch.report = scheduler::job_report_json(points);
  db::JobStatus on_master = job("master", c2, 9, 103);
  on_master.report = on_branch.report;
  insert({saved, on_branch, on_master});

  struct Case {
    std::vector<std::string> refs;
    bool change;
    std::optional<db::Uuid> unchanged;
  };
  const std::vector<Case> cases = {
      // The branch job and the master search's best job both lead to it.
      {{}, true, std::nullopt},
      {{}, false, saved.id},
      // Forced references by id and by short reference.
      {{on_branch.id.to_string(), "j0612.101"}, false, saved.id},
      {{"j0612.103", "j0612.101"}, false, saved.id},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} change={}", fmt::join(k.refs, " "), k.change));
    ScopedLang& lang = change_and_open(
        [&](live::SessionConfig& cfg) {
          cfg.skip_redundant = true;
          cfg.baselines = k.refs;
        },
        {"test_f", "test_g"}, k.change);
    log::Capture cap(log::TRACE);
    ASSERT_OK(sel_->load_baselines(lang));
    ASSERT_EQ(sel_->loaded_graphs.size(), 2u);
    for (const LoadedGraph& g : sel_->loaded_graphs) EXPECT_EQ(g.job, saved.id);
    for (const auto* b : {&sel_->master_baseline, &sel_->branch_baseline}) {
      ASSERT_TRUE(b->has_value());
      EXPECT_EQ((*b)->job->id, saved.id);
    }
    const std::string follows = fmt::format("ran nothing on the sources of job {}: loading that job's graph", saved.id);
    EXPECT_TRUE(std::ranges::any_of(cap.messages(), [&](const std::string& m) { return m.ends_with(follows); }))
        << fmt::format("{}", fmt::join(cap.messages(), "\n"));
    EXPECT_EQ(counts("test_f.py::test_f"), k.change ? std::make_pair(2, 2) : std::make_pair(2, 0));
    EXPECT_EQ(counts("test_g.py::test_g"), std::make_pair(2, 0));
    EXPECT_EQ(sel_->unchanged_graph(), k.unchanged);
    if (k.change) p_.file("lib.py", "def f():\n    return 1\n\n\ndef g():\n    return 2\n");
  }

  // A graph that cannot be had behind the name drops that baseline alone.
  jobs::JobReport nowhere;
  nowhere.baseline_graph = random_uuid();
  db::JobStatus lost = job("other", "ffff", 3, 104);
  lost.report = scheduler::job_report_json(nowhere);
  insert({lost});
  ScopedLang& lang = change_and_open([&](live::SessionConfig& cfg) { cfg.baselines = {"j0612.104", "j0612.101"}; },
                                     {"test_f", "test_g"}, false);
  log::Capture quiet(log::CRITICAL);
  ASSERT_OK(sel_->load_baselines(lang));
  EXPECT_EQ(sel_->loaded_graphs.size(), 1u);
  EXPECT_EQ(sel_->unchanged_graph(), saved.id);
}

// A graph another version of quon recorded is no baseline: what a change
// reaches in it is what that version recorded. Found on the branch or named,
// it is dropped and the run goes on as without it.
TEST_F(Selector, BaselinesOfAnotherVersionAreNotLoaded) {
  // Serials of this test's own: a reference names a job by day and serial,
  // and the store holds the other tests' jobs of the day.
  db::JobStatus older = job("master", head(), 3, 601);
  older.quon_version = "0.1.0";
  db::JobStatus same = job("other", "aaaa", 3, 602);
  same.quon_version = "0.2.0";
  save_baseline({older, same});
  insert({older, same});
  struct Case {
    std::vector<std::string> refs;
    std::vector<db::Uuid> loaded;
    bool ignored;
  };
  const std::vector<Case> cases = {
      // The branch's last job, and the master history's.
      {{}, {}, true},
      {{"j0612.601"}, {}, true},
      {{"j0612.602"}, {same.id}, false},
      {{"j0612.601", "j0612.602"}, {same.id}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(k.refs, " ")));
    ScopedLang& lang = change_and_open(
        [&](live::SessionConfig& cfg) {
          cfg.package_version = "0.2.0";
          cfg.baselines = k.refs;
        },
        {"test_f", "test_g"}, false);
    log::Capture cap(log::WARNING);
    ASSERT_OK(sel_->load_baselines(lang));
    std::vector<db::Uuid> loaded;
    for (const LoadedGraph& g : sel_->loaded_graphs) loaded.push_back(g.job);
    EXPECT_EQ(loaded, k.loaded);
    const std::string ignored =
        fmt::format("Ignoring baseline j0612.601 {}: recorded by quon 0.1.0, this is quon 0.2.0", older.id.to_string());
    EXPECT_EQ(std::ranges::count(cap.messages(), ignored) > 0, k.ignored)
        << fmt::format("{}", fmt::join(cap.messages(), "\n"));
  }
}

TEST_F(Selector, ForcedReferences) {
  const db::JobStatus a = job("other", "aaaa", 3, 7);
  const db::JobStatus b = job("other", "bbbb", 3, 8);
  const db::JobStatus c = job("other", "cccc", 3, 9);
  const db::JobStatus no_graph = job("other", "dddd", 3, 10);
  const db::JobStatus branch_job = job("feature", "eeee", 3, 11);
  save_baseline({a, b, c, branch_job});
  insert({a, b, c, no_graph, branch_job});

  struct Case {
    std::vector<std::string> refs;
    bool rerun_failed;
    std::optional<db::Uuid> master, branch;
    std::pair<int, int> test_f, test_g, broken;
  };
  const std::vector<Case> cases = {
      // Short id, digits, job id; the third replaces the second as branch.
      {{"j0612.7", "0612.8", c.id.to_string()}, false, a.id, c.id, {3, 3}, {3, 0}, {3, 3}},
      // A reference without a graph drops only that baseline.
      {{"j0612.10", "j0612.7"}, false, a.id, std::nullopt, {1, 1}, {1, 0}, {1, 1}},
      // Rerun: only the failed test is selected.
      {{"j0612.8"}, true, b.id, std::nullopt, {1, 0}, {1, 0}, {1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(k.refs, " ")));
    ScopedLang& lang = change_and_open([&](live::SessionConfig& cfg) {
      cfg.baselines = k.refs;
      cfg.rerun_failed = k.rerun_failed;
    });
    log::Capture cap(log::TRACE);
    auto r = sel_->load_baselines(lang);
    ASSERT_OK(r);
    ASSERT_EQ(sel_->master_baseline.has_value(), k.master.has_value());
    if (k.master) {
      EXPECT_EQ(sel_->master_baseline->job->id, *k.master);
    }
    ASSERT_EQ(sel_->branch_baseline.has_value(), k.branch.has_value());
    if (k.branch) {
      EXPECT_EQ(sel_->branch_baseline->job->id, *k.branch);
    }
    EXPECT_EQ(counts("test_f.py::test_f"), k.test_f);
    EXPECT_EQ(counts("test_g.py::test_g"), k.test_g);
    EXPECT_EQ(counts("test_g.py::test_broken"), k.broken);
    // The branch baseline is never looked up.
    EXPECT_FALSE(cap.contains("No baseline found in branch feature"));
    EXPECT_EQ(sel_->load_plan.filtered, k.rerun_failed);
  }

  // An unknown reference fails the load with the lookup's error.
  ScopedLang& lang = change_and_open([](live::SessionConfig& cfg) { cfg.baselines = {"j0612.99", "j0612.7"}; });
  log::Capture quiet(log::CRITICAL);
  auto r = sel_->load_baselines(lang);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Failed to load forced baseline job 'j0612.99': " + api::Error::not_found().to_string());
  EXPECT_TRUE(sel_->baselines.empty());
  // A malformed one fails before any query.
  ScopedLang& lang2 = change_and_open([](live::SessionConfig& cfg) { cfg.baselines = {"1234.5"}; });
  auto bad = sel_->load_baselines(lang2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Failed to load forced baseline job '1234.5': Bad request: Invalid job date: j1234.5");
}

// A ClickHouse client that cannot be made (a TLS address without the TLS
// material) fails the load with the client's error: the selector never goes
// on as if no baseline existed.
TEST(SelectorWithoutStore, ClickHouseClientThatCannotBeMadeFailsTheLoad) {
  py::testing::PyProject p;
  py::PySession& s = p.open();
  s.inner().config.workspace = s.workspace();
  s.inner().config.role_config.env.typ = env::EnvType::DockerCompose;
  s.inner().config.role_config.env.db_addr = "https://127.0.0.1:1";
  ASSERT_EQ(s.inner().config.role_config.tls, nullptr);
  TestSelector sel(s.inner().arena);
  log::Capture quiet(log::CRITICAL);
  auto r = sel.load_baselines(s);
  ASSERT_FALSE(r) << "the load went on without a ClickHouse client";
  EXPECT_EQ(r.error().to_string(),
            "connect to DB during master startup: IO error: TLS config required for secure mode");
  EXPECT_FALSE(sel.master_baseline);
  EXPECT_FALSE(sel.branch_baseline);
}

TEST(CommitHash, OnlyHexDigitsPass) {
  EXPECT_TRUE(is_commit_hash("0123456789abcdefABCDEF0123456789abcdef01"));
  EXPECT_TRUE(is_commit_hash("abcd"));
  EXPECT_FALSE(is_commit_hash("abc"));
  EXPECT_FALSE(is_commit_hash("ab'cd"));
  EXPECT_FALSE(is_commit_hash("abcg"));
  EXPECT_FALSE(is_commit_hash(std::string(65, 'a')));
}

}  // namespace
}  // namespace quon::select
