/*
 * Checks how probe hits become covered lines and run totals, on small hand-built graphs.
 * CovFixture pairs a graph builder with an in-memory loader: its module method registers a module
 * and its source under one relative path, so a module made through the builder alone has no source
 * to find. The tests mark one file directly, then build coverage over hits from line probes, a
 * unit and spans, and last over an empty graph.
 */
#include "live/coverage_report.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/testing/test_graph.hpp"
#include "infra/log.hpp"
#include "live/source_file.hpp"

namespace quon::live {
namespace {

// Sources by relative path.
struct MapLoader : SourceLoader {
  std::map<std::string, SourceFile, std::less<>> files;
  const SourceFile* find_source_file(env::RootedPath path) override {
    auto it = files.find(path.rel_path);
    return it != files.end() ? &it->second : nullptr;
  }
};

struct CovFixture {
  core::testing::GraphBuilder g;
  MapLoader loader;

  core::FileModuleCore* module(std::string_view name, std::string text, std::vector<uint32_t> probes) {
    const std::string rel = std::string(name) + ".py";
    core::FileModuleCore* m = g.module(name, rel, static_cast<uint32_t>(text.size()));
    m->probe_offsets = std::move(probes);
    // Moves the text out, so its size has to be taken first, as above.
    loader.files.emplace(rel, SourceFile::from_text("/w/" + rel, std::move(text)));
    return m;
  }
  PGraphCoverage build() {
    log::Capture quiet(log::CRITICAL);
    return PGraphCoverage(g.graph, loader);
  }
};

TEST(CoverageFileTest, ProbeLinesAndMarking) {
  CovFixture f;
  // Probes at offset 0 (line 1), 4 (line 1), the first byte of line 3, and
  // the last byte of the text (line 3).
  core::FileModuleCore* m = f.module("m", "a=1\nb=2\nc=3", {0, 2, 8, 10});
  CoverageFile c(*m, f.loader.files.at("m.py"));
  EXPECT_EQ(c.probe_lines, (std::vector<uint32_t>{1, 1, 3, 3}));
  EXPECT_EQ(c.uncovered_lines.items(), (std::vector<uint32_t>{1, 3}));
  c.mark(1);
  c.mark(1);
  c.mark(99);  // no such probe
  EXPECT_EQ(c.covered_probes.items(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(c.uncovered_probes.items(), (std::vector<uint32_t>{0, 3, 2}));  // the last moved into the gap
  EXPECT_EQ(c.covered_lines.items(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(c.uncovered_lines.items(), (std::vector<uint32_t>{3}));
}

TEST(PGraphCoverageTest, TotalsOverLineProbesUnitsAndSpans) {
  CovFixture f;
  // Two probes on one line, one fired.
  core::FileModuleCore* same_line = f.module("same", "x = f() + g()\n", {4, 10});
  f.g.graph.line_probes.get_or_insert(same_line).push_back(1);
  // One ordinal recorded in the line probes, a unit's and a span's collector.
  core::FileModuleCore* thrice = f.module("thrice", "a\nb\nc\n", {0, 2, 4});
  f.g.graph.line_probes.get_or_insert(thrice).push_back(2);
  f.g.unit(thrice, 0)->collector.add_probe(thrice, 2);
  f.g.span("test", "t.py::test_a")->collector.add_probe(thrice, 2);
  f.g.span("test", "t.py::test_b")->collector.add_probe(thrice, 0);
  // Probes but no hit anywhere.
  f.module("cold", "pass\n", {0});
  // Hits in a module whose source cannot be found.
  core::FileModuleCore* lost = f.g.module("lost", "lost.py", 10);
  lost->probe_offsets = {0};
  f.g.graph.line_probes.get_or_insert(lost).push_back(0);
  f.g.graph.not_loaded.borrow_mut()->push_back({f.g.project, "unused.py", 12});
  f.g.graph.not_loaded.borrow_mut()->push_back({f.g.project, "other.py", 3});

  // Must be in place before the constructor runs, since that is what logs.
  log::Capture cap(log::INFO);
  PGraphCoverage cov(f.g.graph, f.loader);
  // The time reads 0.0s only while the build takes less than about 0.05 seconds.
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Coverage calculated, files=2 probes=3/5 lines=3/4, time=0.0s"});
  ASSERT_EQ(cov.files.size(), 2u);
  std::map<std::string_view, const CoverageFile*> by_name;
  for (const auto& [m, file] : cov.files) by_name[m->inner->name] = &file;
  const CoverageFile& s = *by_name.at("same");
  EXPECT_EQ(s.covered_lines.size(), 1u);
  EXPECT_EQ(s.uncovered_lines.size(), 0u);
  EXPECT_EQ(s.covered_probes.size(), 1u);
  EXPECT_EQ(s.uncovered_probes.size(), 1u);
  const CoverageFile& t = *by_name.at("thrice");
  // Line probes are read first, so ordinal 2 precedes ordinal 0, which only the second span holds;
  // the repeats from the unit and the first span add nothing.
  EXPECT_EQ(t.covered_probes.items(), (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(t.covered_lines.items(), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(cov.totals, (jobs::CoverageReport{2, 15, 2, 4, 3, 5, 3}));
}

TEST(PGraphCoverageTest, EmptyGraphGivesZeroTotals) {
  CovFixture f;
  log::Capture cap(log::INFO);
  PGraphCoverage cov(f.g.graph, f.loader);
  EXPECT_EQ(cov.totals, jobs::CoverageReport{});
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Coverage calculated, files=0 probes=0/0 lines=0/0, time=0.0s"});
}

}  // namespace
}  // namespace quon::live
