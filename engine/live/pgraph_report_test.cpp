/*
 * Checks the report's counts and its two texts against small program graphs built by hand. Each
 * test fills a GraphBuilder, constructs a PGraphReport from its graph and then reads the report's
 * fields or texts. The constructor does the counting, so the graph must be complete before that
 * call. The cases go from an empty graph, through one registry with known hits, to the ranking of
 * spans and a member unit that belongs to no holder. Most texts are compared whole, so column
 * padding and the order of kinds are part of what is fixed here.
 */
#include "live/pgraph_report.hpp"

#include <gtest/gtest.h>

#include "core/testing/test_graph.hpp"
#include "infra/log.hpp"

namespace quon::live {
namespace {

using namespace std::chrono_literals;

// The "*TopLevel" line is expected in both texts even though the graph has no units; other kinds
// get a line only once a span of that kind exists.
TEST(PGraphReportTest, EmptyGraphTexts) {
  core::testing::GraphBuilder g;
  PGraphReport r(g.graph);
  EXPECT_EQ(r.sizes_text(),
            "PGraph sizes: 0 modules, 0 symbols, 0 spans, 0 registries"
            "\n    line_probes        hits=0          (module,_) ~0 MB"
            "\n    *TopLevel          n=0       units=0          u_rec=0        symbols=0        assigns=0      "
            "called=0       ");
  EXPECT_EQ(r.program_text(),
            "\n===== Program " + g.graph.job->project_uri +
                " ======\n0 source modules\n0 registries:\n    0 registries with duplicate coverage\n"
                "    0 registry parent hits\n    0 registry member hits\n0 dynamically loaded modules:\n"
                "    0 dynamic symbol reads\n0 globals ambiguous mutations\n0 coverage spans:"
                "\n    *TopLevel: 0 spans, 0.0s total, 0.0s avg\nlongest spans:\n");
}

// m.py: a unit holding a registry (REGISTRY_SPLIT) with two member units,
// and a plain function unit; spans of two kinds.
TEST(PGraphReportTest, SmallGraphTexts) {
  core::testing::GraphBuilder g;
  core::FileModuleCore* m = g.module("m", "m.py", 100);
  m->inner->flags |= core::ModuleCore::DYNAMIC_IMPORT;
  g.symbol(m->inner->symtable, "REG");
  g.symbol(m->inner->symtable, "f");
  core::CodeUnit* holder = g.unit(m, 0, core::CodeUnit::REGISTRY_SPLIT);
  core::CodeUnit* m1 = g.unit(m, 10, core::CodeUnit::REGISTRY_MEMBER);
  core::CodeUnit* m2 = g.unit(m, 20, core::CodeUnit::REGISTRY_MEMBER);
  core::CodeUnit* fn = g.unit(m, 40, core::CodeUnit::FUNCTION);
  // These two entries are the only link the test sets up from the members to their holder. A hit
  // on a member is credited to the holder through that link; a member without it still counts in
  // the totals but creates no entry in `registries`.
  holder->child_units.borrow_mut()->push_back(m1);
  holder->child_units.borrow_mut()->push_back(m2);
  fn->collector.units.insert(m1);  // the function reads one member
  core::SymbolCore* reg = *m->inner->symtable.defs.get_key_value("REG");

  // test_a hits a member and the whole registry: duplicate coverage.
  core::CoverageSpan* a = g.span("test", "t.py::test_a");
  a->elapsed = 2500ms;
  a->collector.units.insert(m1);
  // `fn` is a plain function unit, so it raises `units` but not the member hits: test_a adds two
  // units and one member hit. With test_b's two units the kind "test" shows units=4.
  a->collector.units.insert(fn);
  a->collector.units_recursive.insert(holder);
  a->collector.symbols.insert(reg);
  // test_b hits both members only.
  core::CoverageSpan* b = g.span("test", "t.py::test_b");
  b->elapsed = 500ms;
  b->collector.units.insert(m1);
  b->collector.units.insert(m2);
  b->collector.assigns.insert(reg);
  core::CoverageSpan* fx = g.span("fixture", "db");
  fx->elapsed = 1s;
  fx->collector.called_spans.insert(a);
  // The entries are all zero and still give hits=262144, so the figure is the number of entries
  // and not their sum. This is also the smallest number shown as 1 MB, which fits four bytes an
  // entry: 262144 * 4 = 1048576.
  g.graph.line_probes.get_or_insert(m).assign(262144, 0);

  PGraphReport r(g.graph);
  EXPECT_EQ(r.source_modules, 1u);
  EXPECT_EQ(r.symbols, 2u);
  EXPECT_EQ(r.dynamic_modules, 1u);
  EXPECT_EQ(r.totals.count, 7u);  // four units and three spans
  EXPECT_EQ(r.totals.duplicate_registries, 1u);
  EXPECT_EQ(r.totals.registry_member_hits, 4u);  // fn: 1, test_a: 1, test_b: 2
  EXPECT_EQ(r.registries.size(), 1u);
  // In field order: four member hits, one parent hit, one duplicate. The last two both come from
  // test_a; test_b hits two members but never the holder as a whole, so it adds no duplicate.
  EXPECT_EQ(r.registries.at({"m.py", 0}), (RegistryStats{4, 1, 1}));
  EXPECT_EQ(r.kinds.at("*TopLevel").count, 4u);
  EXPECT_EQ(r.kinds.at("test").count, 2u);

  // Here "test" (n=2) stands before "fixture" (n=1), while the program block below lists "fixture"
  // first. The two texts order their kinds separately.
  EXPECT_EQ(r.sizes_text(),
            "PGraph sizes: 1 modules, 2 symbols, 7 spans, 1 registries"
            "\n    line_probes        hits=262144     (module,_) ~1 MB"
            "\n    *TopLevel          n=4       units=1          u_rec=0        symbols=0        assigns=0      "
            "called=0       "
            "\n    test               n=2       units=4          u_rec=1        symbols=1        assigns=1      "
            "called=0       "
            "\n    fixture            n=1       units=0          u_rec=0        symbols=0        assigns=0      "
            "called=1       ");
  // "Dynamic symbol reads" prints the `symbols` count and "globals ambiguous mutations" the
  // `assigns` count, here one each from test_a and test_b. The time of "test" is 2.5s + 0.5s =
  // 3.0s, over two spans 1.5s.
  EXPECT_EQ(r.program_text(),
            "\n===== Program " + g.graph.job->project_uri +
                " ======\n1 source modules\n1 registries:\n    1 registries with duplicate coverage\n"
                "    1 registry parent hits\n    4 registry member hits\n1 dynamically loaded modules:\n"
                "    1 dynamic symbol reads\n1 globals ambiguous mutations\n7 coverage spans:"
                "\n    *TopLevel: 4 spans, 0.0s total, 0.0s avg"
                "\n    fixture: 1 spans, 1.0s total, 1.0s avg"
                "\n    test: 2 spans, 3.0s total, 1.5s avg"
                "\nlongest spans:\n"
                "    test:t.py::test_a: 2.5s elapsed, 1 dynamic symbol reads, 0 called spans, 0 globals ambiguous "
                "mutations, 1 duplicate registry coverage, 1 registry parent hits\n"
                "    fixture:db: 1.0s elapsed, 0 dynamic symbol reads, 1 called spans, 0 globals ambiguous mutations, "
                "0 duplicate registry coverage, 0 registry parent hits\n"
                "    test:t.py::test_b: 0.5s elapsed, 0 dynamic symbol reads, 0 called spans, 1 globals ambiguous "
                "mutations, 0 duplicate registry coverage, 0 registry parent hits\n");

  // One entry fewer falls just short of a full megabyte, and the figure is rounded down to 0. The
  // report keeps no reference to the graph, so a new one must be built to see the change.
  g.graph.line_probes.get_or_insert(m).pop_back();
  EXPECT_NE(PGraphReport(g.graph).sizes_text().find("hits=262143     (module,_) ~0 MB"), std::string::npos);
}

TEST(PGraphReportTest, LongestSpansAreTheTenLongestInTableOrderOnTies) {
  core::testing::GraphBuilder g;
  // Elapsed times 0..24 s, with t3 and t4 both at 20 s.
  for (int i = 0; i < 25; ++i) {
    // t20 has 20 s as well, so three spans tie. They come out as t3, t4, t20, the order in which
    // they were added. After the four longer ones, t24 to t21, that leaves three of the ten
    // places, for t19, t18 and t17.
    g.span("test", fmt::format("t{}", i))->elapsed = std::chrono::seconds(i == 3 || i == 4 ? 20 : i);
  }
  PGraphReport r(g.graph);
  std::vector<std::string> keys;
  for (const auto& [key, s] : r.longest) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"test:t24", "test:t23", "test:t22", "test:t21", "test:t3", "test:t4",
                                            "test:t20", "test:t19", "test:t18", "test:t17"}));

  // With fewer than ten spans all of them are kept, still sorted by time.
  core::testing::GraphBuilder few;
  few.span("test", "a")->elapsed = 1s;
  few.span("test", "b")->elapsed = 3s;
  few.span("test", "c")->elapsed = 2s;
  keys.clear();
  // The loop binds to a member of the temporary report, which keeps the whole report alive until
  // the loop ends.
  for (const auto& [key, s] : PGraphReport(few.graph).longest) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"test:b", "test:c", "test:a"}));
}

TEST(PGraphReportTest, MemberWithoutHolderCountsButAddsNoRegistry) {
  core::testing::GraphBuilder g;
  core::FileModuleCore* m = g.module("m", "m.py", 10);
  core::CodeUnit* orphan = g.unit(m, 0, core::CodeUnit::REGISTRY_MEMBER);
  g.span("test", "a")->collector.units.insert(orphan);
  g.span("test", "b")->collector.units.insert(orphan);
  // The capture must be in place before the report is constructed, because the messages are logged
  // during construction. One message comes per collector that hit the orphan, so the same unit is
  // reported twice.
  log::Capture cap(log::DEBUG);
  PGraphReport r(g.graph);
  EXPECT_TRUE(r.registries.empty());
  EXPECT_EQ(r.totals.registry_member_hits, 2u);
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"Registry member unit has no parent", "Registry member unit has no parent"}));
}

}  // namespace
}  // namespace quon::live
