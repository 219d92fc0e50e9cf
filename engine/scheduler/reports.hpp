// The job report's JSON form, the coverage event and the session report.
//
//   row.report = job_report_json(report);        // compact JSON, keys in field order
//   log_coverage(report.coverage);               // "Coverage report:\n..." unless no files
//   auto sr = create_session_report(scheduler);  // snapshot at the end of the run
//   log_session_report(sr, project.timezone);    // coverage event, then the framed block
//
// The session report is a copy: later changes to the scheduler's report do
// not reach it. Its text opens with "\n***\n", lists the failed tests, has the
// heading "*** QUON SESSION END: {time} {zone}" and ends in "***"; it is
// logged in bright red when anything failed or the result is not OK, in
// green otherwise (target "quon_scheduler::job_report").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_ref.hpp"
#include "jobs/job_report.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::scheduler {

class Scheduler;

// Compact JSON. Texts are written as UTF-8 (invalid bytes replaced), so the
// serialization cannot fail. "baseline_graph" (the job whose saved graph
// serves as this job's) comes last and only when set.
std::string job_report_json(const jobs::JobReport& report);
// The "baseline_graph" of a job's report column: nullopt when the text is no
// JSON object (an empty report, a report of an older build) or the key is
// absent or no UUID.
std::optional<jobs::Uuid> report_baseline_graph(std::string_view report_json);

// The coverage text ("  Lines: ...\n  Probes: ...\n  Files not loaded: ...\n"),
// empty when the coverage counts no files.
std::string coverage_text(const jobs::CoverageReport& coverage);
// Logs "Coverage report:\n{}" at info unless the text is empty.
void log_coverage(const jobs::CoverageReport& coverage);

struct FailedTask {
  std::string name;
  std::string error;  // empty when the definition has none
  bool operator==(const FailedTask&) const = default;
};

struct SessionReport {
  uint64_t n_workers = 0;
  uint32_t master_node = 0;
  uint32_t n_nodes = 0;
  tracer::SpanResult result = tracer::SpanResult::NOT_SET;
  jobs::JobReport report;
  jobs::JobRef job;
  std::vector<std::string> load_errors;
  std::vector<FailedTask> failed_tasks;
  std::string url;
  bool operator==(const SessionReport&) const = default;
};

// The snapshot at the end of a run: the definitions whose first run failed
// (the run the job counts them by) sorted by name (stable),
// the layout, the row's result (NOT_SET when out of range), copies of the
// report, the load errors and the job URL.
SessionReport create_session_report(const Scheduler& scheduler);

// Whether the run was clean: nothing failed and the result is OK.
bool is_clean(const SessionReport& report);

// The report's text at `now`. `timezone` is looked up by its exact name in
// the time-zone database; an unknown or empty name prints UTC as "UTC".
std::string session_report_text(const SessionReport& report, std::string_view timezone, jobs::UtcTime now);

// Logs the coverage event, then the coloured session report at the current time.
void log_session_report(const SessionReport& report, std::string_view timezone);

}  // namespace quon::scheduler
