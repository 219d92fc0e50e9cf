// Saving the program graph as a job's baseline for the process's role: the
// graph takes its KV service as a provider (core/baseline.hpp); this opens one
// for the role. Offline, the graph is encoded and logged but stored nowhere.
//
//   if (auto r = run::save_baseline(graph, role, job.id); !r) ...
//
// Errors are the live session's general error (`Other`), a chain of
// contexts: a failed connection is "Cannot create kv client" over the KV
// error; a failed encoding or store is the graph's own chain
// (core/baseline.hpp).
#pragma once

#include <span>

#include "core/pgraph.hpp"
#include "env/role_config.hpp"
#include "jobs/task.hpp"
#include "live/error.hpp"

namespace quon::run {

live::Result<void> save_baseline(core::PGraph& graph, const env::RoleConfig& role, const jobs::Uuid& job_id);

// Gives the "test" span of every definition that ran more than once (a
// retried test) the result of its first run, the one the job counts it by.
// The span holds the result of whichever run's coverage was merged last; a
// retry that passed would make the baseline call a failed test passed, and a
// run against that baseline skip it. Definitions without a span (module
// batches, tests of a vassal whose coverage was lost) are left alone.
void keep_counted_results(core::PGraph& graph, std::span<const jobs::TaskDefRef> defs);

}  // namespace quon::run
