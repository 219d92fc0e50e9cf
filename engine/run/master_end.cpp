// The end of the master's run: closing the vassals, the final drain, the
// baseline of a complete run and the reports; then the exit status, the
// announce's finished mark, the reaping of the local vassal and the close.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/pgraph.hpp"
#include "env/deployment.hpp"
#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "infra/process_id.hpp"
#include "infra/unique_fd.hpp"
#include "kv/connect.hpp"
#include "kv/frames.hpp"
#include "live/coverage_report.hpp"
#include "live/pgraph_report.hpp"
#include "live/registry_report.hpp"
#include "run/baseline_save.hpp"
#include "run/discovery_trace.hpp"
#include "run/master_session.hpp"
#include "run/messages.hpp"
#include "run/phase_log.hpp"
#include "run/vassal_messages.hpp"
#include "scheduler/reports.hpp"
#include "select/selection_report.hpp"
#include "tracer/trace_context.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

namespace {
constexpr auto VASSAL_EXIT_WAIT = std::chrono::seconds(5);
constexpr auto WORKER_CLOSE_WAIT = std::chrono::seconds(600);
constexpr auto WORKER_CLOSE_POLL = std::chrono::milliseconds(20);

uint64_t passed_like(const jobs::ReportCounts& c) {
  return c.passed.num + c.passed_flaky.num + c.xfail.num + c.xpass.num;
}

}  // namespace

std::string pretty_baseline(std::string_view branch, const std::optional<live::BaselineStats>& b,
                            std::chrono::system_clock::time_point now) {
  if (!b || b->job == nullptr) return fmt::format("No baseline in branch `{}`", branch);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - b->job->start_time).count();
  return fmt::format("Baseline from branch `{}`: {:.1f} days ago, ok={} failed={}", branch,
                     static_cast<double>(secs) / 86400.0, b->tests_ok, b->tests_failed);
}

void MasterSession::close_idle_workers() {
  if (!sched().withdrawn() && (sched().pending_count() > 0 || !sched().staged().empty())) return;
  const Bytes close =
      scheduler::Sched2WorkerMsg{scheduler::Sched2WorkerMsg::Ext{infra::encode(WorkerCommandMsg{command::Close{}})}}
          .encode();
  for (const auto& [n, l] : sched().links()) {
    if (l->state != scheduler::WorkerState::Idle) continue;
    if (auto r = sched().send_encoded(hub::ClientKey::worker(n), close); !r) {
      QUON_LOG_WARN(MASTER_LOG_TARGET, "Error sending close to worker #{}: {}", n, r.error().to_string());
      continue;
    }
    closing_workers_.insert(n);
  }
  if (closing_workers_.empty()) return;
  QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Closing {} idle workers", closing_workers_.size());
  // A worker's teardown is its tests' (a session fixture stopping a server):
  // it gets as long as a test would before the watchdog speaks up.
  const auto deadline = std::chrono::steady_clock::now() + WORKER_CLOSE_WAIT;
  while (!closing_workers_.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      QUON_LOG_WARN(MASTER_LOG_TARGET, "{} workers did not close in time", closing_workers_.size());
      break;
    }
    if (auto r = process_events_within(WORKER_CLOSE_POLL, true); !r) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "Error while closing workers: {}", r.error().to_string());
      break;
    }
  }
  closing_workers_.clear();
}

void MasterSession::end_of_run(std::optional<live::Error> error) {
  if (!error) close_idle_workers();
  QUON_LOG_INFO(MASTER_LOG_TARGET, "Closing {} vassals", vassals_.size());
  const scheduler::SessionReport report = scheduler::create_session_report(sched());
  for (const auto& [n, connected] : vassals_) {
    if (!connected) continue;
    if (auto r = sched().send_encoded(hub::ClientKey::vassal(n), encode_sched2vassal(Sched2VassalMsg{report})); !r)
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "Error sending close to vassal #{}: {}", n, r.error().to_string());
  }
  for (;;) {
    auto r = process_events(true);
    if (!r || !*r) break;
  }
  jobs::JobReport& jr = sched().report();
  const bool ok = !error && jr.result() == tracer::SpanResult::OK;
  tracer::TraceContext::set_span_result(ok ? tracer::SpanResult::OK : tracer::SpanResult::FAILED);
  if (error) {
    // The job fails with the loop: the tests it did not finish must not pass
    // for skipped, and the session's end names why they did not run.
    const uint64_t missing = jr.missing_count();
    if (jr.error.empty())
      jr.error = missing == 0 ? error->to_string() : fmt::format("{} tasks did not finish: {}", missing, *error);
    if (sched().status().result == tracer::to_u8(tracer::SpanResult::NOT_SET))
      sched().status().result = tracer::to_u8(tracer::SpanResult::FAILED);
  }
  if (tsched_->discovery()) {
    auto g = session_ref().lock();
    DiscoveryTrace trace{tsched_->discovery()->results};
    if (auto r = trace.save(config().role_config, sched().status().id); !r)
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "Error saving discovery trace: {}", r.error().to_string());
  }
  if (jr.missing_count() == 0) complete_run(error.has_value());
  {
    auto g = session_ref().lock();
    tsched_->log_report(g->inner().graph.modules.size());
  }

  const auto& sel = tsched_->selector();
  if (!sel.master_baseline && !sel.branch_baseline) {
    QUON_LOG_INFO(MASTER_LOG_TARGET, "=== QUON: No baseline, no test run report ===");
  } else {
    const auto& git = config().workspace ? config().workspace->git() : infra::GitWorktree{};
    const auto now = std::chrono::system_clock::now();
    const uint64_t sel_n = jr.new_.n_expected + jr.selected.n_expected;
    QUON_LOG_INFO(MASTER_LOG_TARGET,
                  "\n=== QUON: Test Run Report ===\n    {},\n    {},\n{:10} tests selected\n{:10} INCOMPLETE: didn't "
                  "run to completion\n{:10} HIT: selected and failed\n{:10} WORK SAVED: excluded and passed\n{:10} "
                  "NEW PASSED\n{:10} NEW FAILED\n{:10} UNNEEDED: selected but passed\n{:10} DETECTED FLAKY: not "
                  "selected, failed, then passed\n{:10} *MISS*: excluded but failed",
                  pretty_baseline(git.master_branch, sel.master_baseline, now),
                  pretty_baseline(git.branch, sel.branch_baseline, now),
                  fmt::format("{}/{}", sel_n, sel_n + jr.redundant.n_expected),
                  jr.new_.unfinished.num + jr.selected.unfinished.num + jr.redundant.unfinished.num,
                  jr.selected.failed.num, passed_like(jr.redundant), passed_like(jr.new_), jr.new_.failed.num,
                  passed_like(jr.selected), jr.redundant.passed_flaky.num, jr.redundant.failed.num);
  }
  sched().finish();
}

void MasterSession::complete_run(bool loop_failed) {
  auto g = session_ref().lock();
  live::Session& s = g->inner();
  if (config().workspace && config().workspace->root_project()) {
    g->collect_unloaded(config().workspace->root_project()->root);
    QUON_LOG_INFO(MASTER_LOG_TARGET, "Coverage: {} files not loaded", s.graph.not_loaded.borrow()->size());
  }
  // A graph that would be a job's again is not saved: its line totals are all
  // that the baselines' coverage is copied for.
  const auto deciding = std::chrono::steady_clock::now();
  const std::optional<jobs::Uuid> same = unchanged_graph();
  const auto decided = std::chrono::steady_clock::now() - deciding;
  if (std::exchange(coverage_copy_pending_, false)) {
    select::copy_over_coverage(tsched_->selector(), s,
                               same ? select::CoverageCopy::Lines : select::CoverageCopy::Whole);
  }
  sched().report().coverage = live::PGraphCoverage(s.graph, s).totals;
  if (config().disable_sensors) {
    QUON_LOG_INFO(MASTER_LOG_TARGET, "Sensors disabled, skipping baseline save");
  } else if (collect_outcome_ != CollectOutcome::Succeeded) {
    QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Collect did not finish well, baseline not saved");
  } else if (!sched().staged().empty() || sched().pending_count() > 0) {
    sched().log_status(true);
  } else if (loop_failed) {
    // A failed step drops the events polled after it, coverage among them.
    QUON_LOG_WARN(MASTER_LOG_TARGET, "Run ended with an error, baseline not saved");
  } else if (coverage_incomplete_) {
    // A client's coverage never reached the master: a baseline from this
    // graph would lack what its tests used, and a later run could skip a
    // test that a change reaches.
    QUON_LOG_WARN(MASTER_LOG_TARGET,
                  "Coverage incomplete (a client's coverage could not be merged), baseline not saved");
  } else if (const auto logging = std::chrono::steady_clock::now(); same) {
    // The graph would be that job's again: a later run loads it through this
    // job's report, and the save (encoding, compression, a synced write in
    // the KV store) is spared. Its phase is logged all the same, so that
    // every run that reaches the save says what it cost.
    sched().report().baseline_graph = *same;
    QUON_LOG_INFO(MASTER_LOG_TARGET,
                  "Nothing ran on the sources of job {}: its saved graph serves as this job's baseline", *same);
    log_phase("save", decided + (std::chrono::steady_clock::now() - logging));
  } else {
    const auto saving = std::chrono::steady_clock::now();
    run::keep_counted_results(s.graph, sched().defs());
    if (auto r = run::save_baseline(s.graph, config().role_config, sched().status().id); !r) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "Error saving session: {}", r.error().to_string());
    } else {
      baseline_saved_ = true;
    }
    log_phase("save", std::chrono::steady_clock::now() - saving);
  }
  live::PGraphReport(s.graph).log();
  live::log_registry_report(s);
}

std::optional<jobs::Uuid> MasterSession::unchanged_graph() {
  const jobs::JobReport& jr = sched().report();
  if (client_coverage_ || jr.new_.n_expected != 0 || jr.selected.n_expected != 0) return std::nullopt;
  for (const auto& def : sched().defs()) {
    if (def->run_count != 0) return std::nullopt;
  }
  return tsched_->selector().unchanged_graph();
}

infra::Result<void> MasterSession::announce_finished() {
  // The builder announced a run over several nodes in the KV store whatever
  // the result store; the finished mark goes where the announce went, so that
  // a late node ends quietly instead of failing to reach a master that is gone.
  if (!parallel_ || parallel_->total_nodes < 2) return {};
  auto kv = kv::connect(config().role_config);
  if (!kv) return std::unexpected(kv.error().to_infra().context("cannot connect to KV during master startup"));
  jobs::ParallelSession announce;
  {
    auto g = session_ref().lock();
    announce = *parallel_;
  }
  announce.finished = true;
  const std::vector<uint8_t> meta = announce.encode();
  const std::string& key = config().parallel_config.session_id;
  if (auto r = (*kv)->put(kv::NS_SESSION_DATA, {reinterpret_cast<const uint8_t*>(key.data()), key.size()}, {}, meta);
      !r)
    return std::unexpected(r.error().to_infra().context("cannot announce session master"));
  return {};
}

int32_t MasterSession::get_exit_status() {
  {
    auto g = session_ref().lock();
  }
  if (auto r = announce_finished(); !r)
    QUON_LOG_ERROR(MASTER_LOG_TARGET, "Error announcing session finished: {}", r.error().to_string());
  scheduler::log_session_report(scheduler::create_session_report(sched()),
                                config().workspace && config().workspace->root_project()
                                    ? config().workspace->root_project()->config.project.timezone
                                    : std::string(env::DEFAULT_TIMEZONE));
  if (!config().threaded && local_vassal_) {
    const pid_t pid = *std::exchange(local_vassal_, std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + VASSAL_EXIT_WAIT;
    // The vassal's exit wakes the wait at once; without pidfds, a poll every 50 ms.
    infra::UniqueFd exited(open_pidfd(pid));
    bool reaped = false;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r < 0) {
        QUON_LOG_WARN(MASTER_LOG_TARGET, "waitpid for local vassal failed pid={} e={}", pid,
                      infra::os_error_text(errno));
        break;
      }
      if (r == pid) {
        QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Local vassal exited pid={} status={}", pid, status);
        reaped = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        QUON_LOG_WARN(MASTER_LOG_TARGET, "Local vassal did not exit in time, sending SIGTERM pid={}", pid);
        (void)::kill(pid, SIGTERM);
        break;
      }
      if (exited.get() < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{exited.get(), POLLIN, 0};
        (void)::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      }
    }
    if (!reaped) {
      // Reaped after the signal, so that no zombie outlives the session.
      const auto until = std::chrono::steady_clock::now() + VASSAL_EXIT_WAIT;
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        (void)::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
      }
    }
  }
  // This process's own telemetry goes out once the local vassal has ended:
  // the store takes one insert at a time, and the vassal's last rows, which
  // its exit (and so this wait) is for, would otherwise queue behind it.
  if (tracer::Tracer* t = tracer::Tracer::current()) (void)t->tele().begin_flush();
  // The job's last status row, on its way since the end of the run: a later
  // run finds its baseline by it, so the process does not end before it is in,
  // nor does the summary come before it (a run stopped right after it must
  // not stay "running"). The telemetry goes on while the program prints and
  // exits: `close` has the sender end without waiting, and the process waits
  // for it at its exit.
  sched().wait_final_status();
  if (end_started_ != std::chrono::steady_clock::time_point{})
    log_phase("end", std::chrono::steady_clock::now() - end_started_);
  log_phase("total", infra::process_age());
  // The run could not run its tests: pytest's status for an internal error.
  if (workers_died_) return 3;
  return sched().status().result == tracer::to_u8(tracer::SpanResult::OK) ? 0 : 1;
}

void MasterSession::close() {
  sched().wait_final_status();
  {
    auto g = session_ref().lock();
    const uint8_t r = sched().status().result;
    tracer::TraceContext::close(r >= 1 && r <= 12 ? static_cast<tracer::SpanResult>(r) : tracer::SpanResult::NOT_SET);
  }
  if (tracer::Tracer* t = tracer::Tracer::current()) t->stop_threads_by_exit();
}

}  // namespace quon::run
