#include "select/test_selector.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "api/baseline_search.hpp"
#include "api/job_lookup.hpp"
#include "core/pgraph.hpp"
#include "infra/command.hpp"
#include "infra/log.hpp"
#include "kv/connect.hpp"
#include "live/live_session.hpp"
#include "scheduler/job_ref_from_row.hpp"
#include "scheduler/reports.hpp"

namespace quon::select {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool failed_result(tracer::SpanResult r) {
  return r == tracer::SpanResult::FAILED || r == tracer::SpanResult::ERROR || r == tracer::SpanResult::INTERNAL_ERROR;
}

}  // namespace

bool is_commit_hash(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

TestSelector::TestSelector(infra::StableAllocHandle arena)
    : registry(arena), arena(std::move(arena)), today([] { return api::local_today(); }) {}

namespace {

// The branch a run's baselines come from, and its project.
std::pair<std::string, std::string> project_and_branch(const live::SessionConfig& config) {
  const infra::GitWorktree* git = config.workspace ? &config.workspace->git() : nullptr;
  std::string branch = git != nullptr ? git->branch : std::string();
  std::string project_uri = config.workspace ? config.workspace->root_project()->uri() : std::string();
  return {std::move(project_uri), std::move(branch)};
}

// The graph `load_baseline_job` will load for `job`: the job's own, or the
// one its report names when it ran nothing on that job's sources.
jobs::Uuid graph_job_of(const db::JobStatus& job) {
  if (auto same = scheduler::report_baseline_graph(job.report); same && *same != job.id) return *same;
  return job.id;
}

// Whether a baseline recorded by `job` can serve a run of the sensor of
// version `version` (none: any).
bool same_sensor(std::string_view version, const db::JobStatus& job) {
  return version.empty() || job.quon_version == version;
}

}  // namespace

std::optional<TestSelector::BranchSearch> TestSelector::begin_branch_search(const live::SessionConfig& config) {
  if (!config.baselines.empty() || config.ignore_baseline || !config.has_result_store()) return std::nullopt;
  auto client = api::ChClientSync::create(config.role_config);
  if (!client) return std::nullopt;
  auto [project_uri, branch] = project_and_branch(config);
  auto task = [ch = std::move(*client), req = api::find_baseline::Request{project_uri, branch},
               role = config.role_config, version = config.package_version]() mutable {
    BranchFound found{req.handle_sync(ch), std::nullopt};
    if (!found.job || !same_sensor(version, *found.job)) return found;
    auto kv = kv::connect(role);
    if (!kv) return found;
    const jobs::Uuid graph_job = graph_job_of(*found.job);
    if (auto value = (*kv)->get_owned(kv::NS_PROGRAM_GRAPHS, graph_job.bytes))
      found.graph = PrefetchedGraph{graph_job, std::move(*value)};
    return found;
  };
  try {
    return BranchSearch{std::move(project_uri), std::move(branch), std::async(std::launch::async, std::move(task))};
  } catch (const std::system_error&) {
    // No thread to be had: load_baselines asks itself.
    return std::nullopt;
  }
}

live::Result<void> TestSelector::load_baselines(live::LangSession& lang) {
  const auto started = std::chrono::steady_clock::now();
  timings = {};
  test_scope = lang.load_test_scope();
  timings.analysis += std::chrono::steady_clock::now() - started;
  const live::SessionConfig& config = lang.inner().config;
  auto ch = QUON_TRY_CTX(live::to_live(api::ChClientSync::create(config.role_config), live::Error::from_store),
                         "connect to DB during master startup");

  if (!config.baselines.empty()) {
    for (const std::string& ref : config.baselines) {
      auto client = api::ChClientSync::create(config.role_config);
      if (!client) {
        return std::unexpected(live::Error::from_store(client.error()).context("connect to DB during master startup"));
      }
      const api::ApiContext ctx(client->client);
      auto job = ctx.get_job(*client->runtime(), ref, today());
      if (!job) {
        return std::unexpected(live::Error::other(
            fmt::format("Failed to load forced baseline job '{}': {}", ref, job.error().to_string())));
      }
      auto summary = load_baseline_job(lang, *job);
      if (!summary) continue;  // logged; the baseline is dropped
      if (!master_baseline) {
        master_baseline = *summary;
      } else {
        branch_baseline = *summary;
      }
    }
  } else {
    const auto [project_uri, branch] = project_and_branch(config);
    std::optional<BranchSearch> begun = std::exchange(branch_search_, std::nullopt);
    BranchFound found = begun && begun->project_uri == project_uri && begun->branch == branch
                            ? begun->found.get()
                            : BranchFound{api::find_baseline::Request{project_uri, branch}.handle_sync(ch), {}};
    if (found.job) {
      const PrefetchedGraph* prefetched = found.graph ? &*found.graph : nullptr;
      if (auto summary = load_baseline_job(lang, *found.job, prefetched)) branch_baseline = *summary;
    } else if (found.job.error() == api::Error::not_found()) {
      QUON_LOG_INFO(SELECTOR_LOG_TARGET, "No baseline found in branch {}", branch);
    } else {
      QUON_LOG_ERROR(SELECTOR_LOG_TARGET, "Failed looking for baseline found in branch {}: {}", branch,
                     found.job.error().to_string());
    }
    load_master_baseline(lang, ch);
  }

  if (!config.rerun_failed) {
    // No walk reaches a test whose file the analysis could not load.
    for (auto& [name, def] : registry.tests) {
      if (def->untraced) def->def().select.selected_count = def->def().select.baseline_count;
    }
  }
  load_plan.filtered = (master_baseline || branch_baseline) && config.skip_redundant ? true : config.rerun_failed;
  // A collection the plan does not filter takes every test module: those
  // importing a module that raises fail there, and their tests run.
  if (!load_plan.filtered) load_plan.import_checks.clear();
  const auto planning = std::chrono::steady_clock::now();
  compute_load_plan(config);
  const auto done = std::chrono::steady_clock::now();
  timings.selection += done - planning;
  timings.baseline_load = done - started - timings.analysis - timings.selection;
  return {};
}

void TestSelector::load_master_baseline(live::LangSession& lang, api::ChClientSync& ch) {
  const live::SessionConfig& config = lang.inner().config;
  if (!config.use_master_baseline || !config.workspace) return;
  const infra::GitWorktree& git = config.workspace->git();
  if (git.branch == git.master_branch || git.branch == "main" || git.branch == "master") return;

  auto base = infra::get_command_output("git", {"merge-base", "HEAD", "origin/" + git.master_branch}, git.root);
  if (!base) {
    QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Cannot get merge base for {} and {}: {}", git.branch, git.master_branch,
                  base.error().to_string());
    return;
  }
  const std::string merge_base(trim(*base));
  auto history = infra::get_command_output("git",
                                           {"log", "--pretty=format:%H %ad %ae %s", "--date=iso-strict", "--topo-order",
                                            merge_base, "-n", std::to_string(MAX_MASTER_COMMITS)},
                                           git.root);
  if (!history) {
    QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Cannot get git history for {}..{}: {}", git.branch, merge_base,
                  history.error().to_string());
    return;
  }

  // History lines newest first, each with the commit hash in front.
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  std::vector<std::string> hashes;
  std::string_view rest = *history;
  while (!rest.empty() && lines.size() < static_cast<size_t>(MAX_MASTER_COMMITS)) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t blank = line.find(' ');
    const std::string_view hash = line.substr(0, blank);
    if (blank == std::string_view::npos || !is_commit_hash(hash)) {
      QUON_LOG_DEBUG(SELECTOR_LOG_TARGET, "Skipping git history line: {}", line);
      continue;
    }
    lines.emplace_back(hash, line);
    hashes.emplace_back(hash);
  }
  if (lines.empty()) return;

  const std::string project_uri = config.workspace->root_project()->uri();
  auto rows = ch.query(
                    "SELECT ?fields FROM job_status FINAL\n"
                    "                         WHERE has(?, git_hash) AND project_uri = ?\n"
                    "                         ORDER BY git_hash, num_ok DESC")
                  .bind(std::span<const std::string>(hashes))
                  .bind(project_uri)
                  .fetch_all<db::JobStatus>(*ch.runtime());
  if (!rows) {
    QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Cannot look up the jobs of git history {}..{}: {}", git.branch, merge_base,
                  rows.error().to_string());
    return;
  }

  // The jobs of one commit are tried in the server's order (most passed
  // tests first); a job without a loadable graph (still running, killed,
  // incomplete) gives way to the next job, then to the next commit.
  for (const auto& [hash, line] : lines) {
    bool any = false;
    for (const db::JobStatus& row : *rows) {
      if (row.git_hash != hash) continue;
      any = true;
      QUON_LOG_INFO(SELECTOR_LOG_TARGET, "Found baseline for git commit: {} job_id={}", line, row.id.to_string());
      if (auto summary = load_baseline_job(lang, row)) {
        master_baseline = *summary;
        return;
      }
    }
    if (!any) QUON_LOG_TRACE(SELECTOR_LOG_TARGET, "No baseline found for git commit: {}", line);
  }
}

live::Result<live::BaselineStats> TestSelector::load_baseline_job(live::LangSession& lang, const db::JobStatus& job,
                                                                  const PrefetchedGraph* prefetched) {
  live::SessionConfig& config = lang.inner().config;
  // What a graph records, and so what a change reaches in it, is the
  // recording sensor's: one of another version may lack what this one
  // records (a fixture a test requested by name, a class a method reads).
  // A job that ran nothing names such a graph for as long as the sources
  // stay as they were. The run goes on without it, as with no baseline.
  if (!same_sensor(config.package_version, job)) {
    QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Ignoring baseline {} {}: recorded by quon {}, this is quon {}", job.pretty(),
                  job.id.to_string(), job.quon_version, config.package_version);
    return std::unexpected(live::Error::other(fmt::format("baseline {} recorded by quon {}, this is quon {}",
                                                          job.pretty(), job.quon_version, config.package_version)));
  }
  // A job that changed nothing saved no graph: it names the job whose graph
  // it would have saved again.
  const jobs::Uuid graph_job = graph_job_of(job);
  const bool fetched = prefetched != nullptr && prefetched->job == graph_job;
  std::unique_ptr<kv::KvProvider> kv;
  if (!fetched) {
    auto connected = kv::connect(config.role_config);
    if (!connected) {
      live::Error err = live::Error::from_display(connected.error()).context("Cannot create kv client");
      QUON_LOG_ERROR(SELECTOR_LOG_TARGET, "{}", err.to_string());
      return std::unexpected(std::move(err));
    }
    kv = std::move(*connected);
  }
  if (graph_job != job.id)
    QUON_LOG_INFO(SELECTOR_LOG_TARGET, "Job {} {} ran nothing on the sources of job {}: loading that job's graph",
                  job.pretty(), job.id.to_string(), graph_job.to_string());
  auto graph = fetched ? core::PGraph::load_from_value(arena, prefetched->value)
                       : core::PGraph::load_by_job_id(arena, *kv, graph_job);
  kv.reset();
  if (!graph) {
    QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Ignoring error getting baseline from KV server {} {}: {}", job.pretty(),
                  graph_job.to_string(), graph.error().to_string());
    return std::unexpected(live::Error::from_infra(graph.error()));
  }
  if (!config.workspace) return std::unexpected(live::Error::other("No workspace to diff the baseline against"));

  auto diff = std::make_unique<live::PGraphDiff>(lang, *config.workspace, std::move(*graph));
  // A diff that fails half-way must not leave its modules marked unmodified:
  // they would be left out of collection with nothing selecting their tests.
  const auto unmodified_before = registry.unmodified_modules;
  const auto analysing = std::chrono::steady_clock::now();
  lang.use_baseline(&diff->baseline);
  auto stats = diff->build(registry);
  lang.use_baseline(nullptr);
  const auto selecting = std::chrono::steady_clock::now();
  timings.analysis += selecting - analysing;
  if (!stats) {
    registry.unmodified_modules = unmodified_before;
    QUON_LOG_ERROR(SELECTOR_LOG_TARGET, "Ignoring baseline {} {}: {}", job.pretty(), job.id.to_string(),
                   stats.error().to_string());
    return std::unexpected(live::Error::from_infra(stats.error()));
  }

  const bool same_sources = stats->modules_same_hash == diff->baseline.modules.size() && stats->changed_units == 0 &&
                            diff->changed_bin_modules.empty();
  load_baseline_tests(lang, *diff);

  live::PGraphWalker walker(*config.workspace, *stats);
  walker.tree_key = lang.inner().tree_key;
  auto walked =
      config.rerun_failed ? walker.select_failed_tests(registry, *diff) : walker.mark_modified(registry, *diff);
  if (!walked) {
    // Nothing of this baseline can be trusted: every test it knows is
    // selected by it, so none is skipped on its account.
    QUON_LOG_ERROR(SELECTOR_LOG_TARGET, "Walk of baseline {} failed, selecting all its tests: {}", job.pretty(),
                   walked.error().to_string());
    select_all_of(diff->baseline_job);
  }
  for (live::ImportCheck& check : walker.result.import_checks) {
    auto& checks = load_plan.import_checks;
    if (std::find(checks.begin(), checks.end(), check) == checks.end()) checks.push_back(std::move(check));
  }
  walker.result.import_checks.clear();
  // A walk that failed selected every test of the baseline instead.
  loaded_graphs.push_back(LoadedGraph{graph_job, same_sources && walked.has_value()});
  baselines.push_back(BaselineRecord{std::move(diff), std::move(walker.result)});
  timings.selection += std::chrono::steady_clock::now() - selecting;
  return walker.stats;
}

void TestSelector::select_all_of(const jobs::JobRef* job) {
  for (auto& [name, def] : registry.tests) {
    auto hits = def->baseline_hits.borrow();
    if (!hits->contains(job)) continue;
    auto& select = def->def().select;
    if (select.selected_count < select.baseline_count) ++select.selected_count;
  }
}

void TestSelector::reach_import_failures(std::span<const std::string> names, const env::Workspace& workspace) {
  for (std::vector<BaselineRecord>* records : {&baselines, &spent_baselines}) {
    for (BaselineRecord& record : *records) {
      live::PGraphWalker walker(workspace, {});
      if (auto r = walker.reach_import_failures(registry, *record.diff, names); !r) {
        QUON_LOG_ERROR(SELECTOR_LOG_TARGET, "Walk from the modules that do not import failed, selecting all tests: {}",
                       r.error().to_string());
        select_all_of(record.diff->baseline_job);
      }
    }
  }
}

std::optional<jobs::Uuid> TestSelector::unchanged_graph() const {
  if (loaded_graphs.empty()) return std::nullopt;
  for (const LoadedGraph& g : loaded_graphs) {
    if (!g.same_sources || g.job != loaded_graphs.front().job) return std::nullopt;
  }
  return loaded_graphs.front().job;
}

void TestSelector::load_baseline_tests(live::LangSession& lang, const live::PGraphDiff& diff) {
  const core::PGraph& graph = diff.baseline;
  const jobs::JobRef* job = diff.baseline_job;
  uint32_t fixtures_seen = 0;
  for (const auto& entry : graph.spans) {
    const core::CoverageSpan& span = *entry.value.get();
    if (span.typ != "fixture") continue;
    ++fixtures_seen;
    if (registry.find_fixture(span.name) != nullptr) continue;
    uint32_t scope = span.flags.bits() & 0x1Fu;
    if (scope == 0) {
      // Saved by a sensor that left the scope out of a fixture that only
      // tests skipped before their set-up named: it never ran.
      QUON_LOG_DEBUG(SELECTOR_LOG_TARGET, "Fixture {} (of {}) has no scope, assuming function scope", span.name,
                     fixtures_seen);
      scope = 16;
    } else if (scope < 16 || scope > 20) {
      QUON_LOG_ERROR(SELECTOR_LOG_TARGET, "Fixture {} (of {}) has invalid scope, flags={:x}, assuming function scope",
                     span.name, fixtures_seen, span.flags.bits());
      scope = 16;
    }
    registry.add_fixture(span.name, TestFixture{span.elapsed, static_cast<FixtureScope>(scope)});
  }

  uint32_t tests = 0;
  uint32_t loaded = 0;
  uint32_t fixtures = 0;
  TestPathCache paths;
  for (const auto& entry : graph.spans) {
    const core::CoverageSpan& span = *entry.value.get();
    if (span.typ == "test") {
      ++tests;
      TestDef* def = nullptr;
      std::vector<FixtureRef> used;
      for (const core::CoverageSpan* called : span.collector.called_spans) {
        if (called->typ != "fixture") continue;
        if (FixtureRef f = registry.find_fixture(called->name)) used.push_back(f);
      }
      if (auto it = registry.tests.find(span.name); it != registry.tests.end()) {
        def = it->second;
        // A test of a file that is no Python source is walked only while
        // every baseline shows it calling the file's collection span.
        const std::string_view file = std::string_view(span.name).substr(0, span.name.find("::"));
        if (!def->untraced && !def->module_path.ends_with(".py") && !calls_file_collection(used, file)) {
          def->untraced = true;
        }
      } else {
        auto added = registry.add_test(span.name, span.elapsed, lang, std::move(used), QueueId::Regular, &paths);
        if (!added) {
          QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Cannot register baseline test {}: {}", span.name,
                        added.error().to_string());
          continue;
        }
        def = *added;
        if (def == nullptr) continue;
        ++loaded;
      }
      auto& select = def->def().select;
      if (select.baseline_count < UINT8_MAX) ++select.baseline_count;
      def->baseline_hits.borrow_mut()->insert_or_assign(job, live::BaselineHit{0, failed_result(span.result)});
    } else if (span.typ == "fixture") {
      ++fixtures;
    } else if (span.typ == "cache" || span.typ == "test.gen" || span.typ == core::TEST_STATE_SPAN_TYPE ||
               span.typ == core::UNFOLLOWED_CHILD_SPAN_TYPE || span.typ == core::DATA_FILE_SPAN_TYPE ||
               span.typ == core::PREIMPORTED_SPAN_TYPE) {
      // Spans that tests call; none is a test or a fixture to register.
      continue;
    } else {
      QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Unexpected span type: {}:{}", span.typ, span.name);
    }
  }
  QUON_LOG_INFO(SELECTOR_LOG_TARGET, "Loaded {}/{} tests and {} fixtures from baseline {} branch={} commit={}", loaded,
                tests, fixtures, job->id.to_string(), job->branch, job->git_hash);
}

void TestSelector::compute_load_plan(const live::SessionConfig& config) {
  std::map<std::string_view, std::vector<TestDef*>> by_module;
  for (const auto& [name, def] : registry.tests) by_module[def->module_path].push_back(def);

  std::filesystem::path project_root;
  if (config.workspace && config.workspace->root_project()) project_root = config.workspace->root_project()->root;

  core::AddrSet<core::ModuleCore> visited_all;
  core::AddrSet<core::ModuleCore> visited_planned;
  // The paths to collect, in planning order: they give the plan's files and
  // its directories (each path and the directories above it).
  std::vector<std::string> planned;
  auto plan_path = [&](const std::string& path) { planned.push_back(path); };
  std::unordered_set<std::string_view> in_scope;
  for (const live::ModuleRef& module : test_scope.modules) {
    const core::ModuleCore* core = module.core();
    if (core == nullptr) continue;
    const std::string path = infra::from_utf8_lossy(core->rel_path.native());
    if (auto it = by_module.find(path); it != by_module.end()) in_scope.insert(it->first);
    bool needed = false;
    bool known = false;  // the baselines ran tests of this module
    if (auto it = by_module.find(path); it != by_module.end()) {
      for (TestDef* def : it->second) {
        auto& select = def->def().select;
        select.collected = true;
        known |= select.baseline_count > 0;
        if (select.baseline_count > 0 && select.selected_count == select.baseline_count) needed = true;
      }
    }
    load_plan.all_eta.add_module_deps(core, visited_all);
    // Left out only when the selection knows every test it holds: an
    // unmodified module of which no baseline ran a test may hold tests that
    // no baseline has (a run that deselected them), so it is collected.
    if (registry.unmodified_modules.contains(path) && known && !needed) {
      load_plan.unaffected.push_back((project_root / path).native());
      continue;
    }
    load_plan.planned_eta.add_module_deps(core, visited_planned);
    plan_path(path);
  }
  // Baseline tests from files outside the test scope (doctests, files of
  // other name patterns, a test module that could not be analysed): nothing
  // tells that they are unaffected, so their files are collected. But for
  // the items a conftest's collector makes of a file that is no Python
  // source: the file's collection span, which every such test calls, holds
  // the file, what the collector ran and read as it took the file and what
  // the file's node read as it made them; when the walk selects none of
  // them (every one traced, and redundant), nothing that made them changed.
  // Only a file the run collects: one outside its test paths is no
  // redundant test of this run.
  const auto collected_by_run = [this](std::string_view path) {
    return test_scope.whole_project || std::ranges::any_of(test_scope.roots, [path](std::string_view root) {
             return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
           });
  };
  for (const auto& [path, defs] : by_module) {
    if (path.empty() || in_scope.contains(path)) continue;
    const bool left_out =
        !path.ends_with(".py") && collected_by_run(path) &&
        std::ranges::all_of(defs, [](const TestDef* def) { return !def->untraced && is_redundant(def->def()); });
    if (!left_out) {
      plan_path(std::string(path));
      continue;
    }
    for (TestDef* def : defs) def->def().select.collected = true;
    load_plan.unaffected.push_back((project_root / path).native());
  }
  load_plan.add_planned_modules(planned, project_root);
}

}  // namespace quon::select
