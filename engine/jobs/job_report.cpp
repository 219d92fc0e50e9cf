/*
 * Maps results and selection labels to the counters they belong to, and derives the job's outcome
 * from them. The row and block functions return references, so a caller counts in place; the
 * totals are summed afresh from the three blocks on each call.
 */
#include "jobs/job_report.hpp"

namespace quon::jobs {

using tracer::SpanResult;

ResultTotal& ReportCounts::row(SpanResult r) {
  switch (r) {
    case SpanResult::OK: return passed;
    case SpanResult::OK_FLAKY: return passed_flaky;
    case SpanResult::XFAIL: return xfail;
    case SpanResult::XPASS: return xpass;
    case SpanResult::FAILED:
    case SpanResult::ERROR:
    case SpanResult::INTERNAL_ERROR: return failed;
    case SpanResult::SKIPPED_IN_CODE: return skipped_in_code;
    case SpanResult::SKIPPED_BY_CONFIG: return skipped_by_config;
    case SpanResult::SKIPPED_REDUNDANT: return skipped_redundant;
    case SpanResult::SKIPPED_AFTER_ERROR: return skipped_after_error;
    case SpanResult::NOT_SET:
    case SpanResult::KILLED: break;
  }
  return unfinished;
}

uint64_t ReportCounts::missing() const {
  // Unfinished definitions are left out and so stay missing: with 10 expected, 7 passed, 1 failed
  // and 1 unfinished, 2 are missing. That alone makes the job's result FAILED.
  const uint64_t done = passed.num + passed_flaky.num + xfail.num + xpass.num + failed.num + skipped_in_code.num +
                        skipped_by_config.num + skipped_redundant.num + skipped_after_error.num;
  return n_expected > done ? n_expected - done : 0;
}

ReportCounts& JobReport::block(SelectLabel label) {
  switch (label) {
    case SelectLabel::New: return new_;
    case SelectLabel::Redundant: return redundant;
    case SelectLabel::Selected: break;
  }
  return selected;
}

uint64_t JobReport::failed_total() const { return new_.failed.num + selected.failed.num + redundant.failed.num; }

uint64_t JobReport::missing_count() const { return new_.missing() + selected.missing() + redundant.missing(); }

SpanResult JobReport::result() const {
  if (failed_total() > 0 || missing_count() > 0) return SpanResult::FAILED;
  return SpanResult::OK;
}

}  // namespace quon::jobs
