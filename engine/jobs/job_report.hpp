// JobReport: the job's counters that the scheduler keeps while tasks are
// staged and finish: per selection block (new, selected, redundant) the
// definitions expected, one row (count, nanoseconds) per result class, and the
// pending and total retries; with the run's totals, start time and error.
//
// The report's JSON form and the session report are in reports.hpp; this
// header holds what the scheduler's counting and its end-of-run result need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jobs/job_ref.hpp"
#include "jobs/worker_task.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::jobs {

// One result row: how many definitions, and their run time in nanoseconds.
struct ResultTotal {
  uint64_t num = 0;
  uint64_t nanos = 0;
  bool operator==(const ResultTotal&) const = default;
};

struct ReportCounts {
  uint64_t n_expected = 0;          // distinct definitions staged in this block
  ResultTotal passed;               // OK
  ResultTotal passed_flaky;         // OK_FLAKY
  ResultTotal xfail;                // XFAIL
  ResultTotal xpass;                // XPASS
  ResultTotal failed;               // FAILED, ERROR, INTERNAL_ERROR
  ResultTotal unfinished;           // NOT_SET, KILLED
  ResultTotal skipped_in_code;      // SKIPPED_IN_CODE
  ResultTotal skipped_by_config;    // SKIPPED_BY_CONFIG
  ResultTotal skipped_redundant;    // SKIPPED_REDUNDANT
  ResultTotal skipped_after_error;  // SKIPPED_AFTER_ERROR
  uint64_t n_pending_retry = 0;     // retries staged whose first result has not arrived
  uint64_t n_total_retries = 0;     // retries staged in the run

  // The row a result counts in.
  ResultTotal& row(tracer::SpanResult r);
  // n_expected minus every row but `unfinished`, 0 when negative.
  uint64_t missing() const;
  bool operator==(const ReportCounts&) const = default;
};

struct CoverageReport {
  uint64_t not_loaded_files = 0, not_loaded_lines = 0, total_files = 0, total_lines = 0, covered_lines = 0,
           total_probes = 0, covered_probes = 0;
  bool operator==(const CoverageReport&) const = default;
};

struct JobReport {
  ReportCounts new_;  // the block "new"
  ReportCounts selected;
  ReportCounts redundant;
  uint64_t n_total = 0;
  uint64_t total_files = 0;
  CoverageReport coverage;
  uint64_t total_workers = 0;
  uint64_t active_workers = 0;
  std::optional<UtcTime> run_start_time;
  std::string error;
  // Set on a job that ran nothing and whose sources are those of its one
  // baseline: it saves no program graph of its own, and that job's graph
  // serves as its baseline (always the job that saved it, never a job that
  // itself points on).
  std::optional<Uuid> baseline_graph;

  ReportCounts& block(SelectLabel label);
  // The three blocks' `failed` counts summed.
  uint64_t failed_total() const;
  // The three blocks' missing counts summed.
  uint64_t missing_count() const;
  // FAILED when anything failed or is missing, else OK.
  tracer::SpanResult result() const;
  bool operator==(const JobReport&) const = default;
};

}  // namespace quon::jobs
