// quon_local_stack: what a run does with the local stack, in two commands, so
// a test can show that one process's job and baseline are found by the next.
//
//   quon_local_stack save PROJECT BRANCH UNITS
//       makes sure the local daemon runs (starting it with `qorl` when it does
//       not), inserts a job row for PROJECT on BRANCH (the store assigns the
//       day's serial), saves a program graph of UNITS code units as the job's
//       baseline in the KV store, and records the job as finished OK.
//       Prints "saved <job id> <short ref> units=<n>".
//   quon_local_stack find PROJECT BRANCH
//       makes sure the daemon runs, finds the latest finished job of PROJECT
//       on BRANCH and loads its baseline graph.
//       Prints "found <job id> <short ref> units=<n>".
//
// The role is the collector's, in the current environment (`default.env`,
// `services-client.env`), exactly as a pytest session builds it. Exits 1 with
// the error's text on standard error when a step fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "api/baseline_search.hpp"
#include "api/ch_client.hpp"
#include "core/pgraph.hpp"
#include "core/testing/large_graph.hpp"
#include "env/ensure_daemon.hpp"
#include "env/role_config.hpp"
#include "env/roots/source_root.hpp"
#include "kv/connect.hpp"
#include "run/baseline_save.hpp"
#include "scheduler/job_record.hpp"
#include "scheduler/new_job.hpp"

namespace {

namespace api = quon::api;
namespace core = quon::core;
namespace env = quon::env;
namespace jobs = quon::jobs;
namespace scheduler = quon::scheduler;

int fail(std::string_view step, const std::string& error) {
  std::fprintf(stderr, "quon_local_stack: %.*s: %s\n", static_cast<int>(step.size()), step.data(), error.c_str());
  return 1;
}

size_t unit_count(const core::PGraph& g) {
  size_t n = 0;
  for (const core::FileModuleCore* m : g.modules) n += m->units.len();
  return n;
}

int save(const env::RoleConfig& role, api::ChClientSync& ch, std::string project, std::string branch, uint32_t units) {
  auto row =
      scheduler::new_job_at({.project_uri = project,
                             .timezone = "UTC",
                             .branch = branch,
                             .user_id = "local-stack",
                             .git_hash = "0000000000000000000000000000000000000000",
                             .quon_version = "0.1.0"},
                            std::chrono::time_point_cast<jobs::UtcTime::duration>(std::chrono::system_clock::now()));
  if (auto r = scheduler::save_job::insert_job(row, ch); !r) return fail("inserting the job", r.error().to_string());

  core::testing::GraphBuilder b;
  core::testing::add_project(b, units);
  if (auto r = quon::run::save_baseline(b.graph, role, row.id); !r)
    return fail("saving the baseline", r.error().to_string());

  row.result = 1;  // OK: the job can now serve as a baseline
  row.time = std::chrono::time_point_cast<jobs::UtcTime::duration>(std::chrono::system_clock::now());
  if (auto r = ch.insert<quon::db::JobStatus>("job_status", std::span(&row, 1), quon::api::InsertAck::Stored); !r)
    return fail("recording the job's end", r.error().to_string());
  std::printf("saved %s %s units=%zu\n", row.id.to_string().c_str(), row.pretty().c_str(), unit_count(b.graph));
  return 0;
}

int find(const env::RoleConfig& role, api::ChClientSync& ch, std::string project, std::string branch) {
  auto job = api::find_baseline::Request{std::move(project), std::move(branch)}.handle_sync(ch);
  if (!job) return fail("finding the baseline job", job.error().to_string());
  auto kv = quon::kv::connect(role);
  if (!kv) return fail("connecting to the KV service", kv.error().to_string());
  auto graph = core::PGraph::load_by_job_id(quon::infra::StableAlloc::create(), **kv, job->id);
  if (!graph) return fail("loading the baseline", graph.error().to_string());
  std::printf("found %s %s units=%zu\n", job->id.to_string().c_str(), job->pretty().c_str(), unit_count(*graph));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (!((cmd == "save" && argc == 5) || (cmd == "find" && argc == 4))) {
    std::fprintf(stderr, "usage: quon_local_stack save PROJECT BRANCH UNITS | find PROJECT BRANCH\n");
    return 2;
  }
  env::SourceRootRegistry::init();  // graphs name their modules' roots through it
  if (auto r = env::ensure_daemon(); !r) return fail("starting the daemon", r.error().to_string());
  auto role = env::RoleConfig::load(env::COLLECTOR, false);
  if (!role) return fail("loading the role", role.error().to_string());
  auto ch = api::ChClientSync::create(*role);
  if (!ch) return fail("making the result-store client", ch.error().to_string());
  if (cmd == "save")
    return save(*role, *ch, argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  return find(*role, *ch, argv[2], argv[3]);
}
