/*
 * Turns scheduler state into coloured log text. Small helpers build terminal colour codes,
 * block-character bars and short duration strings, and the logging functions combine these with
 * counts from the job report. Separate entry points cover the work split, a status dump of the
 * workers, and a progress line for finished spans. StatusOutput carries state between calls: the
 * last pending count, which reveals a stall, and the tallies and timestamp that let quiet results
 * be merged into one line.
 */
#include "scheduler/status_output.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/log.hpp"

namespace quon::scheduler {

using jobs::Duration;
using jobs::JobReport;
using jobs::QueueId;
using jobs::ReportCounts;
using jobs::Task;
using jobs::TaskRef;
using jobs::UtcTime;

namespace {

constexpr std::string_view STATUS_OUTPUT_LOG_TARGET = "quon_scheduler::scheduler";
constexpr std::string_view WORK_PLAN_LOG_TARGET = "quon_scheduler::work_plan";

constexpr std::string_view kFull = "\u2588";
constexpr std::string_view kShade = "\u2591";
// Indexed by how many eighths of a cell are filled from the left, so 0 is blank and 8 is the full
// block.
constexpr std::string_view kEighths[9] = {" ",      "\u258F", "\u258E", "\u258D", "\u258C",
                                          "\u258B", "\u258A", "\u2589", "\u2588"};

// SGR foreground codes; a background is the code plus 10.
enum Colour : int {
  // Marks a layer as unset: paint emits no code for it.
  None = 0,
  Green = 32,
  Yellow = 33,
  BrightBlack = 90,
  BrightRed = 91,
  BrightGreen = 92,
  BrightWhite = 97
};

// Foreground and background codes are joined with a semicolon, so BrightGreen on BrightBlack gives
// "92;100". Every painted piece ends with a reset, so pieces can be concatenated without colours
// leaking. Empty text returns empty, which keeps bare escape codes out of the log.
std::string paint(std::string_view text, Colour fg, Colour bg = None) {
  if (text.empty()) return {};
  std::string codes;
  if (fg != None) codes = fmt::format("{}", static_cast<int>(fg));
  if (bg != None) codes += fmt::format("{}{}", codes.empty() ? "" : ";", static_cast<int>(bg) + 10);
  if (codes.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

// n counts copies, not bytes: the block glyphs take several bytes each in UTF-8, hence the
// multiplied reserve.
std::string repeat(std::string_view s, uint64_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (uint64_t i = 0; i < n; ++i) out += s;
  return out;
}

double secs_of(Duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes above 12 become NOT_SET, so an unknown stored value never reaches the switch or the name
// lookup as an out-of-range enum.
tracer::SpanResult result_of(uint8_t b) {
  return b <= 12 ? static_cast<tracer::SpanResult>(b) : tracer::SpanResult::NOT_SET;
}

// Applies f to each of the three report groups and adds the results, so callers only choose which
// counters matter.
template <class F>
uint64_t sum_counts(const JobReport& r, F f) {
  return f(r.new_) + f(r.selected) + f(r.redundant);
}

// Flaky passes, expected failures and unexpected passes all count as passed here.
uint64_t passed_total(const JobReport& r) {
  return sum_counts(
      r, [](const ReportCounts& c) { return c.passed.num + c.passed_flaky.num + c.xfail.num + c.xpass.num; });
}

}  // namespace

namespace progress_bar {

// Draws passed, then failed, then remaining, working in fractional cells. With 5 passed, 1 failed,
// 2 remaining and width 20, passed ends at 12.5: twelve full cells and a half block. Failed ends
// at 15, adding two red cells, and five blanks fill the rest.
std::string render_progress_bar(uint64_t passed, uint64_t failed, uint64_t remaining, uint64_t width) {
  const double T = static_cast<double>(passed) + static_cast<double>(failed) + static_cast<double>(remaining);
  const double W = static_cast<double>(width);
  // Also avoids dividing by zero below when there is nothing to count.
  if (T == 0) return paint(repeat(kShade, width), BrightBlack);
  std::string out;
  const double g = static_cast<double>(passed) / T * W;
  const double F = std::floor(g);
  out += paint(repeat(kFull, static_cast<uint64_t>(F)), BrightGreen, BrightBlack);
  double p = F;
  if (g - F > 0) {
    auto k = static_cast<size_t>(std::min(std::round(8 * (g - F)), 8.0));
    // The unfilled part of this shared cell shows the background, so it turns red when failures
    // follow directly after the passes.
    out += paint(kEighths[k], BrightGreen, failed > 0 ? BrightRed : BrightBlack);
    p = F + 1;
  }
  const double r = g + static_cast<double>(failed) / T * W;
  // p may already be past r when the failed share fits inside the shared cell; the clamp then
  // gives zero red cells instead of a negative count.
  const double m = std::floor(std::max(r - p, 0.0));
  std::string b = repeat(kFull, static_cast<uint64_t>(m));
  bool partial = false;
  if (r - (p + m) > 0) {
    auto k = static_cast<size_t>(std::min(std::round(8 * (r - p - m)), 8.0));
    b += kEighths[k];
    partial = true;
  }
  out += paint(b, BrightRed, BrightBlack);
  p += m + (partial ? 1 : 0);
  // The comparison comes before the cast because a negative difference must not be converted to
  // unsigned.
  if (p < W) out += paint(repeat(" ", static_cast<uint64_t>(W - p)), None, BrightBlack);
  return out;
}

// Uses integer eighths of a cell. For saved 1, total 3 and width 10, e is 80 / 3 = 26, giving
// three full cells, one cell of two eighths and six blanks. Savings above the total are clamped to
// it.
std::string render_savings_bar(uint64_t saved, uint64_t total, uint64_t width) {
  if (total == 0 || width == 0 || saved == 0) return paint(repeat(" ", width), None, BrightBlack);
  // Widened to 128 bits because the product of two 64-bit values can overflow 64.
  unsigned __int128 prod = static_cast<unsigned __int128>(std::min(saved, total)) * width * 8;
  unsigned __int128 e = prod / total;
  const unsigned __int128 cap = static_cast<unsigned __int128>(width) * 8;
  if (e > cap) e = cap;
  // A saving too small for one eighth still shows a sliver, so it differs from no saving at all.
  if (e == 0) e = 1;
  const auto F = static_cast<uint64_t>(e / 8);
  const auto k = static_cast<size_t>(e % 8);
  std::string out = paint(repeat(kFull, F), Green, Green);
  if (k > 0) out += paint(kEighths[k], Green, BrightBlack);
  const uint64_t used = F + (k > 0 ? 1 : 0);
  if (width > used) out += paint(repeat(" ", width - used), None, BrightBlack);
  return out;
}

}  // namespace progress_bar

// Picks the largest unit that gives a whole part of at least one, and drops trailing zeros:
// 1'500'000 ns becomes "1.5ms".
std::string duration_debug(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  auto with_fraction = [](int64_t value, int64_t unit, int digits, std::string_view suffix) {
    const int64_t whole = value / unit, frac = value % unit;
    if (frac == 0) return fmt::format("{}{}", whole, suffix);
    // Zero padding keeps the place value: 1'050 ns has a remainder of 50, padded to "050" and
    // trimmed to "05", giving 1.05 and not 1.5.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, suffix);
  };
  if (ns < 0) return fmt::format("{}ns", ns);
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns, 1'000, 3, "\u00B5s");
  return fmt::format("{}ns", ns);
}

void log_work_plan(const WorkPlan& plan, std::span<const TaskRef> tasks, bool log_all) {
  for (const auto& w : plan.workers) {
    // An empty range means the worker got no tasks; it is logged only on request.
    if (!log_all && w.start >= w.end) continue;
    // An empty worker's start can lie at the end of tasks, so the first task is read only after
    // this check.
    const bool has = w.start < tasks.size();
    QUON_LOG_DEBUG(WORK_PLAN_LOG_TARGET, "Worker #{}: n={} t={:.3f}s t1={:.3f}s {}:{} start_time={:.3f}s first={}",
                   w.worker, w.size(), secs_of(w.end_time), has ? secs_of(tasks[w.start]->planned_time) : 0.0, w.start,
                   w.end, secs_of(w.start_time), has ? tasks[w.start]->def->name : std::string("-"));
  }
  QUON_LOG_INFO(WORK_PLAN_LOG_TARGET, "Split n={} assigned to {}/{} workers max={:.3f}s took {}", tasks.size(),
                plan.n_assigned, plan.workers.size(), secs_of(plan.max_time), duration_debug(plan.took));
}

// A caller can supply its own clock; an empty function falls back to the system clock, cast to
// nanoseconds because its native tick varies by platform.
StatusOutput::StatusOutput(UtcClock utc)
    : utc_(utc ? std::move(utc) : [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      }) {}

// The detailed warning appears when forced, or when the pending count is non-zero and equal to
// that of the previous call. The summary line follows either way.
void StatusOutput::log_status(const Scheduler& s, bool force) {
  const uint64_t n = s.pending_count();
  if (force || (last_status_pending != 0 && last_status_pending == n)) {
    std::string d;
    auto app = std::back_inserter(d);
    std::unordered_map<uint64_t, uint64_t> tally;
    for (uint64_t idx : s.pending()) tally.emplace(idx, 0);
    for (const auto& [num, link] : s.links()) {
      const uint64_t u = link->unfinished_total();
      if (u == 0) continue;
      fmt::format_to(app, "Worker #{}: {} unfinished\n", num, u);
      // Shared by the three queues, so the limit of five applies to the worker as a whole.
      int listed = 0;
      for (QueueId q : {QueueId::NodeExclusive, QueueId::MainOnly, QueueId::Regular}) {
        const auto& queue = link->queue(q);
        for (size_t i = queue.cur_pos; i < queue.tasks.size() && listed < 5; ++i, ++listed) {
          const Task& t = *queue.tasks[i];
          // A repeated index is marked DUP with its running count, and an index that is not
          // pending is marked UNEXPECTED.
          if (auto it = tally.find(t.index()); it != tally.end()) {
            if (++it->second > 1)
              fmt::format_to(app, "  [DUP: {}] {} ({})\n", it->second, t.def->name, t.task.attempt);
            else
              fmt::format_to(app, "  {} ({})\n", t.def->name, t.task.attempt);
          } else {
            fmt::format_to(app, "  [UNEXPECTED] {}#{}\n", t.def->name, t.task.attempt);
          }
        }
      }
      if (u > 5) fmt::format_to(app, "  ... and {} more\n", u - 5);
    }
    const auto z = static_cast<uint64_t>(std::ranges::count_if(tally, [](const auto& e) { return e.second == 0; }));
    if (z > 0) {
      fmt::format_to(app, "{} tasks not in any worker; first 5:\n", z);
      int shown = 0;
      for (const auto& [idx, count] : tally) {
        if (count != 0) continue;
        if (shown++ == 5) break;
        auto it = s.tasks().find(idx);
        if (it == s.tasks().end()) {
          fmt::format_to(app, "  #{}#?\n", idx);
          continue;
        }
        fmt::format_to(app, "  {}#{}\n", it->second->def->name, it->second->task.attempt);
      }
    }
    QUON_LOG_WARN(STATUS_OUTPUT_LOG_TARGET, "No tasks finished since last status: {} unfinished\n{}", n, d);
  }
  // Must stay after the comparison above, which needs the previous call's value.
  last_status_pending = n;

  const JobReport& r = s.report();
  const uint64_t skipped = sum_counts(r, [](const ReportCounts& c) {
    return c.skipped_in_code.num + c.skipped_by_config.num + c.skipped_redundant.num + c.skipped_after_error.num;
  });
  QUON_LOG_INFO(STATUS_OUTPUT_LOG_TARGET,
                "staged={} unfinished={}; report: total={} expected={} passed={} failed={} skipped={} unfinished={}",
                s.staged().size(), n, r.n_total, sum_counts(r, [](const ReportCounts& c) { return c.n_expected; }),
                passed_total(r), r.failed_total(), skipped, r.missing_count());

  // Skips the per-worker time estimates when their output would be dropped.
  if (!log::enabled(log::INFO)) return;
  const Instant now = s.clock_now();
  for (const auto& [num, link] : s.links()) {
    const auto& q = link->current_queue();
    Duration left{};
    // Covers all three queues, while the position figures in the line describe the current queue
    // only.
    for (QueueId id : {QueueId::NodeExclusive, QueueId::MainOnly, QueueId::Regular})
      left += link->time_left_for(id, now);
    const TaskRef* cur = q.current();
    QUON_LOG_INFO(STATUS_OUTPUT_LOG_TARGET,
                  "Worker #{} [{}] progress={}+{}/{} actual_delta={:+.1f}s last_finished={:.1f}s q={} batch #{} "
                  "time_left={:.1f}s stolen={},{}finished reconnects={}  {}",
                  num, link->state, q.cur_pos, q.unfinished(), q.tasks.size(), link->delta_sum,
                  secs_of(now - link->last_finished_at), link->cur_queue, link->batch_no, secs_of(left),
                  link->stolen.size(), link->stolen_finished, link->reconnects,
                  cur ? (*cur)->def->name : std::string());
  }
}

// Passes, skips and expected failures are quiet: they are tallied and printed at most about once a
// second. Other results print at once, carrying the tallies gathered so far.
void StatusOutput::log_progress(const Scheduler& s, const db::Span& span, ChildNum worker, bool first,
                                const Task& task) {
  using enum tracer::SpanResult;
  const tracer::SpanResult result = result_of(span.result);
  bool quiet = true;
  switch (result) {
    case OK: ++progress_ok; break;
    case SKIPPED_IN_CODE:
    case SKIPPED_BY_CONFIG:
    case SKIPPED_REDUNDANT:
    case SKIPPED_AFTER_ERROR: ++progress_skipped; break;
    case XFAIL: ++progress_xfail; break;
    default: quiet = false;
  }
  if (!last_progress_at) last_progress_at = s.start_instant();
  // With nothing pending or staged the limit is bypassed, so the closing tallies are not held
  // back. Only a quiet line passing the limit moves last_progress_at.
  if (quiet && (s.pending_count() > 0 || !s.staged().empty())) {
    const Instant now = s.clock_now();
    if (now - *last_progress_at < std::chrono::seconds(1)) return;
    last_progress_at = now;
  }

  std::string counts;
  auto add_count = [&counts](const std::string& text, Colour c) {
    counts += ' ';
    counts += paint(text, c);
  };
  if (progress_ok > 1) add_count(fmt::format("+{} OK", progress_ok), Green);
  if (progress_xfail > 1) add_count(fmt::format("+{} XFAIL", progress_xfail), Green);
  if (progress_skipped > 0) add_count(fmt::format("+{} skipped", progress_skipped), Yellow);
  // Cleared only once a line is going out; the early return above keeps the tallies for a later
  // call.
  progress_ok = progress_skipped = progress_xfail = 0;

  const bool bad = result == FAILED || result == ERROR || result == INTERNAL_ERROR;
  const std::string result_text = bad ? paint(tracer::span_result_name(result), BrightWhite, BrightRed)
                                      : paint(tracer::span_result_name(result), BrightGreen);
  // The first bit tested wins if both are set.
  const std::string_view label = (span.flags & 0x100000) ? "redundant" : (span.flags & 0x200000) ? "new" : "selected";

  const JobReport& r = s.report();
  const uint64_t passed = passed_total(r);
  const uint64_t pending = sum_counts(r, [](const ReportCounts& c) { return c.n_pending_retry; });
  // Failures awaiting a retry are shown separately, so 3 failed with 2 pending leaves 1. The
  // result is signed because it may drop below zero, in which case the bar receives 0.
  const int64_t failed = static_cast<int64_t>(r.failed_total()) - static_cast<int64_t>(pending);
  const uint64_t remaining = r.missing_count();
  const UtcTime now = utc_();
  // Positive when more time has passed since the run began than the task's end_offset: 12 s
  // against 10 s gives +2.000s. Without a start time, elapsed time counts as zero.
  const Duration lag = (now - r.run_start_time.value_or(now)) - task.end_offset;
  // Can exceed 100 when a span keeps several cores busy. The minimum of 1 prevents division by
  // zero.
  const double cpu =
      static_cast<double>(span.cpu + span.kcpu) * 100.0 / static_cast<double>(std::max<uint64_t>(span.elapsed, 1));

  QUON_LOG_INFO(
      STATUS_OUTPUT_LOG_TARGET, "{} [{}{}{}{}={}] {} {} {:.1f}s lag={:+.3f}s {} %cpu={:.0f}% worker #{} bl={}{}",
      progress_bar::render_progress_bar(passed, failed > 0 ? static_cast<uint64_t>(failed) : 0, remaining, 20),
      remaining, pending > 0 ? paint(fmt::format("+{}", pending), Yellow) : std::string(),
      passed > 0 ? paint(fmt::format("+{}", passed), BrightGreen) : std::string(),
      failed != 0 ? paint(fmt::format("+{}", failed), BrightRed) : std::string(),
      paint(fmt::format("{}", s.defs().size()), BrightWhite), result_text, counts,
      static_cast<double>(span.elapsed) / 1e9, secs_of(lag), span.name, cpu, worker, label, first ? "" : " (DUP)");
}

}  // namespace quon::scheduler
