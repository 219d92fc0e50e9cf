// The job's row in the result store's `job_status` table.
//
//   save_job::insert_job(row, ch);          // once at start: allocates the day's serial
//   refresh_job_status(row, report, now);   // each status save: time, counts, JSON report
//   JobStatusSaver saver(std::move(ch), env.typ);
//   saver.save(row);                        // inserts the whole row again (not offline)
//   saver.begin_save(row);                  // the same on a thread of its own ...
//   saver.finish_save();                    // ... waited for (and its failure logged) here
//
// `insert_job` lets the store allocate the serial inside the INSERT (one more
// than the largest for the job's date, 1 for the first) and reads back what
// the store holds for the job's id. Values travel as bound query parameters.
// Allocation is not atomic across concurrent runs: two jobs inserted at the
// same moment for the same date can share a serial.
//
// Every save inserts a complete new row for the same id; readers take the
// last one with FINAL. Both operations wait until the store has written the
// row (the client's other inserts are acknowledged once buffered), so a row
// the store refuses is a failure here and never a silent loss: the next run
// looks its baseline up by this row. A failed save is logged and returned.
// Both block the calling thread for the round trip.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string_view>

#include "api/ch_client.hpp"
#include "api/error.hpp"
#include "db/job_status.hpp"
#include "env/env_config.hpp"
#include "jobs/job_ref.hpp"
#include "jobs/job_report.hpp"

namespace quon::scheduler {

namespace save_job {

inline constexpr std::string_view INSERT_JOB_SQL =
    "INSERT INTO job_status (date, serial, id, external_id, start_time, time, project_uri, branch, user_id, "
    "git_hash, quon_version)SELECT ?, (SELECT max(serial) FROM job_status FINAL WHERE date = ?) + 1, ?, ?, "
    "fromUnixTimestamp64Nano(?), fromUnixTimestamp64Nano(?), ?, ?, ?, ?, ?SETTINGS insert_deduplicate = 0";
inline constexpr std::string_view READ_SERIAL_SQL = "SELECT serial FROM job_status FINAL WHERE id = ?";

// Inserts the row and stores the allocated serial in it. On failure the row
// is unchanged and the store's error is returned; nothing is logged.
api::Result<void> insert_job(db::JobStatus& row, api::ChClientSync& ch);

}  // namespace save_job

// Sets the row's time to `now`, its failure and success counts from the
// report's three classes, and its report column to the report's JSON. The
// report's worker counts are the caller's.
void refresh_job_status(db::JobStatus& row, const jobs::JobReport& report, jobs::UtcTime now);

// Writes the status row to the store, unless the environment is offline.
class JobStatusSaver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `ch` may be empty only when `typ` is offline.
  JobStatusSaver(std::optional<api::ChClientSync> ch, env::EnvType typ, Clock clock = {});

  // Inserts the row and waits for the store's answer; logs "Cannot save job
  // status: {} t={:.3}s" on failure (and returns the error) and "save_status
  // took {:.3}s" when the save took more than 100 ms.
  api::Result<void> save(const db::JobStatus& row);
  // The last save of a run: the insert goes on while the caller ends the
  // run (its reports, the telemetry's flush), and `finish_save` waits for
  // it and logs as `save` does. Without a thread to run on, it saves at once.
  void begin_save(const db::JobStatus& row);
  // Waits for the save `begin_save` started, if any; its result.
  api::Result<void> finish_save();
  // Waits for a save still going: no thread of the saver crosses a fork.
  void pre_fork();
  // Waits for a save still going (its failure logged).
  ~JobStatusSaver();

 private:
  // The insert and how long it took, without logging.
  std::pair<api::Result<void>, double> insert(const db::JobStatus& row);
  api::Result<void> logged(std::pair<api::Result<void>, double> done);

  std::optional<api::ChClientSync> ch_;
  env::EnvType typ_;
  Clock clock_;
  std::future<std::pair<api::Result<void>, double>> pending_;
};

}  // namespace quon::scheduler
