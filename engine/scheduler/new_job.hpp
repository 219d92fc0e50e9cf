// The job row of a new run.
//
// `new_job_in_cwd` makes the `job_status` row of the run when the session is
// built: a fresh version-4 id, the CI run the job belongs to, today's date in
// the project's time zone, the start time, and the project URI and git facts
// of the workspace. The serial is 0: the result store assigns the real one
// when the row is inserted. It never fails: a time zone that is not an IANA
// name dates the job by UTC (logged at error level), and outside CI the
// external id is empty.
//
// The CI run (`ci_external_id`):
//   CI_PIPELINE_ID set   "gitlab:{CI_PROJECT_PATH}:{CI_PIPELINE_ID}" (an unset
//                        path is empty); logs "Detected GitLab CI"
//   else GITHUB_RUN_ID   "github:{GITHUB_RUN_ID}"; logs "Detected GitHub Actions"
//   else                 empty
// A variable whose value is not valid UTF-8 counts as unset.
//
// Log target "quon_scheduler::new_job".
#pragma once

#include <string>
#include <string_view>

#include "db/job_status.hpp"
#include "env/workspace.hpp"
#include "infra/git_worktree.hpp"
#include "jobs/job_ref.hpp"

namespace quon::scheduler {

// The row for the workspace's current project, now.
db::JobStatus new_job_in_cwd(const env::Workspace& ws, std::string quon_version);

// What a new row is made of besides the clock and the CI variables.
struct NewJobFacts {
  std::string project_uri;
  std::string timezone;  // an IANA name; anything else means UTC
  std::string branch;
  std::string user_id;
  std::string git_hash;
  std::string quon_version;
};

// The row at instant `now`: the steps of `new_job_in_cwd` after the clock.
db::JobStatus new_job_at(NewJobFacts facts, jobs::UtcTime now);

// The calendar date of `now` in the IANA time zone `timezone`; UTC, with the
// error "Could not parse timezone `{}`: {}" logged, when no zone has that name.
db::Date job_date(jobs::UtcTime now, std::string_view timezone);

// The CI run of this process from the environment, or empty.
std::string ci_external_id();

}  // namespace quon::scheduler
