// What a selector tells after its baselines are loaded, and the coverage it
// hands over to the run.
//
// - The select report: one block of text (logged at info level on the master,
//   printed by the dry run) with the baselines used and how many tests,
//   modules and seconds the selection saves against running everything.
// - The selection trace: every test selected in all baselines that know it,
//   in name order, with the chains that selected it (dry run only).
// - Coverage copying: the coverage the baselines recorded for tests and
//   modules that will not run in this job is copied into the live graph, so the
//   job's graph stays complete although those tests are skipped. It uses up
//   the selector's baseline records (they move to its `spent_baselines`); a
//   second call does nothing. A graph that will not be saved needs only its
//   line coverage (`CoverageCopy::Lines`: the probe maps, which hold every
//   covered line, without the record sets, which take most of the time).
//
//   log_report(selector, config, sim.selected, sim.all);
//   copy_over_coverage(selector, session);
//
// The report and the trace only read the selector and report no errors: a
// missing baseline prints "none", empty totals give 0 %.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/live_session.hpp"
#include "scheduler/work_plan.hpp"
#include "select/test_selector.hpp"

namespace quon::select {

// 59.500s, 1:01s, 1:01:01s, 1d 1:01:01s: above a minute the fraction of a
// second is dropped; below, it is truncated to milliseconds.
std::string fmt_duration(std::chrono::nanoseconds d);
// "{}d ago" from two days on, "{}h ago" from an hour on, else "{}m ago"
// (also for a start in the future: "-5m ago").
std::string fmt_age(int64_t age_secs);
// The two report lines of one baseline, or "    {label} none".
std::string fmt_baseline(std::string_view label, const std::optional<live::BaselineStats>& summary,
                         std::chrono::system_clock::time_point now);
// The saved share in whole percent: half away from zero, but never 0 when
// something was saved nor 100 when something was not; 0 for a zero total.
uint64_t saved_percent(double saved, double total);

// The report text as `log_report` logs it, ages taken against `now`.
std::string format_report(const TestSelector& selector, const live::SessionConfig& config,
                          const scheduler::WorkPlan& selected, const scheduler::WorkPlan& all,
                          std::chrono::system_clock::time_point now);
// Logs the redundancy counts at debug level and the report at info level.
void log_report(const TestSelector& selector, const live::SessionConfig& config, const scheduler::WorkPlan& selected,
                const scheduler::WorkPlan& all);

// The trace text; `print_selection_trace` writes it to standard output.
std::string selection_trace(const TestSelector& selector);
void print_selection_trace(const TestSelector& selector);

// What of each collector is copied: all of it, or the probe maps alone. A
// graph given only its lines has the line coverage of the whole copy, probe
// for probe, and must not be saved.
enum class CoverageCopy : uint8_t { Whole, Lines };

// Copies the baselines' coverage of spans and modules that will not run into
// `session`'s graph, and moves the baseline records to the selector's
// `spent_baselines`.
void copy_over_coverage(TestSelector& selector, live::Session& session, CoverageCopy what = CoverageCopy::Whole);
// The module half: unchanged modules not marked by the walk and not collected.
void copy_baseline_coverage(const TestSelector& selector, BaselineRecord& record,
                            CoverageCopy what = CoverageCopy::Whole);

}  // namespace quon::select
