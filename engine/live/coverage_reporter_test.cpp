#include "live/coverage_reporter.hpp"

#include <gtest/gtest.h>

#include "core/pgraph_delta.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

using testing::LiveFixture;

// A deserialize session that drops the records it read when it goes.
struct ReadSession {
  graph_serde::DeserializeSession s{infra::StableAlloc::create()};
  ~ReadSession() { core::drop_pgraph_records(s); }
};

TEST(CoverageReporter, RefusesWithoutDeltaTracking) {
  LiveFixture w;
  CoverageReporter rep;
  auto r = rep.report(*w.session, core::CompressType::Lz4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "worker should have delta coverage");
}

// Three reports of one worker read back in order through one deserialize
// session: the graph comes once, later deltas name its records by ordinal,
// and what was reported is not sent again.
TEST(CoverageReporter, LaterReportsReferToEarlierRecords) {
  LiveFixture w;
  w.session->enable_delta();
  FileModule* a = w.file("a", "x = 1\ny = 2\n");
  a->core->probe_offsets = {0, 6};
  w.unit(a, 0);
  ASSERT_OK(w.session->add_probe_hit(a->core, 0));
  core::CoverageSpan* t = w.session->get_span("test", "t1", {});
  t->collector.add_callee(a->core->units.at(0));

  CoverageReporter rep;
  auto r1 = rep.report(*w.session, core::CompressType::Lz4);
  ASSERT_OK(r1);
  ASSERT_TRUE(r1->graph);
  EXPECT_TRUE(w.session->delta->own_spans.empty());
  EXPECT_TRUE(w.session->delta->line_probes.empty());

  // After the report: a new hit in the same module, the same test again, and
  // a repeated hit that must not travel.
  ASSERT_OK(w.session->add_probe_hit(a->core, 1));
  ASSERT_OK(w.session->add_probe_hit(a->core, 0));
  w.session->get_span("test", "t1", {});
  auto r2 = rep.report(*w.session, core::CompressType::Lz4);
  ASSERT_OK(r2);
  EXPECT_FALSE(r2->graph);
  auto r3 = rep.report(*w.session, core::CompressType::Zstd);
  ASSERT_OK(r3);

  ReadSession rs;
  graph_serde::DeserializeSession& des = rs.s;
  auto graph = core::decompress<core::PGraph>(des, *r1->graph, core::CompressType::Zstd);
  ASSERT_OK(graph);
  auto d1 = core::decompress<core::PGraphDelta>(des, r1->delta, core::CompressType::Lz4);
  ASSERT_OK(d1);
  auto d2 = core::decompress<core::PGraphDelta>(des, r2->delta, core::CompressType::Lz4);
  ASSERT_OK(d2);
  auto d3 = core::decompress<core::PGraphDelta>(des, r3->delta, core::CompressType::Zstd);
  ASSERT_OK(d3);

  core::FileModuleCore* ga = graph->modules.at(graph->modules.size() - 1);
  EXPECT_EQ(ga->inner->name, "a");
  ASSERT_EQ(d1->line_probes.size(), 1u);
  EXPECT_EQ(d1->line_probes.get(ga) ? *d1->line_probes.get(ga) : std::vector<uint32_t>{}, std::vector<uint32_t>{0});
  ASSERT_EQ(d1->own_spans.size(), 1u);
  EXPECT_EQ(d1->own_spans.begin()->second.collector.units.size(), 1u);

  // The second delta names the module of the graph payload by ordinal.
  ASSERT_NE(d2->line_probes.get(ga), nullptr);
  EXPECT_EQ(*d2->line_probes.get(ga), std::vector<uint32_t>{1});
  ASSERT_EQ(d2->own_spans.size(), 1u);
  EXPECT_EQ(d2->own_spans.begin()->first, "test:t1");
  EXPECT_TRUE(d2->own_spans.begin()->second.collector.units.empty());

  EXPECT_TRUE(d3->modules.empty());
  EXPECT_TRUE(d3->own_spans.empty());
  EXPECT_TRUE(d3->line_probes.empty());

  // A second reader that missed the graph payload cannot read the delta.
  ReadSession fresh;
  EXPECT_FALSE(core::decompress<core::PGraphDelta>(fresh.s, r2->delta, core::CompressType::Lz4));
}

}  // namespace
}  // namespace quon::live
