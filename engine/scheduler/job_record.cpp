#include "scheduler/job_record.hpp"

#include <array>
#include <chrono>

#include "infra/log.hpp"
#include "scheduler/reports.hpp"

namespace quon::scheduler {

using jobs::JobReport;
using jobs::ReportCounts;
using jobs::UtcTime;

namespace {

constexpr std::string_view JOB_RECORD_LOG_TARGET = "quon_scheduler::scheduler";

int64_t epoch_nanos(db::UtcTime t) { return t.time_since_epoch().count(); }

}  // namespace

namespace save_job {

api::Result<void> insert_job(db::JobStatus& row, api::ChClientSync& ch) {
  auto rt = ch.runtime();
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
  row.num_ok = ok;
  row.report = job_report_json(report);
}

JobStatusSaver::JobStatusSaver(std::optional<api::ChClientSync> ch, env::EnvType typ, Clock clock)
    : ch_(std::move(ch)),
      typ_(typ),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

api::Result<void> JobStatusSaver::save(const db::JobStatus& row) {
  if (typ_ == env::EnvType::Offline) return {};
  const auto start = clock_();
  api::Result<void> r = ch_ ? ch_->insert<db::JobStatus>("job_status", std::span(&row, 1), api::InsertAck::Stored)
                            : std::unexpected(api::Error(api::GeneralError("no result-store client")));
  const double secs = std::chrono::duration<double>(clock_() - start).count();
  if (!r) QUON_LOG_ERROR(JOB_RECORD_LOG_TARGET, "Cannot save job status: {} t={:.3f}s", r.error().to_string(), secs);
  if (secs > 0.1) QUON_LOG_WARN(JOB_RECORD_LOG_TARGET, "save_status took {:.3f}s", secs);
  return r;
}

void JobStatusSaver::pre_fork() {
  if (ch_) ch_->pre_fork();
}

}  // namespace quon::scheduler
