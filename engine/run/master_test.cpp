// The whole run without Python: builder, master, the node's own forked
// vassal, its workers with scripted hooks, results, reports, exit status and
// the baseline in the stand-in KV service.
#include "run/master_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "run/testing/master_harness.hpp"

namespace quon::run {
namespace {

using testing::Coverage;
using testing::NodeOutcome;
using testing::NodeProcess;
using testing::ScriptedNode;

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::string> qualified(std::vector<std::string> tests) {
  for (auto& t : tests) t = "test_a.py::" + t;
  return tests;
}

class MasterRun : public ::testing::Test {
 protected:
  NodeOutcome run(std::vector<std::string> tests, Coverage coverage = Coverage::None) {
    ScriptedNode node;
    node.tests = std::move(tests);
    node.coverage = coverage;
    node.kv_addr = kv_.addr();
    NodeProcess p(node);
    return p.wait();
  }

  kv::testing::KvStub kv_;
};

TEST_F(MasterRun, ForkedOwnVassalRunsEveryTestAndSavesTheBaselineOfACompleteRun) {
  struct Case {
    const char* name;
    std::vector<std::string> tests;
    int status;
  };
  const Case cases[] = {
      {"all pass", {"test_one", "test_two", "test_three", "test_four"}, 0},
      // A failed test counts as finished: the run is complete, its baseline saved.
      {"one fails", {"test_one", "test_fail", "test_three"}, 1},
  };
  ASSERT_NE(kv_.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOutcome r = run(c.tests);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.role, "master");
    EXPECT_EQ(r.process_status, 0);
    EXPECT_EQ(r.test_count, c.tests.size());
    EXPECT_EQ(r.exit_status, c.status);
    // A failed test may be retried; every test reports at least once.
    EXPECT_EQ(sorted_unique(r.finished), sorted_unique(qualified(c.tests)));
    EXPECT_TRUE(r.baseline_saved);
    EXPECT_TRUE(r.baseline_in_kv);
    EXPECT_FALSE(r.coverage_incomplete);
  }
}

// A worker whose coverage cannot be merged: the tests still report, but no
// baseline is saved from the incomplete graph.
TEST_F(MasterRun, FailedCoverageSyncMeansNoBaseline) {
  ASSERT_NE(kv_.port(), 0);
  NodeOutcome r = run({"test_one", "test_two"}, Coverage::Garbage);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(sorted_unique(r.finished), qualified({"test_one", "test_two"}));
  EXPECT_TRUE(r.coverage_incomplete);
  EXPECT_FALSE(r.baseline_saved);
  EXPECT_FALSE(r.baseline_in_kv);
}

}  // namespace
}  // namespace quon::run
