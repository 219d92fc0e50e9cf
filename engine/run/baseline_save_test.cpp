/*
 * Checks the save and the correction of retried tests separately, on graphs made with
 * `GraphBuilder`. The save runs once against a closed port, to see the error chain, and once
 * offline, to see the log line. The correction is given definitions whose run counts and results
 * differ, then the spans are read back by name.
 */
#include "run/baseline_save.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/serde_fixture.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "kv/testing/stub_process.hpp"

namespace quon::run {
namespace {

using ::testing::StartsWith;

TEST(BaselineSave, ConnectsForTheRoleUnlessOffline) {
  core::testing::GraphBuilder b;
  core::testing::sample_graph(b);
  {
    // Nothing listening.
    env::RoleConfig role = kv::testing::role_for("127.0.0.1:" + std::to_string(kv::testing::closed_port()), true);
    log::Capture logs(log::INFO);
    // The connection is tried before the graph is saved, so a failure here leaves the log empty as
    // well.
    auto r = save_baseline(b.graph, role, b.graph.job->id);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), StartsWith("Cannot create kv client: Connecting KV TCP: "));
    // The live session's general error: the context over the KV error.
    ASSERT_NE(r.error().other_error(), nullptr);
    // Two links: the context added by `save_baseline` and the KV error under it.
    ASSERT_EQ(r.error().other_error()->size(), 2u);
    EXPECT_EQ(r.error().other_error()->message(), "Cannot create kv client");
    EXPECT_THAT(r.error().other_error()->chain()[1], StartsWith("Connecting KV TCP: "));
    EXPECT_TRUE(logs.messages().empty());
  }
  {
    env::RoleConfig offline;  // no KV service is asked
    ASSERT_EQ(offline.env.typ, env::EnvType::Offline);
    log::Capture logs(log::INFO);
    ASSERT_OK(save_baseline(b.graph, offline, b.graph.job->id));
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_THAT(logs.messages()[0], StartsWith("Baseline saved, compressed=0kb time="));
  }
}

// The baseline keeps a retried test's first result, whichever run's coverage
// came last; tests that ran once keep what they reported.
TEST(BaselineSave, RetriedTestsKeepTheResultTheyCountBy) {
  using tracer::SpanResult;
  core::testing::GraphBuilder b;
  // Sets up one span and its definition: the span gets the merged result, and the definition gets
  // it as `last_result`, so a mix-up of first and last shows.
  auto test = [&](const char* name, SpanResult merged, uint64_t runs, SpanResult first) {
    b.span("test", name)->result = merged;
    auto def = std::make_shared<jobs::TaskDef>();
    def->name = name;
    def->run_count = runs;
    def->first_result = first;
    def->last_result = merged;
    return def;
  };
  const std::vector<jobs::TaskDefRef> defs = {
      test("t.py::mended", SpanResult::OK, 2, SpanResult::FAILED),
      test("t.py::first_came_last", SpanResult::FAILED, 2, SpanResult::FAILED),
      test("t.py::erred_then_skipped", SpanResult::SKIPPED_IN_CODE, 3, SpanResult::ERROR),
      test("t.py::once", SpanResult::OK, 1, SpanResult::OK),
  };
  // Two runs take the group past the run-count check, so the lookup of `test:t` happens and has to
  // cope with finding nothing.
  auto group = std::make_shared<jobs::TaskDef>();  // no span of its own
  group->name = "t";
  group->run_count = 2;
  std::vector<jobs::TaskDefRef> all = defs;
  all.push_back(group);
  keep_counted_results(b.graph, all);
  EXPECT_EQ(b.graph.find_span("test:t.py::mended")->result, SpanResult::FAILED);
  EXPECT_EQ(b.graph.find_span("test:t.py::first_came_last")->result, SpanResult::FAILED);
  EXPECT_EQ(b.graph.find_span("test:t.py::erred_then_skipped")->result, SpanResult::ERROR);
  EXPECT_EQ(b.graph.find_span("test:t.py::once")->result, SpanResult::OK);
}

}  // namespace
}  // namespace quon::run
