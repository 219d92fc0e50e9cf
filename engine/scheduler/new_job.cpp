/*
 * Builds the status row of a new run before it is stored. new_job_in_cwd reads the clock once and
 * gathers the workspace's facts, then new_job_at turns both into a row, asking job_date for the
 * calendar day and ci_external_id for the CI run. Taking the instant as an argument lets
 * new_job_at be tested with fixed times.
 */
#include "scheduler/new_job.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include <date/tz.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/uuid.hpp"

namespace quon::scheduler {

using jobs::UtcTime;
using jobs::Uuid;

namespace {

constexpr std::string_view NEW_JOB_LOG_TARGET = "quon_scheduler::new_job";

// A variable that is set but empty still counts as set; only a missing or non-UTF-8 value gives
// nullopt.
std::optional<std::string> utf8_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !infra::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

db::Date job_date(UtcTime now, std::string_view timezone) {
  const auto utc_day = std::chrono::floor<std::chrono::days>(now);
  try {
    // Throws when no zone has this name, which leads to the UTC day computed above.
    const date::time_zone* zone = date::locate_zone(std::string(timezone));
    const auto local = zone->to_local(now);
    // Floors in local time, then relabels the day as a plain date: 02:30 UTC on December 3 is
    // 19:30 on December 2 in Denver, so the result is December 2.
    return db::Date(std::chrono::floor<std::chrono::days>(local).time_since_epoch());
  } catch (const std::exception& e) {
    QUON_LOG_ERROR(NEW_JOB_LOG_TARGET, "Could not parse timezone `{}`: {}", timezone, e.what());
    return utc_day;
  }
}

std::string ci_external_id() {
  // Checked first, so GitLab wins when both CI systems' variables are set.
  if (auto pipeline = utf8_var("CI_PIPELINE_ID")) {
    const std::string path = utf8_var("CI_PROJECT_PATH").value_or("");
    QUON_LOG_INFO(NEW_JOB_LOG_TARGET, "Detected GitLab CI pipeline_id={} project_path={}", *pipeline, path);
    return fmt::format("gitlab:{}:{}", path, *pipeline);
  }
  if (auto run = utf8_var("GITHUB_RUN_ID")) {
    QUON_LOG_INFO(NEW_JOB_LOG_TARGET, "Detected GitHub Actions pipeline_id={}", *run);
    return fmt::format("github:{}", *run);
  }
  return {};
}

db::JobStatus new_job_at(NewJobFacts facts, UtcTime now) {
  db::JobStatus row;
  row.date = job_date(now, facts.timezone);
  row.id = infra::new_uuid_v4();
  row.external_id = ci_external_id();
  row.serial = 0;
  row.start_time = now;
  row.project_uri = std::move(facts.project_uri);
  row.branch = std::move(facts.branch);
  row.user_id = std::move(facts.user_id);
  row.git_hash = std::move(facts.git_hash);
  row.quon_version = std::move(facts.quon_version);
  row.time = now;
  row.master_baseline_id = Uuid::nil();
  row.branch_baseline_id = Uuid::nil();
  row.result = 0;  // NOT_SET
  return row;
}

db::JobStatus new_job_in_cwd(const env::Workspace& ws, std::string quon_version) {
  const UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  NewJobFacts facts;
  // Without a root project the URI and time zone keep their defaults, and the row is still made.
  if (const auto& project = ws.root_project()) {
    facts.project_uri = project->config.project.uri;
    facts.timezone = project->config.project.timezone;
  }
  facts.branch = ws.git().branch;
  facts.user_id = ws.git().user_id;
  facts.git_hash = ws.git().git_hash;
  facts.quon_version = std::move(quon_version);
  return new_job_at(std::move(facts), now);
}

}  // namespace quon::scheduler
