// What the master's scheduler prints while a run goes on: the periodic status
// log (with the stuck-run detail when nothing finished since the previous
// one), one progress line per finished test led by a coloured bar, the log of
// a work plan, and the two bar renderers.
//
//   auto out = std::make_shared<StatusOutput>();
//   out->log_status(scheduler, force);                      // every status_interval
//   out->log_progress(scheduler, span, worker, first, task); // each finished task
//   log_work_plan(plan, tasks, log_all);
//
// `StatusOutput` keeps the progress counters: quiet results (OK, skipped,
// XFAIL) print at most one line per second while work remains and are folded
// into the next line's counts; loud results always print. Everything goes to
// the log (targets "quon_scheduler::scheduler" and
// "quon_scheduler::work_plan"); colours are written as ANSI sequences.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "db/span.hpp"
#include "scheduler/job_record.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/work_plan.hpp"

namespace quon::scheduler {

namespace progress_bar {
// A bar of `width` cells: passed in bright green, failed in bright red, the
// remaining share as dark background; eighth blocks for partial cells.
std::string render_progress_bar(uint64_t passed, uint64_t failed, uint64_t remaining, uint64_t width);
// A green bar of `width` cells for saved / total (at least one eighth when
// anything was saved, at most full).
std::string render_savings_bar(uint64_t saved, uint64_t total, uint64_t width);
}  // namespace progress_bar

// 1.5s, 250µs, 1.234567ms, 12ns: the duration's debug form.
std::string duration_debug(std::chrono::nanoseconds d);

// One DEBUG line per worker part (every part when `log_all`, else those with
// a range) and the INFO summary "Split n=... assigned to ...".
void log_work_plan(const WorkPlan& plan, std::span<const jobs::TaskRef> tasks, bool log_all);

class StatusOutput {
 public:
  using UtcClock = std::function<jobs::UtcTime()>;
  explicit StatusOutput(UtcClock utc = {});

  // The status log; the stuck-run detail when `force` or when the same
  // non-zero number of tasks was pending at the previous call.
  void log_status(const Scheduler& s, bool force);
  // Counts the result and writes its progress line unless rate-limited.
  void log_progress(const Scheduler& s, const db::Span& span, ChildNum worker, bool first, const jobs::Task& task);

  uint64_t progress_ok = 0, progress_skipped = 0, progress_xfail = 0;
  // Unset until the first progress call, which takes the scheduler's start.
  std::optional<Instant> last_progress_at;
  uint64_t last_status_pending = 0;

 private:
  UtcClock utc_;
};

// Scheduler hooks that print through a `StatusOutput` and, when given a
// saver, write the job's status row through it; the other hooks keep their
// defaults.
class StatusHooks : public SchedulerHooks {
 public:
  explicit StatusHooks(std::shared_ptr<StatusOutput> out, std::shared_ptr<JobStatusSaver> saver = {})
      : out_(std::move(out)), saver_(std::move(saver)) {}
  void log_status(const Scheduler& s, bool force) override { out_->log_status(s, force); }
  void log_progress(const Scheduler& s, const db::Span& span, ChildNum worker, bool first,
                    const jobs::Task& task) override {
    out_->log_progress(s, span, worker, first, task);
  }
  void save_status(const db::JobStatus& row, const jobs::JobReport&) override {
    // A failure is logged by the saver; the run goes on.
    if (saver_) (void)saver_->save(row);
  }
  void save_final_status(const db::JobStatus& row, const jobs::JobReport&) override {
    if (saver_) saver_->begin_save(row);
  }
  void wait_final_status() override {
    if (saver_) (void)saver_->finish_save();
  }
  void pre_fork() override {
    if (saver_) saver_->pre_fork();
  }

 private:
  std::shared_ptr<StatusOutput> out_;
  std::shared_ptr<JobStatusSaver> saver_;
};

}  // namespace quon::scheduler
