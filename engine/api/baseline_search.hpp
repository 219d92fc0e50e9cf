// Baseline search: the latest job of a project on one branch that ran to its
// end, as its current `job_status` row.
//
// A job serves as a baseline when its current row (FINAL) has the same
// `project_uri` and `branch` (exact text) and a `result` of 1 (OK) or 2
// (FAILED); of those the one with the latest `start_time` wins. Running jobs
// (0), errors (3), killed (5) and internal errors (9) never serve.
//
//   find_baseline::Request req{project_uri, branch};
//   auto job = req.handle_sync(sync);   // NotFound: no baseline on the branch
//
// Project and branch reach the server only as bound query parameters. No
// retries; a failed query comes back as Db.
#pragma once

#include <string>

#include "api/ch_client.hpp"
#include "api/error.hpp"
#include "db/job_status.hpp"

namespace quon::api::find_baseline {

struct Request {
  std::string project_uri;
  std::string branch;

  // Runs the query on the client current in this process (a client made
  // before a fork is rebuilt first), blocking on `rt`.
  Result<db::JobStatus> handle(ChRuntime& rt, const ChClient& client) const;
  // The same on the wrapper's I/O state, built when there is none; the
  // reference to it is released when the call returns.
  Result<db::JobStatus> handle_sync(ChClientSync& client) const;
};

}  // namespace quon::api::find_baseline
