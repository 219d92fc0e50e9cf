/*
 * Turns job results into JSON for storage and into text for the log. The JSON is written by hand,
 * piece by piece, so the order of the calls fixes the order of keys and the places of commas. For
 * the log, create_session_report copies what it needs out of the scheduler, session_report_text
 * renders that copy, and log_session_report adds the colour after logging the coverage. is_clean
 * decides both the wording and the colour, which keeps the two in agreement.
 */
#include "scheduler/reports.hpp"

#include <algorithm>
#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "jobs/rfc3339.hpp"
#include "scheduler/job_ref_from_row.hpp"
#include "scheduler/scheduler.hpp"

namespace quon::scheduler {

using jobs::CoverageReport;
using jobs::format_rfc3339;
using jobs::JobReport;
using jobs::ReportCounts;
using jobs::ResultTotal;
using jobs::UtcTime;

namespace {

constexpr std::string_view REPORTS_LOG_TARGET = "quon_scheduler::job_report";
constexpr std::string_view kBrightRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[32m";
// Has to follow any coloured text, or the terminal would keep the colour for later output.
constexpr std::string_view kReset = "\x1b[0m";

void json_string(std::string& out, std::string_view raw) {
  std::string text = infra::from_utf8_lossy(raw);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: the byte 0xC3 would be negative there, pass as
        // less than 0x20 and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

// Starts with a comma, so something must already stand in the object. The key is written unescaped
// and has to be plain text. A total of 2 and 50 gives ,"passed":{"num":2,"nanos":50}.
void json_total(std::string& out, std::string_view key, const ResultTotal& t) {
  fmt::format_to(std::back_inserter(out), ",\"{}\":{{\"num\":{},\"nanos\":{}}}", key, t.num, t.nanos);
}

// Writes n_expected first without a comma, which makes the leading commas of json_total valid. The
// caller puts the comma between two count objects.
void json_counts(std::string& out, std::string_view key, const ReportCounts& c) {
  fmt::format_to(std::back_inserter(out), "\"{}\":{{\"n_expected\":{}", key, c.n_expected);
  json_total(out, "passed", c.passed);
  json_total(out, "passed_flaky", c.passed_flaky);
  json_total(out, "xfail", c.xfail);
  json_total(out, "xpass", c.xpass);
  json_total(out, "failed", c.failed);
  json_total(out, "unfinished", c.unfinished);
  json_total(out, "skipped_in_code", c.skipped_in_code);
  json_total(out, "skipped_by_config", c.skipped_by_config);
  json_total(out, "skipped_redundant", c.skipped_redundant);
  json_total(out, "skipped_after_error", c.skipped_after_error);
  fmt::format_to(std::back_inserter(out), ",\"n_pending_retry\":{},\"n_total_retries\":{}}}", c.n_pending_retry,
                 c.n_total_retries);
}

// A whole of 0 gives 0.0 instead of a division by zero; 3 of 8 gives 37.5.
double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// KILLED is not among these, so a definition with that result is not listed as a failed task.
bool is_failure(tracer::SpanResult r) {
  using enum tracer::SpanResult;
  return r == FAILED || r == ERROR || r == INTERNAL_ERROR;
}

// Sums `f` over the three selection classes.
template <class F>
uint64_t sum(const JobReport& r, F f) {
  return f(r.new_) + f(r.selected) + f(r.redundant);
}

// Cuts at the first line feed and drops a carriage return before it, so "boom\r\nat x" gives
// "boom". Text without a line feed comes back unchanged. The result points into `text` and must
// not outlive it.
std::string_view first_line(std::string_view text) {
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  auto line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string format_end_time(UtcTime now, std::string_view timezone) {
  // Whole seconds are needed because %S would otherwise print the fraction too.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  if (!timezone.empty()) {
    try {
      // locate_zone throws for an unknown name, which leads to the UTC line at the end.
      const date::time_zone* zone = date::locate_zone(std::string(timezone));
      return fmt::format("{} {}", date::format("%Y-%m-%d %H:%M:%S", zone->to_local(secs)), timezone);
    } catch (const std::exception&) {
      // Not a zone name: fall back to UTC below.
    }
  }
  return fmt::format("{} UTC", date::format("%Y-%m-%d %H:%M:%S", secs));
}

}  // namespace

// The three count objects come first, and the commas between them are added here. The result has
// no spaces or line breaks of its own.
std::string job_report_json(const JobReport& r) {
  std::string out;
  out.reserve(128);
  out += '{';
  json_counts(out, "new", r.new_);
  out += ',';
  json_counts(out, "selected", r.selected);
  out += ',';
  json_counts(out, "redundant", r.redundant);
  const auto& c = r.coverage;
  fmt::format_to(std::back_inserter(out),
                 ",\"n_total\":{},\"total_files\":{},\"coverage\":{{\"not_loaded_files\":{},\"not_loaded_lines\":{},"
                 "\"total_files\":{},\"total_lines\":{},\"covered_lines\":{},\"total_probes\":{},"
                 "\"covered_probes\":{}}},\"total_workers\":{},\"active_workers\":{},\"run_start_time\":",
                 r.n_total, r.total_files, c.not_loaded_files, c.not_loaded_lines, c.total_files, c.total_lines,
                 c.covered_lines, c.total_probes, c.covered_probes, r.total_workers, r.active_workers);
  // The key is already written at this point, so both branches must add a value; a missing start
  // time becomes null.
  if (r.run_start_time)
    json_string(out, format_rfc3339(*r.run_start_time));
  else
    out += "null";
  out += ",\"error\":";
  json_string(out, r.error);
  // Unlike the start time, a missing graph leaves the key out altogether, and
  // report_baseline_graph reads that as nullopt.
  if (r.baseline_graph) {
    out += ",\"baseline_graph\":";
    json_string(out, r.baseline_graph->to_string());
  }
  out += '}';
  return out;
}

std::optional<jobs::Uuid> report_baseline_graph(std::string_view report_json) {
  // The last argument turns exceptions off, so malformed text gives a discarded value, which the
  // next line tests.
  const auto doc = nlohmann::json::parse(report_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("baseline_graph");
  // The string check has to come before get_ref, which throws when the value has another type.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return jobs::Uuid::parse(it->get_ref<const std::string&>());
}

// Only the file count decides whether there is any text. Files without lines or probes still
// print, as 0.0%. With 45 of 60 lines covered the first line ends in (75.0%).
std::string coverage_text(const CoverageReport& c) {
  if (c.total_files == 0) return {};
  return fmt::format(
      "  Lines:  {} of {} lines covered ({:.1f}%)\n  Probes: {} of {} probes covered ({:.1f}%)\n  Files not loaded: "
      "{}\n",
      c.covered_lines, c.total_lines, percent(c.covered_lines, c.total_lines), c.covered_probes, c.total_probes,
      percent(c.covered_probes, c.total_probes), c.not_loaded_files);
}

void log_coverage(const CoverageReport& coverage) {
  std::string text = coverage_text(coverage);
  if (!text.empty()) QUON_LOG_INFO(REPORTS_LOG_TARGET, "Coverage report:\n{}", text);
}

SessionReport create_session_report(const Scheduler& s) {
  SessionReport out;
  for (const auto& def : s.defs())
    if (is_failure(def->first_result)) out.failed_tasks.push_back({def->name, def->error.value_or("")});
  // Stable, so failed tasks with the same name stay in the order of the scheduler's definitions.
  std::ranges::stable_sort(out.failed_tasks, {}, &FailedTask::name);
  const auto& p = s.parallel();
  // The total covers the whole layout: 8 workers per node on 4 nodes give 32.
  out.n_workers = p.workers_per_node * p.total_nodes;
  // The index counts from 0 and the report from 1, so node 0 of 4 prints as master=1/4.
  out.master_node = static_cast<uint32_t>(p.node_index + 1);
  out.n_nodes = static_cast<uint32_t>(p.total_nodes);
  const uint8_t result = s.status().result;
  // The status holds a plain number. The range check comes before the cast, so 0 or 13 becomes
  // NOT_SET and not an enum value without a name.
  out.result = result >= 1 && result <= 12 ? static_cast<tracer::SpanResult>(result) : tracer::SpanResult::NOT_SET;
  out.report = s.report();
  out.job = to_job_ref(s.status());
  out.load_errors = s.load_errors();
  out.url = s.job_url();
  return out;
}

// Both tests are needed: a run can end in ERROR or KILLED with no failed task in the list.
bool is_clean(const SessionReport& r) { return r.failed_tasks.empty() && r.result == tracer::SpanResult::OK; }

// Takes the time as an argument and does not read the clock, so the same report and time give the
// same text as long as the zone data is unchanged.
std::string session_report_text(const SessionReport& sr, std::string_view timezone, UtcTime now) {
  const JobReport& r = sr.report;
  const bool clean = is_clean(sr);
  std::string out = "\n***\n";
  // The inserter appends to the end of `out`, so formatted writes and direct += can be mixed and
  // still land in order.
  auto app = std::back_inserter(out);
  if (!sr.failed_tasks.empty()) {
    // Only the first line of an error is shown, which keeps each failed task on one line.
    for (const auto& t : sr.failed_tasks) fmt::format_to(app, "  FAILED: {} | {}\n", t.name, first_line(t.error));
    out += '\n';
  }
  fmt::format_to(app, "*** QUON SESSION END: {}\n***\n", format_end_time(now, timezone));
  if (clean)
    fmt::format_to(app, "*** See {} | {}\n", sr.job.pretty_id, sr.url);
  else
    fmt::format_to(app, "*** See {} | {}?spanTypes=failures\n", sr.job.pretty_id, sr.url);
  fmt::format_to(app, "***\n*** Summary of all {} workers on {} nodes (master={}/{})\n", sr.n_workers, sr.n_nodes,
                 sr.master_node, sr.n_nodes);

  // Flaky passes, xfail and xpass all count as passed here, and the suffix below names them again
  // as a breakdown. With 5 plain passes, 1 flaky and 2 xfail the line reads 8 passed, followed by
  // ", 1 flaky, 2 xfail".
  const uint64_t passed =
      sum(r, [](const ReportCounts& c) { return c.passed.num + c.passed_flaky.num + c.xfail.num + c.xpass.num; });
  const uint64_t failed = r.failed_total();
  const uint64_t skipped = sum(r, [](const ReportCounts& c) {
    return c.skipped_in_code.num + c.skipped_by_config.num + c.skipped_redundant.num + c.skipped_after_error.num;
  });
  const uint64_t flaky = sum(r, [](const ReportCounts& c) { return c.passed_flaky.num; });
  const uint64_t xpass = sum(r, [](const ReportCounts& c) { return c.xpass.num; });
  const uint64_t xfail = sum(r, [](const ReportCounts& c) { return c.xfail.num; });
  const uint64_t missing = r.missing_count();

  std::string suffix;
  if (flaky > 0) suffix += fmt::format(", {} flaky", flaky);
  if (xpass > 0) suffix += fmt::format(", {} xpass", xpass);
  if (xfail > 0) suffix += fmt::format(", {} xfail", xfail);
  // The choice follows `clean` and not the failed count, so a run that ended in ERROR or KILLED
  // leads with the FAILED line even when that count is 0. The passed line is then left out if
  // nothing passed.
  if (!clean) {
    fmt::format_to(app, "*** {}/{} FAILED\n", failed, r.n_total);
    if (passed > 0) fmt::format_to(app, "*** {} PASSED{}\n", passed, suffix);
  } else {
    fmt::format_to(app, "*** {}/{} PASSED{}\n", passed, r.n_total, suffix);
  }
  if (skipped > 0) fmt::format_to(app, "*** {} SKIPPED\n", skipped);
  if (missing > 0) fmt::format_to(app, "*** {} NOT FINISHED\n", missing);
  if (!sr.load_errors.empty()) {
    out += "***\n";
    for (const auto& e : sr.load_errors) fmt::format_to(app, "*** {}\n", e);
  }
  // At most one closing reason is printed. The report's own error text comes first, then the count
  // of load errors, then the signal.
  if (!r.error.empty())
    fmt::format_to(app, "***\n*** {}\n", r.error);
  else if (sr.result == tracer::SpanResult::ERROR)
    fmt::format_to(app, "***\n*** {} LOAD ERRORS\n", sr.load_errors.size());
  else if (sr.result == tracer::SpanResult::KILLED)
    out += "***\n*** KILLED BY SIGNAL\n";
  // No newline follows the closing stars.
  out += "***";
  return out;
}

void log_session_report(const SessionReport& report, std::string_view timezone) {
  log_coverage(report.report.coverage);
  // The system clock's own precision differs between platforms, so the time is converted to the
  // nanoseconds that UtcTime uses.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::string text = session_report_text(report, timezone, now);
  // Colour, text and reset go out as a single log event, so other log lines cannot fall inside the
  // coloured block.
  QUON_LOG_INFO(REPORTS_LOG_TARGET, "{}{}{}", is_clean(report) ? kGreen : kBrightRed, text, kReset);
}

}  // namespace quon::scheduler
