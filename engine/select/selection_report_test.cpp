/*
 * Checks the select report, the selection trace and coverage copying against exact expected
 * results. The text tests put counts, plans and baseline stats straight into a selector and
 * compare the whole output, with ages taken against a fixed time so nothing depends on the clock.
 * The copying tests build a baseline graph and a live graph with matching hashes, register tests,
 * turn the baseline into a record of the selector, run the copy and then inspect the live graph.
 * Registration comes before the record is built, because the diff is given the registry, and
 * building the record empties the graph builder it came from.
 */
#include "select/selection_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "core/testing/test_graph.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"
#include "scheduler/status_output.hpp"

namespace quon::select {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using scheduler::progress_bar::render_savings_bar;
using tracer::SpanResult;

// The rows sit on the edges of the format: 1999us shows truncation (0.001s, not 0.002s), 60s is
// the first value in minute form, 61.999s loses its fraction, and a negative duration prints as
// zero.
TEST(SelectReport, Durations) {
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0.000s"},
      {1999us, "0.001s"},
      {59500ms, "59.500s"},
      {60s, "1:00s"},
      {61s + 999ms, "1:01s"},
      {3661s, "1:01:01s"},
      {86400s + 3661s, "1d 1:01:01s"},
      {-5s, "0.000s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(fmt_duration(d), text) << d.count();
}

// Division truncates toward zero, so -59 s gives "0m ago" while -300 s gives "-5m ago". The day
// form starts at exactly 172800 s (48 h); one second less than 48 h still reads "47h ago".
TEST(SelectReport, Ages) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {47 * 3600 + 3599, "47h ago"},
      {49 * 3600, "2d ago"},
      {172800, "2d ago"},
      {3600, "1h ago"},
      {3599, "59m ago"},
      {59, "0m ago"},
      {-300, "-5m ago"},
      {-59, "0m ago"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(fmt_age(age), text) << age;
}

// 1/8 is 12.5 % and rounds up to 13. The clamps show at both ends: 0.4/1000 is 0.04 % but reports
// 1, and 1999/2000 is 99.95 % but reports 99, so 0 and 100 stay reserved for nothing saved and
// everything saved.
TEST(SelectReport, SavedPercent) {
  struct Case {
    double saved, total;
    uint64_t pct;
  };
  const std::vector<Case> cases = {
      {1, 1000, 1}, {999, 1000, 99}, {0, 0, 0},        {0, 10, 0},     {10, 10, 100},
      {5, 10, 50},  {1, 8, 13},      {1999, 2000, 99}, {0.4, 1000, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(saved_percent(c.saved, c.total), c.pct) << c.saved << "/" << c.total;
}

// The stats in the tests below point at the job instead of holding it, so a caller keeps the
// result in a variable that outlives them.
jobs::JobRef job_at(system_clock::time_point start) {
  jobs::JobRef j;
  j.pretty_id = "j0612.7";
  j.branch = "feature";
  // JobRef stores nanoseconds, and the clock's own tick may be coarser or finer on some platforms,
  // hence the explicit cast.
  j.start_time = time_point_cast<nanoseconds>(start);
  return j;
}

// The "other" count is what remains of the known tests: 100 - 90 - 5 = 5. With 95 ok the remainder
// is 0 and that part of the line disappears. The 49 h old job reads "2d ago".
TEST(SelectReport, BaselineLines) {
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  const jobs::JobRef job = job_at(now - 49h);
  live::BaselineStats s;
  s.job = &job;
  s.tests_known = 100;
  s.tests_ok = 90;
  s.tests_failed = 5;
  s.changed_units = 3;
  EXPECT_EQ(fmt_baseline("branch", s, now),
            "    branch   j0612.7 feature  2d ago\n             90 ok  5 fail  5 other / 100 total  3 changes");
  s.tests_ok = 95;
  EXPECT_EQ(fmt_baseline("master", s, now),
            "    master   j0612.7 feature  2d ago\n             95 ok  5 fail / 100 total  3 changes");
  EXPECT_EQ(fmt_baseline("master", std::nullopt, now), "    master   none");
}

// A selector whose registry holds `n` tests of m.py; the first `selected` are
// selected in their one baseline, the rest redundant.
struct ReportFixture {
  // Declared before `sel`, whose initializer uses it; members are initialized in declaration
  // order.
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  TestSelector sel{arena};
  live::SessionConfig config;
  scheduler::WorkPlan selected;
  scheduler::WorkPlan all;

  ReportFixture(int n, int selected_n) {
    for (int i = 0; i < n; ++i) {
      TestDef* d = sel.registry.insert_test(arena->intern_str(fmt::format("m.py::t{:04}", i)), 1s, "m.py", "m", {},
                                            QueueId::Regular);
      // With one baseline, a selected count of 1 makes the test selected and 0 makes it redundant.
      // A baseline count of 0 would make it neither, since both rules ask for at least one
      // baseline.
      d->def().select.baseline_count = 1;
      d->def().select.selected_count = i < selected_n ? 1 : 0;
    }
    // 2 nodes with 4 workers give the "time with 8 workers" line in the golden texts.
    config.parallel_config.total_nodes = 2;
    config.parallel_config.workers_per_node = 4;
  }
};

// Worked numbers: 1 of 1000 tests is 0.1 %, lifted to 1 %; load time 4 s - 3.5 s is 12.5 %,
// rounded to 13 %; cpu time 800 s - 700 s is also 12.5 %. The ETA is 3.5 s + 90 s = 93.5 s,
// printed as 1:33s because the fraction is dropped above a minute.
TEST(SelectReport, GoldenTextWithSelection) {
  ReportFixture f(1000, 999);
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  const jobs::JobRef job = job_at(now + 5min);
  // Filled by position: 1000 known, 998 ok, 2 failed and, in the last place, 4 changed units.
  // Reordering the fields of BaselineStats would change what these numbers mean here.
  live::BaselineStats s{&job, 1000, 998, 2, 0, 0, 0, 0, 4};
  f.sel.master_baseline = s;
  f.sel.load_plan.filtered = true;
  f.sel.load_plan.all_eta = {10, 4s};
  f.sel.load_plan.planned_eta = {9, 3500ms};
  f.all.max_time = 100s;
  f.all.total_time = 800s;
  f.selected.max_time = 90s;
  f.selected.total_time = 700s;

  // The bars come from render_savings_bar itself, so this pins the numbers passed to it
  // (milliseconds for the time rows) and the layout around it, not how a bar is drawn.
  const std::string expected =
      "\n========================= select report =========================\n"
      "  previous runs:\n"
      "    branch   none\n"
      "    master   j0612.7 feature  -5m ago\n"
      "             998 ok  2 fail / 1000 total  4 changes\n\n" +
      fmt::format("                 tests          999    Saved: {} 1 (1%)\n", render_savings_bar(1, 1000, 30)) +
      fmt::format("            load files            9    Saved: {} 1 (10%)\n", render_savings_bar(1, 10, 30)) +
      fmt::format("             load time        3.500s   Saved: {} 0.500s (13%)\n",
                  render_savings_bar(500, 4000, 30)) +
      fmt::format("              cpu time        11:40s   Saved: {} 1:40s (13%)\n",
                  render_savings_bar(100000, 800000, 30)) +
      fmt::format("   time with 8 workers         1:30s   Saved: {} 10.000s (10%)\n\n",
                  render_savings_bar(10000, 100000, 30)) +
      "                   ETA         1:33s  (load 3.500s + test 1:30s)\n"
      "================================================================";
  EXPECT_EQ(format_report(f.sel, f.config, f.selected, f.all, now), expected);
}

// `load_plan.filtered` is left unset, and the rows read "Saved(*)" with a footnote. The load time
// row shows the full 2:00:01s instead of the planned 1 s, and the ETA adds the 2 s of tests to
// that full time. Saving 7200 s of 7201 s is 99.99 % but prints as 99 %.
TEST(SelectReport, GoldenTextWithoutSelectionShowsPotentialSavings) {
  ReportFixture f(3, 2);
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  f.sel.load_plan.all_eta = {4, 2h + 1s};
  f.sel.load_plan.planned_eta = {5, 1s};  // more than all: nothing saved
  f.all.max_time = 2s;
  f.all.total_time = 3s;
  f.selected.max_time = 2s;
  f.selected.total_time = 3s;

  // format_report emits the redundancy counts while it builds the text, so the capture has to be
  // open before the call. The one unselected test has a single baseline and falls under the second
  // count, not the first.
  log::Capture cap(log::DEBUG);
  const std::string text = format_report(f.sel, f.config, f.selected, f.all, now);
  EXPECT_TRUE(cap.contains("0 redundant (unmodified from all runs), 1 redundant (unmodified from one run)"));
  const std::string expected =
      "\n========================= select report =========================\n"
      "  previous runs:\n"
      "    branch   none\n"
      "    master   none\n\n" +
      fmt::format("                 tests            2    Saved(*): {} 1 (33%)\n", render_savings_bar(1, 3, 30)) +
      fmt::format("            load files            4    Saved(*): {} 0 (0%)\n", render_savings_bar(0, 4, 30)) +
      fmt::format("             load time      2:00:01s   Saved(*): {} 2:00:00s (99%)\n",
                  render_savings_bar(7200000, 7201000, 30)) +
      fmt::format("              cpu time        3.000s   Saved(*): {} 0.000s (0%)\n",
                  render_savings_bar(0, 3000, 30)) +
      fmt::format("   time with 8 workers        2.000s   Saved(*): {} 0.000s (0%)\n\n",
                  render_savings_bar(0, 2000, 30)) +
      "                   ETA      2:00:03s  (load 2:00:01s + test 2.000s)\n"
      "  (*) test selection disabled, showing potential savings\n"
      "================================================================";
  EXPECT_EQ(text, expected);

  // No registered test: 0 %.
  ReportFixture empty(0, 0);
  // All totals are zero here, so this guards the percentage and the bar against dividing by zero.
  const std::string none = format_report(empty.sel, empty.config, empty.selected, empty.all, now);
  EXPECT_NE(none.find(fmt::format("tests            0    Saved(*): {} 0 (0%)", render_savings_bar(0, 0, 30))),
            std::string::npos)
      << none;
}

// The insertion order differs from the expected order, so the trace must sort by itself, and by
// byte value: "B.py" comes before "a.py". test_x (1 of 2 baselines) and test_new (no baseline)
// fail the selection rule and stay out. Reasons are split into lines, each indented by two spaces;
// "\r\n" counts as one break and a final newline adds no empty line.
TEST(SelectionTrace, SelectedTestsInNameOrderWithTheirReasonLines) {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  TestSelector sel(arena);
  struct Case {
    std::string name;
    uint8_t baselines, selected;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"b.py::test_z", 1, 1, {"  test span b.py::test_z\r\n  calling f\n"}},
      {"a.py::test_y", 2, 2, {"first", "second\nline"}},
      {"a.py::Test::test_x", 2, 1, {"redundant in one"}},
      {"a.py::test_new", 0, 0, {}},
      {"B.py::test_upper", 1, 1, {}},
  };
  for (const Case& c : cases) {
    TestDef* d = sel.registry.insert_test(arena->intern_str(c.name), 1s, "x.py", "x", {}, QueueId::Regular);
    d->def().select.baseline_count = c.baselines;
    d->def().select.selected_count = c.selected;
    d->def().select.reasons = c.reasons;
  }
  EXPECT_EQ(selection_trace(sel),
            "\nB.py::test_upper\n"
            "\na.py::test_y\n  first\n  second\n  line\n"
            "\nb.py::test_z\n    test span b.py::test_z\n    calling f\n");
}

// Coverage copying from one baseline: t.py::test_run will run, the others
// will not.
struct CopyFixture {
  // Member order matters at teardown: `sel` is declared last and so destroyed first, taking its
  // baseline records with it while the language session, live graph and workspace they were built
  // from still exist.
  env::testing::TempDir tmp;
  std::optional<env::Workspace> ws;
  live::testing::LiveFixture live;
  core::testing::GraphBuilder base;
  std::unique_ptr<live::testing::FakeLang> lang;
  std::unique_ptr<TestSelector> sel;

  CopyFixture() {
    // The project file has to be on disk before the workspace is created from this directory.
    env::testing::write_file(tmp / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
    log::Capture quiet(log::CRITICAL);
    auto w = env::Workspace::create(tmp.path());
    EXPECT_OK(w);
    ws.emplace(std::move(*w));
    lang = std::make_unique<live::testing::FakeLang>(*live.session);
    sel = std::make_unique<TestSelector>(live.session->arena);
  }

  // `in_scope` says whether this run collected the test. A test can be selected by its counts and
  // still not run, as when a -k filter leaves it out; the copy treats that case differently from a
  // redundant test.
  TestDef* test(std::string_view name, uint8_t baselines, uint8_t selected, bool in_scope) {
    TestDef* d = sel->registry.insert_test(live.arena->intern_str(name), 1s, "t.py", "t", {}, QueueId::Regular);
    d->def().select.baseline_count = baselines;
    d->def().select.selected_count = selected;
    d->def().select.collected = in_scope;
    return d;
  }

  // Takes the graph out of `base`, so it serves for one record per fixture. A second baseline
  // needs its own builder and the other overload.
  void add_record(live::WalkResult walk) { add_record(std::move(walk), base); }
  void add_record(live::WalkResult walk, core::testing::GraphBuilder& from) {
    // The graph moves into the diff, so spans and units needed afterwards must be looked up
    // beforehand. The pointers in `walk` refer to that same graph and were taken before the move
    // as well.
    auto diff = std::make_unique<live::PGraphDiff>(*lang, *ws, std::move(from.graph));
    log::Capture quiet(log::CRITICAL);
    auto s = diff->build(sel->registry);
    // A fatal failure returns from this helper alone: the record is not added and the calling test
    // goes on.
    ASSERT_OK(s);
    sel->baselines.push_back(BaselineRecord{std::move(diff), std::move(walk)});
  }

  core::CoverageSpan* current(std::string_view key) { return live.session->graph.find_span(key); }
};

core::CodeUnit* hashed(core::CodeUnit* u, char h) {
  // Units given the same letter in the baseline and the live graph have equal hashes, which is how
  // these tests present code as unchanged.
  u->hash = static_cast<infra::u128>(h);
  return u;
}

// Five baseline tests, one per outcome: test_run will run and is skipped; test_out is selected but
// not collected and is copied without its result; test_red is redundant and copied with it;
// test_own already has live data and keeps it; test_gone is not registered and is dropped. Of the
// two fixtures, the one the walk lists as reusable comes over.
TEST(CopyOverCoverage, CopiesOnlyWhatWillNotRun) {
  CopyFixture f;
  core::FileModuleCore* m = f.base.module("m", "m.py", 20);
  core::CodeUnit* u0 = hashed(f.base.unit(m, 0), 'A');
  core::CodeUnit* u1 = hashed(f.base.unit(m, 10), 'B');
  u0->collector.units.insert(u1);
  core::FileModuleCore* n = f.base.module("n", "n.py", 10);
  core::CodeUnit* n0 = hashed(f.base.unit(n, 0), 'N');
  n0->collector.units.insert(u0);
  live::FileModule* lm = f.live.file("m", std::string(20, 'x'));
  hashed(f.live.unit(lm, 0), 'A');
  core::CodeUnit* l1 = hashed(f.live.unit(lm, 10), 'B');
  live::FileModule* ln = f.live.file("n", std::string(10, 'x'));
  hashed(f.live.unit(ln, 0), 'N');

  f.test("t.py::test_run", 2, 2, true);
  f.test("t.py::test_out", 2, 2, false);
  f.test("t.py::test_red", 2, 1, true);
  f.test("t.py::test_own", 1, 0, true);
  for (const char* name : {"t.py::test_run", "t.py::test_out", "t.py::test_red", "t.py::test_own", "t.py::test_gone"}) {
    core::CoverageSpan* s = f.base.span("test", name);
    s->result = SpanResult::OK;
    s->elapsed = 3s;
    s->collector.units.insert(u1);
  }
  core::CoverageSpan* db = f.base.span("fixture", "db", tracer::SpanFlags(18));
  db->collector.units.insert(u1);
  f.base.span("fixture", "stale")->collector.units.insert(u1);
  // test_own recorded coverage in this run already.
  core::CoverageSpan* own = f.live.session->get_span("test", "t.py::test_own", {});
  // 1 s here against 3 s in the baseline makes an overwrite visible in the check on `own` below.
  own->collector.units.insert(l1);
  own->elapsed = 1s;

  // The hashes of n.py match in both graphs and n0 has coverage to give, so this entry is what
  // keeps its unit collector empty in the last module check.
  f.sel->load_plan.files.insert("n.py");  // n.py is collected: its tests run
  // Looked up now because add_record moves the graph out of the builder.
  core::CoverageSpan* base_out = f.base.graph.find_span("test:t.py::test_out");
  ASSERT_NE(base_out, nullptr);
  live::WalkResult walk;
  walk.reusable_spans.insert(db);
  f.add_record(std::move(walk));

  log::Capture cap(log::TRACE);
  copy_over_coverage(*f.sel, *f.live.session);
  EXPECT_TRUE(f.sel->baselines.empty());
  // The baseline is kept as it was until the selector goes.
  EXPECT_EQ(f.sel->spent_baselines.size(), 1u);
  EXPECT_TRUE(base_out->collector.units.contains(u1));

  EXPECT_EQ(f.current("test:t.py::test_run"), nullptr);
  EXPECT_EQ(f.current("test:t.py::test_gone"), nullptr);
  EXPECT_EQ(f.current("fixture:stale"), nullptr);
  for (const char* key : {"test:t.py::test_out", "test:t.py::test_red", "fixture:db"}) {
    SCOPED_TRACE(key);
    core::CoverageSpan* s = f.current(key);
    ASSERT_NE(s, nullptr);
    // The baseline span holds u1, a unit of the baseline graph. Finding l1 proves the reference
    // was translated to the live unit at the same place; a plain pointer copy would fail here.
    EXPECT_TRUE(s->collector.units.contains(l1));
    EXPECT_EQ(s->collector.units.size(), 1u);
  }
  EXPECT_EQ(f.current("test:t.py::test_out")->elapsed, 3s);
  // Reached by the change but left out of the run (-k): kept with no result,
  // so that a run against this job runs it; test_red ran in no baseline's
  // selection and keeps its result.
  EXPECT_EQ(f.current("test:t.py::test_out")->result, SpanResult::NOT_SET);
  EXPECT_EQ(f.current("test:t.py::test_red")->result, SpanResult::OK);
  EXPECT_EQ(own->elapsed, 1s);  // its own data stays

  // m.py is unchanged and not collected: its unit coverage moves over.
  EXPECT_TRUE(lm->core->unit(0)->collector.units.contains(l1));
  EXPECT_TRUE(cap.contains("Module unmodified, copying coverage from prev job: m"));
  // n.py is collected: nothing copied.
  EXPECT_TRUE(ln->core->unit(0)->collector.units.empty());

  // A second call does nothing.
  f.current("test:t.py::test_out")->collector.units.clear();
  copy_over_coverage(*f.sel, *f.live.session);
  EXPECT_TRUE(f.current("test:t.py::test_out")->collector.units.empty());
}

// Same module, hashes and coverage as the m.py case above, which is copied there. The entry in
// `reached_modules` is the difference, so it alone accounts for the empty collector.
TEST(CopyOverCoverage, ModulesTheWalkReachedAreNotCopied) {
  CopyFixture f;
  core::FileModuleCore* m = f.base.module("m", "m.py", 20);
  core::CodeUnit* u0 = hashed(f.base.unit(m, 0), 'A');
  core::CodeUnit* u1 = hashed(f.base.unit(m, 10), 'B');
  u0->collector.units.insert(u1);
  live::FileModule* lm = f.live.file("m", std::string(20, 'x'));
  hashed(f.live.unit(lm, 0), 'A');
  hashed(f.live.unit(lm, 10), 'B');
  live::WalkResult walk;
  walk.reached_modules.insert(m);
  f.add_record(std::move(walk));
  copy_over_coverage(*f.sel, *f.live.session);
  EXPECT_TRUE(lm->core->unit(0)->collector.units.empty());
}

// Probe ordinals by module name, for comparing two graphs' collectors.
std::map<std::string, std::vector<uint32_t>> probes_by_name(const core::DepsCollector& c) {
  // Keyed by name because module pointers differ between the fixtures being compared. The keys and
  // ordinals are copied out, so the map stays valid after its graph is gone.
  std::map<std::string, std::vector<uint32_t>> out;
  for (const auto& e : c.file_probe_ordinals) out[std::string(e.key->inner->name)] = e.value;
  return out;
}

// The line coverage of a copy restricted to the probe maps is that of the
// whole copy: the same spans and units get the same probes, and no record set.
TEST(CopyOverCoverage, LinesGiveTheWholeCopysProbes) {
  struct Copied {
    std::map<std::string, std::vector<uint32_t>> span, unit;
    size_t span_units = 0, span_called = 0, unit_units = 0;
  };
  // Both modes get a fresh fixture, since a copy uses up the baseline record and fills the live
  // graph. The fixture dies at the end of the call, so the result carries strings, ordinals and
  // sizes but no pointers into the graph.
  auto run = [](CoverageCopy what) {
    CopyFixture f;
    core::FileModuleCore* m = f.base.module("m", "m.py", 20);
    core::CodeUnit* u0 = hashed(f.base.unit(m, 0), 'A');
    core::CodeUnit* u1 = hashed(f.base.unit(m, 10), 'B');
    u0->collector.units.insert(u1);
    u0->collector.file_probe_ordinals.insert_or_assign(m, std::vector<uint32_t>{0, 1});
    live::FileModule* lm = f.live.file("m", std::string(20, 'x'));
    hashed(f.live.unit(lm, 0), 'A');
    hashed(f.live.unit(lm, 10), 'B');
    f.test("t.py::test_red", 1, 0, true);
    core::CoverageSpan* s = f.base.span("test", "t.py::test_red");
    s->result = SpanResult::OK;
    s->collector.units.insert(u1);
    s->collector.called_spans.insert(f.base.span("fixture", "db", tracer::SpanFlags(18)));
    // Ordinals 2 and 5 differ from the unit's 0 and 1, so a mix-up of span and unit coverage would
    // show.
    s->collector.file_probe_ordinals.insert_or_assign(m, std::vector<uint32_t>{2, 5});
    f.add_record({});
    copy_over_coverage(*f.sel, *f.live.session, what);
    Copied out;
    core::CoverageSpan* live = f.current("test:t.py::test_red");
    EXPECT_NE(live, nullptr);
    // The ASSERT macros need a void function, so a missing span is reported above and the lambda
    // leaves before using the null pointer.
    if (live == nullptr) return out;
    out.span = probes_by_name(live->collector);
    out.span_units = live->collector.units.size();
    out.span_called = live->collector.called_spans.size();
    out.unit = probes_by_name(lm->core->unit(0)->collector);
    out.unit_units = lm->core->unit(0)->collector.units.size();
    EXPECT_EQ(live->result, SpanResult::OK);
    return out;
  };
  const Copied whole = run(CoverageCopy::Whole);
  const Copied lines = run(CoverageCopy::Lines);
  // The whole copy is checked against literal values first; otherwise the comparison of the two
  // modes would also pass if both copied nothing.
  EXPECT_EQ(whole.span, (std::map<std::string, std::vector<uint32_t>>{{"m", {2, 5}}}));
  EXPECT_EQ(whole.unit, (std::map<std::string, std::vector<uint32_t>>{{"m", {0, 1}}}));
  EXPECT_EQ(lines.span, whole.span);
  EXPECT_EQ(lines.unit, whole.unit);
  EXPECT_EQ(whole.span_units, 1u);
  EXPECT_EQ(whole.span_called, 1u);
  EXPECT_EQ(whole.unit_units, 1u);
  // The sizes are unsigned, so a zero sum means that all three are zero.
  EXPECT_EQ(lines.span_units + lines.span_called + lines.unit_units, 0u);
}

// With two baselines, the first to fill a span keeps it, and a span filled
// only by record sets counts as filled: the lines alone would let the second
// baseline's probes in. Several baselines get the whole copy.
TEST(CopyOverCoverage, SeveralBaselinesAreCopiedWhole) {
  CopyFixture f;
  core::testing::GraphBuilder second;
  for (core::testing::GraphBuilder* b : {&f.base, &second}) {
    core::FileModuleCore* m = b->module("m", "m.py", 20);
    core::CodeUnit* u0 = hashed(b->unit(m, 0), 'A');
    core::CoverageSpan* s = b->span("test", "t.py::test_red");
    s->result = SpanResult::OK;
    // The first baseline fills the span by a record set alone, the second by probe 3 alone.
    // Copying lines only, the first would leave the span empty and the second would then put probe
    // 3 into it, mixing two runs.
    if (b == &f.base) {
      s->collector.units.insert(u0);
    } else {
      s->collector.file_probe_ordinals.insert_or_assign(m, std::vector<uint32_t>{3});
    }
  }
  live::FileModule* lm = f.live.file("m", std::string(20, 'x'));
  core::CodeUnit* l0 = hashed(f.live.unit(lm, 0), 'A');
  f.test("t.py::test_red", 2, 0, true);
  // Order matters: the first record added is the one expected to fill the span.
  f.add_record({});
  f.add_record({}, second);
  // Lines is requested although two records are present; the unit found below shows that the
  // record sets were copied all the same.
  copy_over_coverage(*f.sel, *f.live.session, CoverageCopy::Lines);
  core::CoverageSpan* live = f.current("test:t.py::test_red");
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->collector.units.contains(l0));
  EXPECT_TRUE(live->collector.file_probe_ordinals.empty());
  EXPECT_EQ(f.sel->spent_baselines.size(), 2u);
}

}  // namespace
}  // namespace quon::select
