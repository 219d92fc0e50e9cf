/*
 * Writes a job's status row to the result store and brings its counts up to date. insert_job runs
 * first and puts the allocated serial into the row, which later saves carry along because they
 * insert the whole row. refresh_job_status changes the row in memory only, so it has to run before
 * a save for new counts to be stored. Saves share one pending future: save and begin_save first
 * drain it through finish_save, insert does the timed store call, and logged reports the outcome.
 */
#include "scheduler/job_record.hpp"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "infra/log.hpp"
#include "scheduler/reports.hpp"

namespace quon::scheduler {

using jobs::JobReport;
using jobs::ReportCounts;
using jobs::UtcTime;

namespace {

constexpr std::string_view JOB_RECORD_LOG_TARGET = "quon_scheduler::scheduler";

// The count goes unscaled into fromUnixTimestamp64Nano, so db::UtcTime has to tick in nanoseconds.
int64_t epoch_nanos(db::UtcTime t) { return t.time_since_epoch().count(); }

}  // namespace

namespace save_job {

api::Result<void> insert_job(db::JobStatus& row, api::ChClientSync& ch) {
  auto rt = ch.runtime();
  // Binds are positional: the date goes in twice, first as the column's value, then as the filter
  // of the max(serial) subquery.
  auto inserted = ch.query(std::string(INSERT_JOB_SQL))
                      .bind(row.date)
                      .bind(row.date)
                      .bind(row.id)
                      .bind(row.external_id)
                      .bind(epoch_nanos(row.start_time))
                      .bind(epoch_nanos(row.time))
                      .bind(row.project_uri)
                      .bind(row.branch)
                      .bind(row.user_id)
                      .bind(row.git_hash)
                      .bind(row.quon_version)
                      .wait_for_insert()
                      .execute(*rt);
  QUON_TRY(std::move(inserted));
  // The serial is assigned only when the read succeeds, so either failure leaves the row as it
  // was.
  row.serial = QUON_TRY(ch.query(std::string(READ_SERIAL_SQL)).bind(row.id).fetch_one<uint64_t>(*rt));
  return {};
}

}  // namespace save_job

void refresh_job_status(db::JobStatus& row, const JobReport& report, UtcTime now) {
  row.time = now;
  row.num_failures = report.failed_total();
  uint64_t ok = 0;
  for (const ReportCounts* c : {&report.new_, &report.selected, &report.redundant})
    ok += c->passed.num + c->passed_flaky.num + c->xfail.num + c->xpass.num;
  // A fresh sum replaces the old value, so repeated refreshes do not add up.
  row.num_ok = ok;
  row.report = job_report_json(report);
}

JobStatusSaver::JobStatusSaver(std::optional<api::ChClientSync> ch, env::EnvType typ, Clock clock)
    : ch_(std::move(ch)),
      typ_(typ),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

// Does not log, so it can run on the thread of begin_save while the message waits for finish_save.
std::pair<api::Result<void>, double> JobStatusSaver::insert(const db::JobStatus& row) {
  const auto start = clock_();
  api::Result<void> r = ch_ ? ch_->insert<db::JobStatus>("job_status", std::span(&row, 1), api::InsertAck::Stored)
                            : std::unexpected(api::Error(api::GeneralError("no result-store client")));
  return {std::move(r), std::chrono::duration<double>(clock_() - start).count()};
}

api::Result<void> JobStatusSaver::logged(std::pair<api::Result<void>, double> done) {
  auto& [r, secs] = done;
  if (!r) QUON_LOG_ERROR(JOB_RECORD_LOG_TARGET, "Cannot save job status: {} t={:.3f}s", r.error().to_string(), secs);
  if (secs > 0.1) QUON_LOG_WARN(JOB_RECORD_LOG_TARGET, "save_status took {:.3f}s", secs);
  return std::move(r);
}

api::Result<void> JobStatusSaver::save(const db::JobStatus& row) {
  // Saves go in in the order they were made: a later row must not be
  // overtaken by an earlier one still on its way.
  (void)finish_save();
  if (typ_ == env::EnvType::Offline) return {};
  return logged(insert(row));
}

void JobStatusSaver::begin_save(const db::JobStatus& row) {
  (void)finish_save();
  if (typ_ == env::EnvType::Offline) return;
  // The row is captured by value, so the caller may change its own while the insert runs; `this`
  // must outlive the task, which the destructor's wait ensures.
  auto task = [this, row]() { return insert(row); };
  try {
    pending_ = std::async(std::launch::async, std::move(task));
  } catch (const std::system_error&) {
    (void)logged(insert(row));
  }
}

api::Result<void> JobStatusSaver::finish_save() {
  // get() leaves the future invalid, so a second call returns success at once.
  if (!pending_.valid()) return {};
  return logged(pending_.get());
}

void JobStatusSaver::pre_fork() {
  (void)finish_save();
  if (ch_) ch_->pre_fork();
}

JobStatusSaver::~JobStatusSaver() { (void)finish_save(); }

}  // namespace quon::scheduler
