// The JobRef of a job row. The JobRef itself and its compact encoding are in
// jobs/job_ref.hpp.
#pragma once

#include "db/job_status.hpp"
#include "jobs/job_ref.hpp"

namespace quon::scheduler {

// The JobRef of a job row: id, branch, project_uri, git_hash, user_id,
// start_time and version copied from the row, `pretty_id` the row's short
// reference (`JobStatus::pretty`, "j0312.7").
jobs::JobRef to_job_ref(const db::JobStatus& row);

}  // namespace quon::scheduler
