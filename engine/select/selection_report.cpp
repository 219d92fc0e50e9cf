/*
 * Reports what test selection saved and carries coverage from earlier runs into the current
 * session. The report counts redundant tests from the registry's select results, compares the full
 * and the selected work and load plans, and renders each saving as a bar with a percentage. The
 * trace prints the stored reasons for tests that every baseline selected. The coverage copy works
 * through the selector's baselines in order, first their spans and then their unmodified modules,
 * and parks the used records in the selector. It empties the baseline list, so whatever still
 * needs that list has to run before it.
 */
#include "select/selection_report.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "scheduler/status_output.hpp"

namespace quon::select {

namespace {

constexpr uint64_t BAR_WIDTH = 30;

// Zero and negative durations give 0, so the cast to unsigned cannot wrap. Fractions are cut off:
// 999 us also gives 0.
uint64_t millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Stops at zero where a plain subtraction of unsigned counts would wrap: 3 - 5 gives 0.
template <class T>
T saturating_sub(T a, T b) {
  return a > b ? a - b : T{};
}

// Every baseline selected the test: what a change reached, whether it runs
// or not (left out by -k, not collected).
bool selected_by_all(const jobs::SelectResult& s) {
  // The check for zero matters: a test without baselines has both counts at 0 and would otherwise
  // pass as selected by all of them.
  return s.baseline_count > 0 && s.baseline_count == s.selected_count;
}

bool will_run(const jobs::SelectResult& s) { return selected_by_all(s) && s.collected; }

}  // namespace

// Picks the format by size and cuts off fractions instead of rounding: 90061 s gives "1d
// 1:01:01s", 3725 s gives "1:02:05s", 65 s gives "1:05s" and 1.5 s gives "1.500s". Milliseconds
// appear only below one minute.
std::string fmt_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Has to come before the cast to unsigned below, which would turn a negative count into a huge
  // number of days.
  if (d.count() < 0) d = {};
  const uint64_t s = static_cast<uint64_t>(duration_cast<seconds>(d).count());
  if (s >= 86400) return fmt::format("{}d {}:{:02}:{:02}s", s / 86400, s % 86400 / 3600, s % 3600 / 60, s % 60);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}:{:02}s", s / 60, s % 60);
  const auto ms = duration_cast<milliseconds>(d).count() % 1000;
  return fmt::format("{}.{:03}s", s, ms);
}

std::string fmt_age(int64_t age) {
  // Days start at two full days, so 100000 s still reads "27h ago", while 172800 s reads "2d ago".
  if (age >= 172800) return fmt::format("{}d ago", age / 86400);
  if (age >= 3600) return fmt::format("{}h ago", age / 3600);
  return fmt::format("{}m ago", age / 60);
}

std::string fmt_baseline(std::string_view label, const std::optional<live::BaselineStats>& summary,
                         std::chrono::system_clock::time_point now) {
  if (!summary || summary->job == nullptr) return fmt::format("    {:<8} none", label);
  const jobs::JobRef& job = *summary->job;
  const int64_t age = std::chrono::floor<std::chrono::seconds>(now - job.start_time).count();
  const uint64_t total = summary->tests_known;
  // Widened before adding, so the sum is made in 64 bits. The comparison below then keeps total -
  // known from wrapping when the counts exceed the known total.
  const uint64_t known = uint64_t{summary->tests_ok} + summary->tests_failed;
  const std::string other = total > known ? fmt::format("  {} other", total - known) : std::string();
  return fmt::format("    {:<8} {} {}  {}\n             {} ok  {} fail{} / {} total  {} changes", label, job.pretty_id,
                     job.branch, fmt_age(age), summary->tests_ok, summary->tests_failed, other, total,
                     summary->changed_units);
}

// Rounds to a whole percent but keeps 0 and 100 for the exact cases: 1 of 1000 rounds to 0 and is
// shown as 1, 999 of 1000 rounds to 100 and is shown as 99. A total of zero returns 0 before the
// division.
uint64_t saved_percent(double saved, double total) {
  if (total <= 0) return 0;
  auto pct = static_cast<uint64_t>(std::round(saved / total * 100.0));
  if (pct == 0 && saved > 0) pct = 1;
  if (pct >= 100 && saved < total) pct = 99;
  return pct;
}

std::string format_report(const TestSelector& selector, const live::SessionConfig& config,
                          const scheduler::WorkPlan& selected, const scheduler::WorkPlan& all,
                          std::chrono::system_clock::time_point now) {
  using scheduler::progress_bar::render_savings_bar;
  uint64_t from_all = 0;
  uint64_t from_one = 0;
  for (const auto& [name, def] : selector.registry.tests) {
    const auto& s = def->def().select;
    // Signed arithmetic, so a larger selected count gives a negative number that matches neither
    // branch. With two baselines, selected by none gives 2 and selected by one gives 1; a test
    // without baselines gives 0 and is not counted as saved.
    const int d = int{s.baseline_count} - int{s.selected_count};
    if (d >= 2) ++from_all;
    if (d == 1) ++from_one;
  }
  QUON_LOG_DEBUG(SELECTOR_LOG_TARGET, "{} redundant (unmodified from all runs), {} redundant (unmodified from one run)",
                 from_all, from_one);
  const uint64_t saved_tests = from_all + from_one;
  const uint64_t total_tests = selector.registry.tests.size();

  const live::LoadPlan& plan = selector.load_plan;
  const bool filtered = plan.filtered;
  // With filtering off, the load and time rows show the full plan, since that is what runs. The
  // savings below are still the difference between both plans, hence the label with the footnote.
  const scheduler::WorkPlan& chosen = filtered ? selected : all;
  const live::LoadEta& eta = filtered ? plan.planned_eta : plan.all_eta;
  const std::string_view label = filtered ? "Saved:" : "Saved(*):";
  const std::string_view note = filtered ? "" : "\n  (*) test selection disabled, showing potential savings";

  const uint64_t saved_files = saturating_sub(plan.all_eta.count, plan.planned_eta.count);
  const auto saved_load = saturating_sub(plan.all_eta.time, plan.planned_eta.time);
  const auto saved_cpu = saturating_sub(all.total_time, selected.total_time);
  // A selected plan that takes longer than the full one shows as nothing saved, not as a negative
  // saving.
  const auto saved_wall = saturating_sub(all.max_time, selected.max_time);
  const auto duration_bar = [&](std::chrono::nanoseconds saved, std::chrono::nanoseconds total) {
    // The total is raised to at least 1 ms, so an empty or very short plan does not hand the bar a
    // total of zero.
    return render_savings_bar(millis(saved), std::max<uint64_t>(millis(total), 1), BAR_WIDTH);
  };
  const uint64_t workers = config.parallel_config.total_nodes * config.parallel_config.workers_per_node;

  // Arguments are matched by position: five rows of six values (name, amount, label, bar, saved,
  // percent), then five for the ETA row. Counts use width 11 and four spaces, durations width 12
  // and three, so the label column lines up while the "s" of a duration stands one column past the
  // digits of a count.
  return fmt::format(
      "\n========================= select report =========================\n  previous runs:\n{}\n{}\n\n"
      "  {:>20}  {:>11}    {} {} {} ({}%)\n"
      "  {:>20}  {:>11}    {} {} {} ({}%)\n"
      "  {:>20}  {:>12}   {} {} {} ({}%)\n"
      "  {:>20}  {:>12}   {} {} {} ({}%)\n"
      "  {:>20}  {:>12}   {} {} {} ({}%)\n\n"
      "  {:>20}  {:>12}  (load {} + test {}){}\n"
      "================================================================",
      fmt_baseline("branch", selector.branch_baseline, now), fmt_baseline("master", selector.master_baseline, now),
      // tests
      "tests", total_tests - saved_tests, label, render_savings_bar(saved_tests, total_tests, BAR_WIDTH), saved_tests,
      saved_percent(static_cast<double>(saved_tests), static_cast<double>(total_tests)),
      // load files
      "load files", eta.count, label, render_savings_bar(saved_files, plan.all_eta.count, BAR_WIDTH), saved_files,
      saved_percent(static_cast<double>(saved_files), static_cast<double>(plan.all_eta.count)),
      // load time
      "load time", fmt_duration(eta.time), label, duration_bar(saved_load, plan.all_eta.time), fmt_duration(saved_load),
      saved_percent(secs(saved_load), secs(plan.all_eta.time)),
      // cpu time
      "cpu time", fmt_duration(chosen.total_time), label, duration_bar(saved_cpu, all.total_time),
      fmt_duration(saved_cpu), saved_percent(secs(saved_cpu), secs(all.total_time)),
      // wall time
      fmt::format("time with {} workers", workers), fmt_duration(chosen.max_time), label,
      duration_bar(saved_wall, all.max_time), fmt_duration(saved_wall),
      saved_percent(secs(saved_wall), secs(all.max_time)),
      // ETA
      "ETA", fmt_duration(eta.time + chosen.max_time), fmt_duration(eta.time), fmt_duration(chosen.max_time), note);
}

void log_report(const TestSelector& selector, const live::SessionConfig& config, const scheduler::WorkPlan& selected,
                const scheduler::WorkPlan& all) {
  QUON_LOG_INFO(SELECTOR_LOG_TARGET, "{}",
                format_report(selector, config, selected, all, std::chrono::system_clock::now()));
}

std::string selection_trace(const TestSelector& selector) {
  std::string out;
  for (const auto& [name, def] : selector.registry.tests) {
    const auto& s = def->def().select;
    // Same test as selected_by_all, negated. Collection is not asked for, so a test left out by -k
    // is still traced.
    if (s.baseline_count == 0 || s.baseline_count != s.selected_count) continue;
    out += fmt::format("\n{}\n", name);
    for (const std::string& reason : s.reasons) {
      std::string_view rest = reason;
      // Indents each line of a reason that spans several. The loop ends when nothing is left, so a
      // final newline adds no blank line and an empty reason prints nothing.
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Only a carriage return that belongs to a line ending is dropped: "a\r\nb\r" gives "a"
        // and "b\r".
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        out += fmt::format("  {}\n", line);
      }
    }
  }
  return out;
}

void print_selection_trace(const TestSelector& selector) {
  const std::string text = selection_trace(selector);
  // Written by length and not as a format string, so percent signs and zero bytes in names or
  // reasons come out unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

void copy_collector(core::DepsCollector& to, live::PGraphMap& map, const core::DepsCollector& from, CoverageCopy what) {
  if (what == CoverageCopy::Whole) {
    to.copy_from(map, from);
  } else {
    to.copy_probes_from(map, from);
  }
}

}  // namespace

// Copies the coverage held by a module's code units, as opposed to that of spans. A module
// qualifies if its diff shows no changes, the walk did not reach it, it has a live counterpart and
// this run does not plan to load its file. Needs record.diff to be set.
void copy_baseline_coverage(const TestSelector& selector, BaselineRecord& record, CoverageCopy what) {
  live::PGraphDiff& diff = *record.diff;
  for (auto& [baseline, unit_diff] : diff.module_diffs) {
    if (unit_diff.changes() != 0) continue;
    if (record.walk.reached_modules.contains(baseline)) continue;
    const auto* entry = diff.map.modules.get(baseline);
    if (entry == nullptr || entry->live == nullptr) continue;
    const std::string& raw = baseline->inner->rel_path.native();
    // A path that is not valid UTF-8 is not looked up in the load plan and so counts as not
    // planned.
    if (infra::is_valid_utf8(raw) && selector.load_plan.files.contains(raw)) continue;
    QUON_LOG_TRACE(SELECTOR_LOG_TARGET, "Module unmodified, copying coverage from prev job: {}", baseline->inner->name);
    core::FileModuleCore* live = entry->live->core;
    for (uint32_t i = 0; i < baseline->units.len(); ++i) {
      core::CodeUnit* from = baseline->unit(i);
      // Units are paired by index, which relies on the module being unmodified. At the first index
      // the live module lacks, the rest is given up; units copied before it keep their coverage.
      core::CodeUnit* to = live->unit(i);
      if (to == nullptr) {
        QUON_LOG_WARN(SELECTOR_LOG_TARGET, "Unmodified module {} has no unit {} to copy coverage into",
                      baseline->inner->name, i);
        break;
      }
      copy_collector(to->collector, diff.map, from->collector, what);
    }
  }
}

void copy_over_coverage(TestSelector& selector, live::Session& session, CoverageCopy what) {
  // Takes the records out of the selector, so a second call finds an empty list and copies
  // nothing.
  std::vector<BaselineRecord> records = std::exchange(selector.baselines, {});
  // A span one baseline filled is left to it by the next, and whether it is
  // filled depends on the record sets too: with several baselines, only the
  // whole copy knows which lines each span gets.
  if (records.size() > 1) what = CoverageCopy::Whole;
  // Order decides: the first baseline to fill a span wins, because the check for existing
  // dependencies below skips it for later ones.
  for (BaselineRecord& record : records) {
    live::PGraphDiff& diff = *record.diff;
    for (auto& entry : diff.baseline.spans) {
      core::CoverageSpan* span = entry.value.get();
      // A test that the change reached and that this run leaves out (-k):
      // its result is not one of these sources. It keeps its place in the
      // saved graph, so that the next run knows its module holds it, but with
      // no result, which makes that run run it.
      bool stale = false;
      if (span->typ == "test") {
        auto it = selector.registry.tests.find(span->name);
        if (it == selector.registry.tests.end()) continue;
        const jobs::SelectResult& select = it->second->def().select;
        if (will_run(select)) continue;  // its coverage will be this run's own
        // Reached only by tests that will not run. Counts of 2 and 2 without collection make it
        // stale; counts of 2 and 1 do not, and the old result is kept.
        stale = selected_by_all(select);
      } else if (!record.walk.reusable_spans.contains(span)) {
        continue;
      }
      core::CoverageSpan* current = session.get_span(span->typ, span->name, span->flags);
      // A span that already holds dependencies or assigns was filled by this run or by an earlier
      // baseline and must not be mixed with this one.
      if (current == nullptr || current->collector.has_dependencies() || !current->collector.assigns.empty()) continue;
      if (stale && current->result != tracer::SpanResult::NOT_SET) continue;  // it ran
      current->elapsed = span->elapsed;
      current->result = stale ? tracer::SpanResult::NOT_SET : span->result;
      copy_collector(current->collector, diff.map, span->collector, what);
    }
    copy_baseline_coverage(selector, record, what);
  }
  // The master forked its vassal since the baselines were loaded: freeing
  // them now would copy every page of theirs that the vassal shares (most
  // of a large project's baseline), so they are freed with the selector.
  std::move(records.begin(), records.end(), std::back_inserter(selector.spent_baselines));
}

}  // namespace quon::select
