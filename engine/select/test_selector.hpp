// TestSelector: the master's choice of what a run can skip.
//
// Before any test is collected, `load_baselines` finds the earlier jobs whose
// program graphs serve as baselines, loads each graph from the KV service,
// diffs it against the sources on disk, registers the baseline's tests and
// fixtures in the registry and walks from every change up to the tests that
// used the changed code. It ends with the load plan: which test modules the
// vassals collect and what loading them is expected to cost. A test module
// is left out of collection (listed as unaffected) only when the analysis
// loaded it unmodified, a baseline ran its tests and none of them is
// selected; new modules, modules the analysis could not load and files of
// baseline tests outside the test scope are always collected, but for a
// file that is no Python source whose tests a conftest's collector makes:
// it is left out when its tests are traced through the file's collection
// span and none of them is selected.
//
// Where the baselines come from, first that applies:
//   1. forced references (the run's `baselines`): only those are loaded; one
//      that cannot be found fails the whole load, one whose graph is missing
//      only drops that baseline;
//   2. the branch baseline: the latest finished job of the project on the
//      branch, then
//   3. the master baseline: on a branch other than the default one, the
//      newest commit since the merge base with "origin/<master>" (at most 100
//      commits) that has a job of the project whose graph loads; of the jobs
//      of one commit, the one with the most passed tests is tried first.
// Git output is trusted only as far as it looks like commit hashes (hex
// digits); the hashes reach ClickHouse as one bound Array(String) parameter.
//
// A job that ran nothing on the sources of its one baseline saves no graph:
// its report names the job whose graph serves in its place
// ("baseline_graph", scheduler/reports.hpp), and every way to a baseline
// (branch, master, forced reference) loads that job's graph for it.
//
// After loading, the selector keeps the registry, the load plan, at most two
// summaries (master and branch) and one record per loaded baseline (its diff
// and the walk's result), which the report and coverage copying
// (select/selection_report.hpp) read.
//
//   TestSelector sel(session.inner().arena);
//   if (auto r = sel.load_baselines(session); !r) ...   // no result store, bad forced reference
//   send(sel.load_plan);
//
// Single-threaded, on the master's main thread under the Python session lock.
// Database calls and git block that thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/ch_client.hpp"
#include "db/job_status.hpp"
#include "infra/stable_alloc.hpp"
#include "live/lang_session.hpp"
#include "live/load_plan.hpp"
#include "live/pgraph_diff.hpp"
#include "live/walker.hpp"
#include "select/test_registry.hpp"

namespace quon::select {

inline constexpr std::string_view SELECTOR_LOG_TARGET = "quon_engine::select::selector";

// The master search looks at no more commits than this.
inline constexpr int MAX_MASTER_COMMITS = 100;

// One loaded baseline: its diff (which owns the graph's tables) and what the
// walk left valid.
struct BaselineRecord {
  std::unique_ptr<live::PGraphDiff> diff;
  live::WalkResult walk;
};

// Whether `text` can be a commit hash as `git log` prints it: 4 to 64
// lower- or upper-case hex digits.
bool is_commit_hash(std::string_view text);

// The graph a loaded baseline came from, and whether the sources on disk are
// those it was recorded on: every source module of the graph found, byte for
// byte (same hash), no unit and no binary module changed.
struct LoadedGraph {
  jobs::Uuid job;  // the key the graph was loaded by
  bool same_sources = false;
};

class TestSelector {
 public:
  explicit TestSelector(infra::StableAllocHandle arena);
  TestSelector(const TestSelector&) = delete;
  TestSelector& operator=(const TestSelector&) = delete;

  // The branch search of `load_baselines`, begun ahead of it: the branch's
  // latest job and, when its graph can be had, that graph's value in the KV
  // service (the bytes only: decoding it takes the selector's arena).
  struct PrefetchedGraph {
    jobs::Uuid job;  // the job whose graph this is (the found job's, or the one its report names)
    std::vector<uint8_t> value;
  };
  struct BranchFound {
    api::Result<db::JobStatus> job;
    std::optional<PrefetchedGraph> graph;
  };
  struct BranchSearch {
    std::string project_uri, branch;
    std::future<BranchFound> found;
  };
  // Begins the branch search on a thread of its own with clients of its own,
  // for a run with a result store and no forced references (nothing
  // otherwise, and nothing when the client cannot be made: the load then
  // fails on its own). It runs while the caller goes on (the job's insert,
  // the session, the preload, the test scope); handed to the selector with
  // `adopt_branch_search`, `load_baselines` takes its answer, the one it would
  // have asked for itself a moment later, and the graph it would have fetched
  // for it. A failure to fetch the graph leaves the fetch to the load, which
  // reports it.
  static std::optional<BranchSearch> begin_branch_search(const live::SessionConfig& config);
  void adopt_branch_search(std::optional<BranchSearch> search) { branch_search_ = std::move(search); }
  void start_branch_search(const live::SessionConfig& config) { adopt_branch_search(begin_branch_search(config)); }
  // Waits for a branch search still going and drops it (before a fork: the
  // process must have no thread of its own then).
  void end_branch_search() { branch_search_.reset(); }

  // The whole loading phase. Fails only when the ClickHouse client cannot be
  // made ("connect to DB during master startup: ...") or a forced reference
  // cannot be looked up ("Failed to load forced baseline job '{}': {}");
  // every other problem is logged and the run goes on with fewer baselines.
  live::Result<void> load_baselines(live::LangSession& lang);
  // The search along the merge-base history; never fails.
  void load_master_baseline(live::LangSession& lang, api::ChClientSync& ch);
  // Loads, diffs, registers and walks one baseline; the error (logged here)
  // when its graph cannot be had. `prefetched`, when it is the graph of the
  // job this one names, is decoded in place of a fetch.
  live::Result<live::BaselineStats> load_baseline_job(live::LangSession& lang, const db::JobStatus& job,
                                                      const PrefetchedGraph* prefetched = nullptr);
  // Registers the fixtures and tests of a loaded baseline.
  void load_baseline_tests(live::LangSession& lang, const live::PGraphDiff& diff);
  // Fills the load plan from the registry and the test scope.
  void compute_load_plan(const live::SessionConfig& config);
  // The collection found that importing the modules `names` (from the load
  // plan's `import_checks`) raises: against each baseline, the tests of
  // every module importing one of them are selected. A walk that fails
  // selects every test of its baseline instead.
  void reach_import_failures(std::span<const std::string> names, const env::Workspace& workspace);
  // The job whose graph this run would save again: set when at least one
  // baseline loaded, all of them from that one job's graph, each on the same
  // sources. Whether the run may take it in place of a graph of its own (it
  // ran nothing, merged no new coverage) is the master's to decide.
  std::optional<jobs::Uuid> unchanged_graph() const;

  // Where load_baselines spent its time: `analysis`, the current sources
  // (the test scope, each diff's parse and hashes); `selection`, registering
  // the baselines' tests, the walks and the load plan; `baseline_load`, the
  // rest: finding the baselines in the result store, fetching and decoding
  // their graphs.
  struct Timings {
    std::chrono::nanoseconds baseline_load{};
    std::chrono::nanoseconds analysis{};
    std::chrono::nanoseconds selection{};
  };
  Timings timings;
  live::LoadPlan load_plan;
  live::TestScope test_scope;
  std::vector<BaselineRecord> baselines;
  // One entry per baseline loaded, kept after the records are consumed.
  std::vector<LoadedGraph> loaded_graphs;
  // Baselines whose coverage was copied into the live graph, kept until the
  // selector goes (see `copy_over_coverage`).
  std::vector<BaselineRecord> spent_baselines;
  TestRegistry registry;
  infra::StableAllocHandle arena;
  std::optional<live::BaselineStats> master_baseline;
  std::optional<live::BaselineStats> branch_baseline;
  // Today's local date for short job references; tests set their own.
  std::function<db::Date()> today;

 private:
  // The branch search begun ahead of the load, with what it asked.
  std::optional<BranchSearch> branch_search_;
  // Selects every test that the baseline `job` knows, against it.
  void select_all_of(const jobs::JobRef* job);
};

}  // namespace quon::select
