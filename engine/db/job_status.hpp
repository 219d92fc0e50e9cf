// JobStatus: a row of the result store's table `job_status`, one job's state.
//
// The job's first row is inserted when the master starts; every status save
// inserts a further complete row for the same `id` with a later `time`, and
// readers see the current row through the FINAL modifier. The lookups select
// every column (SELECT *), so the table holds exactly these 20 columns.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/row_codec.hpp"

namespace quon::db {

struct JobStatus {
  static constexpr std::string_view NAME = "JobStatus";
  static constexpr std::array<std::string_view, 20> COLUMNS = {
      "id",
      "external_id",
      "date",
      "serial",
      "start_time",
      "project_uri",
      "branch",
      "user_id",
      "git_hash",
      "quon_version",
      "profile",
      "version",
      "time",
      "master_baseline_id",
      "branch_baseline_id",
      "num_failures",
      "num_ok",
      "result",
      "error",
      "report",
  };

  Uuid id;                  // the job's id; also the key of its program graph in the KV store
  std::string external_id;  // the CI run that started the job ("gitlab:{path}:{pipeline}", "github:{run}"), or empty
  Date date{};              // the job's day in the configured time zone
  uint64_t serial = 0;      // the job's number within its date, assigned by the server
  UtcTime start_time{};     // when the job record was made
  std::string project_uri;
  std::string branch;
  std::string user_id;
  std::string git_hash;
  std::string quon_version;
  std::string profile;
  std::string version;
  UtcTime time{};           // when this row was written
  Uuid master_baseline_id;  // all zero when none
  Uuid branch_baseline_id;  // all zero when none
  uint64_t num_failures = 0;
  uint64_t num_ok = 0;
  uint8_t result = 0;  // a SpanResult number; 1 (OK) and 2 (FAILED) can serve as baselines
  std::string error;
  std::string report;  // the job report as JSON

  QUON_ROW_FIELDS(id, external_id, date, serial, start_time, project_uri, branch, user_id, git_hash, quon_version,
                  profile, version, time, master_baseline_id, branch_baseline_id, num_failures, num_ok, result, error,
                  report)

  // The short job reference: "j", the month and day of `date` as four digits,
  // ".", `serial` in decimal ("j0307.12"). The year is not part of it.
  std::string pretty() const;

  bool operator==(const JobStatus&) const = default;
};

// The select list of the 20 `job_status` columns, in order, separated by
// ", ". Each item is `prefix` followed by the column name, or, when an
// override names the column (the first such pair counts), by the override's
// expression, " AS " and the column name: with the prefix "t." and the
// override ("max(x)", "serial") the fourth item reads "t.max(x) AS serial".
// The texts go into the query as they are: pass only fixed SQL, never input.
std::string build_select_cols(std::string_view prefix,
                              const std::vector<std::pair<std::string_view, std::string_view>>& overrides = {});

}  // namespace quon::db
