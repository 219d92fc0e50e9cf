/*
 * Fills a JobRef from a job's status row; its version comes from row.version, and row.quon_version
 * is not carried over.
 */
#include "scheduler/job_ref_from_row.hpp"

namespace quon::scheduler {

using jobs::JobRef;

JobRef to_job_ref(const db::JobStatus& row) {
  JobRef job;
  job.id = row.id;
  job.pretty_id = row.pretty();
  job.branch = row.branch;
  job.project_uri = row.project_uri;
  job.git_hash = row.git_hash;
  job.user_id = row.user_id;
  job.start_time = row.start_time;
  job.version = row.version;
  return job;
}

}  // namespace quon::scheduler
