// The master's run up to the end of its event loop: the plan, the excluded
// tests, the CPU lists, one event step at a time, the hello replies and the
// merging of coverage from workers, vassals and app processes.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/compress.hpp"
#include "core/fat_deps.hpp"
#include "infra/log.hpp"
#include "run/error.hpp"
#include "run/hello_messages.hpp"
#include "run/master_session.hpp"
#include "run/phase_log.hpp"
#include "run/vassal_messages.hpp"
#include "scheduler/client.hpp"
#include "select/selection_report.hpp"
#include "tracer/trace_context.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

namespace {
// The hub poll's time-out: short for runs of tiny tests.
jobs::Duration poll_timeout(const live::SessionConfig& cfg) {
  return cfg.tiny_tests ? std::chrono::seconds(1) : std::chrono::seconds(5);
}

// How long the master may go between two event steps before the telemetry
// watchdog reports it.
constexpr auto WATCHDOG_INTERVAL = std::chrono::seconds(600);
}  // namespace

size_t MasterSession::connected_vassals() const {
  size_t n = 0;
  for (const auto& [num, connected] : vassals_) n += connected;
  return n;
}

void MasterSession::run() {
  const auto started = std::chrono::steady_clock::now();
  std::optional<live::Error> error;
  auto loop_failed = [&error](live::Error e) {
    QUON_LOG_ERROR(MASTER_LOG_TARGET, "Error in main loop: {}", e.to_string());
    error = std::move(e);
  };
  if (auto r = tsched_->plan(); !r) loop_failed(std::move(r.error()));
  bool stopped = false;
  // Until every test has finished; after a stop, until the workers have
  // ended the tests they had started and sent their reports.
  auto more = [&] {
    if (stopped) return sched().workers_holding_work() > 0;
    return !sched().staged().empty() || sched().pending_count() > 0;
  };
  // The own vassal starts its workers only when told (at the latest here,
  // usually once its collection staged tests): a run with nothing to run
  // never forks one, and its first step waits for no worker.
  const bool work = more();
  bool no_workers = false;
  if (work && !workers_started_) {
    if (auto r = start_own_workers(); !r) {
      loop_failed(std::move(r.error()));
      no_workers = true;
    }
  }
  if (auto r = process_events_within(work ? poll_timeout(config()) : jobs::Duration::zero(), false); !r)
    loop_failed(std::move(r.error()));
  if (config().skip_redundant) {
    mark_redundant();
    // A span and log rows per excluded test: they go out while the run goes
    // on, not all at its end. A run with nothing to run ends at once: sent
    // now, they would be written while the vassal's last rows wait behind
    // them in the store, and the master waits for the vassal's exit. They go
    // with this process's own last rows, after the vassal has ended
    // (`get_exit_status`).
    if (work)
      if (tracer::Tracer* t = tracer::Tracer::current()) t->tele().flush(std::chrono::nanoseconds::zero());
  }
  if (send_cpu_lists_) {
    cpu_list_ = true;
    const auto& pc = config().parallel_config;
    for (uint64_t w = pc.node_index * pc.workers_per_node; w < (pc.node_index + 1) * pc.workers_per_node; ++w)
      (void)send_cpu_list(w);
  }
  while (!no_workers && more()) {
    // The collection's status row, once a worker runs what it handed out.
    if (status_after_collect_ && sched().workers_holding_work() > 0) {
      status_after_collect_ = false;
      sched().save_status();
    }
    if (!workers_started_) {
      if (auto r = start_own_workers(); !r) {
        loop_failed(std::move(r.error()));
        break;
      }
    }
    if (!stopped && master_hooks_ && master_hooks_->stop_requested()) {
      // The tests not started stay unfinished: the run is incomplete and
      // saves no baseline. Those already running end and are reported.
      QUON_LOG_INFO(MASTER_LOG_TARGET, "Run stopped on the package's request");
      sched().withdraw_work();
      stopped = true;
      continue;
    }
    if (workers_died_) {
      // Nothing would run the tests the vassal's workers had: its own words
      // end the run, not its disconnection.
      error = live::Error::other(*workers_died_);
      break;
    }
    if (connected_vassals() == 0) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "All vassals disconnected before all tests finished");
      error = live::Error::other("All vassals disconnected before all tests finished");
      break;
    }
    if (auto r = process_events(false); !r) {
      loop_failed(std::move(r.error()));
      break;
    }
  }
  // Not saved in the loop: every test ended before a worker was seen
  // holding work, or the loop broke off.
  if (std::exchange(status_after_collect_, false)) sched().save_status();
  end_started_ = std::chrono::steady_clock::now();
  log_phase("tests", end_started_ - started);
  end_of_run(std::move(error));
}

EngineResult<void> MasterSession::start_own_workers() {
  workers_started_ = true;
  const uint64_t n = vassal_number();
  if (auto it = vassals_.find(n); it == vassals_.end() || !it->second) return {};
  if (auto r = sched().send_encoded(hub::ClientKey::vassal(n), encode_sched2vassal(Sched2VassalMsg::start_workers()));
      !r)
    return std::unexpected(from_scheduler(r.error()).context(fmt::format("starting the workers of vassal #{}", n)));
  return {};
}

scheduler::Result<void> MasterSession::send_cpu_list(uint64_t worker) {
  scheduler::Sched2WorkerMsg msg;
  msg.value = scheduler::Sched2WorkerMsg::SetAffinity{config().parallel_config.calc_affinity(worker, 0)};
  return sched().send(hub::ClientKey::worker(worker), msg);
}

void MasterSession::mark_redundant() {
  auto g = session_ref().lock();
  const auto now = std::chrono::system_clock::now();
  for (const auto& [name, test] : tsched_->selector().registry.tests) {
    jobs::TaskDef& def = test->def();
    const jobs::SelectResult& sel = def.select;
    if (sel.baseline_count == 0 || sel.selected_count >= sel.baseline_count || !sel.collected) continue;
    def.last_result = tracer::SpanResult::SKIPPED_REDUNDANT;
    ++redundant_skipped_;
    // Counted as finished: the job report expects every redundant test.
    ++sched().report().block(def.report_block()).row(tracer::SpanResult::SKIPPED_REDUNDANT).num;
    db::Span span;
    span.type = "test";
    span.name = std::string(name);
    tracer::TraceContext::start_span(std::move(span));
    for (const auto& [job, hit] : *test->baseline_hits.borrow()) {
      if (hit.hits != 0 || job == nullptr) continue;
      const auto hours = std::chrono::duration_cast<std::chrono::hours>(now - job->start_time).count();
      QUON_LOG_DEBUG(MASTER_LOG_TARGET,
                     "Test excluded, unmodified from previous job {} on branch {}, commit {}, {} hours ago",
                     job->id.to_string(), job->branch, job->git_hash, hours);
    }
    tracer::TraceContext::finish_span(tracer::SpanResult::SKIPPED_REDUNDANT);
  }
}

std::vector<uint8_t> MasterSession::hello_reply(const hub::HelloMsg& hello, bool closing) {
  const live::SessionConfig& cfg = config();
  if (hello.key.is_vassal()) {
    const uint64_t n = hello.key.num();
    vassals_[n] = true;
    auto data = scheduler::ClientHelloData::decode(hello.data);
    const uint64_t cores = data ? data->logical_cores : 0;
    if (data && cfg.parallel_config.num_cores != data->logical_cores) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET,
                     "\n{}\n!! VASSAL #{} CPU MISMATCH - workers_per_node may be wrong\n!! master: {} logical cores, "
                     "vassal: {} physical / {} logical\n{}",
                     std::string(60, '!'), n, cfg.parallel_config.num_cores, data->physical_cores, data->logical_cores,
                     std::string(62, '!'));
    }
    const uint64_t per = cfg.parallel_config.workers_per_node;
    VassalInit init{n * per, n * per + per, tsched_->selector().load_plan, live::RunConfig::from(cfg), closing};
    QUON_LOG_INFO(MASTER_LOG_TARGET, "Vassal #{} connected, cores={}, sending worker range: {}..{}", n, cores,
                  init.worker_start, init.worker_end);
    return encode_vassal_init(init);
  }
  auto g = session_ref().lock();
  const env::Workspace* ws = g->inner().config.workspace ? &*g->inner().config.workspace : nullptr;
  if (ws != nullptr) syncers_[hello.key] = live::CoverageSyncer::create(*g, *ws);
  if (hello.key.is_worker()) return encode_worker_hello_reply(closing);
  AppHelloReply reply;
  reply.closing = closing;
  reply.run_config = live::RunConfig::from(cfg);
  reply.job_id = sched().status().id;
  for (const auto& [hash, module] : *g->inner().modules_by_hash.borrow()) reply.module_hashes.insert(hash);
  std::vector<uint8_t> out;
  infra::CodecWriter w(out);
  write_app_hello_reply(reply, w);
  return out;
}

EngineResult<bool> MasterSession::process_events(bool closing) {
  return process_events_within(closing ? jobs::Duration::zero() : poll_timeout(config()), closing);
}

EngineResult<bool> MasterSession::process_events_within(jobs::Duration timeout, bool closing) {
  if (tracer::Tracer* t = tracer::Tracer::current()) t->tele().kick(WATCHDOG_INTERVAL);
  auto events = QUON_TRY(
      live::to_live(sched().poll(timeout, [this, closing](const hub::HelloMsg& h) { return hello_reply(h, closing); }),
                    from_scheduler));
  for (auto& ev : events) {
    QUON_TRY(handle_event(ev));
  }
  tsched_->schedule_pending();
  return !events.empty();
}

EngineResult<void> MasterSession::handle_event(scheduler::SchedulerEvent& ev) {
  using E = scheduler::SchedulerEvent;
  const live::SessionConfig& cfg = config();
  if (auto* c = ev.get_if<E::Connected>()) {
    if (c->hello.key.is_worker() && cpu_list_) {
      QUON_TRY(live::to_live(send_cpu_list(c->hello.key.num()), from_scheduler));
    }
    return {};
  }
  if (auto* d = ev.get_if<E::Disconnected>()) {
    if (d->key.is_vassal()) {
      vassals_[d->key.num()] = false;
      QUON_LOG_INFO(MASTER_LOG_TARGET, "Vassal {}/{} disconnected, vassals_connected={}", d->key.num(),
                    cfg.parallel_config.total_nodes, connected_vassals());
    } else {
      auto g = session_ref().lock();
      auto it = syncers_.find(d->key);
      if (it != syncers_.end()) {
        // What an app process's collectors brought in dies with its session.
        if (d->key.is_app()) core::FatDepsCollector::drop_from_session(it->second->deser());
        syncers_.erase(it);
      }
      if (d->key.is_app()) QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Process {} disconnected", d->key.pretty());
      if (d->key.is_worker()) closing_workers_.erase(d->key.num());
    }
    return {};
  }
  if (auto* f = ev.get_if<E::TaskFinished>()) {
    const hub::ClientKey key = hub::ClientKey::worker(f->worker);
    auto msg = infra::decode<WorkerFinishedMsg>(f->msg.payload);
    if (!msg)
      return std::unexpected(live::Error::other(
          fmt::format("Error deserializing {} finished message: {}", key.pretty(), msg.error().to_string())));
    if (auto* t = std::get_if<finished::TestFinished>(&*msg)) {
      QUON_TRY(process_coverage_msg(key, t->coverage, &f->msg.span));
      const bool retrying = tsched_->handle_task_finished(f->msg);
      if (!t->payload.empty()) {
        auto bytes = QUON_TRY_CTX(
            live::to_live(core::decompress_bytes(cfg.compress_type, t->payload, core::MAX_GRAPH_STREAM_BYTES),
                          live::Error::from_infra),
            "decompressing finished payload");
        if (!master_hooks_) return std::unexpected(live::Error::other("handler for finished test"));
        QUON_TRY(master_hooks_->handle_finished(bytes, retrying));
      }
    } else if (auto* dr = std::get_if<finished::DiscoveryResult>(&*msg)) {
      QUON_TRY(tsched_->handle_discovery_finished(DiscoveryGroupResult{
          dr->result.group_name, dr->result.test_count, dr->result.allow_split, dr->result.classification}));
    } else if (std::holds_alternative<finished::BareCoverage>(*msg)) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "Unexpected BatchFinished in task finished message");
    }
    return {};
  }
  if (auto* m = ev.get_if<E::Message>()) return handle_message(m->key, m->payload);
  return {};
}

EngineResult<void> MasterSession::handle_message(const hub::ClientKey& key, std::span<const uint8_t> payload) {
  if (key.is_app()) {
    auto msg = infra::decode<App2MasterMsg>(payload);
    if (!msg)
      return std::unexpected(
          live::Error::other(fmt::format("Error deserializing {} message: {}", key.pretty(), msg.error().to_string())));
    auto g = session_ref().lock();
    settle_coverage_copy(*g);
    auto it = syncers_.find(key);
    if (it == syncers_.end()) return std::unexpected(live::Error::other(fmt::format("No syncer for {}", key.pretty())));
    const auto& cov = std::get<AppCoverage>(*msg);
    client_coverage_ = true;
    auto collector =
        core::decompress<core::FatDepsCollector>(it->second->deser(), cov.collector, core::CompressType::Zstd);
    if (!collector)
      return std::unexpected(live::Error::from_infra(collector.error()).context("deserializing subprocess coverage"));
    QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Received fat collector with {} modules, {} units", collector->modules.size(),
                   collector->collector ? collector->collector->units.size() : 0);
    return it->second->add_fat_collector(cov.span_key, std::move(*collector));
  }
  if (key.is_worker()) {
    auto msg = infra::decode<WorkerFinishedMsg>(payload);
    if (!msg)
      return std::unexpected(live::Error::other(
          fmt::format("Error deserializing worker message from {}: {}", key.pretty(), msg.error().to_string())));
    if (auto* b = std::get_if<finished::BareCoverage>(&*msg)) return process_coverage_msg(key, b->coverage, nullptr);
    if (auto* c = std::get_if<finished::Closed>(&*msg)) {
      closing_workers_.erase(key.num());
      return process_coverage_msg(key, c->coverage, nullptr);
    }
    if (auto* p = std::get_if<finished::TestProgress>(&*msg)) {
      auto bytes = QUON_TRY_CTX(
          live::to_live(core::decompress_bytes(config().compress_type, p->payload, core::MAX_GRAPH_STREAM_BYTES),
                        live::Error::from_infra),
          "decompressing test progress");
      if (!master_hooks_) return std::unexpected(live::Error::other("handler for test progress"));
      QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Test progress from {}: {} bytes", key.pretty(), bytes.size());
      return master_hooks_->handle_progress(bytes);
    }
    QUON_LOG_WARN(MASTER_LOG_TARGET, "Unexpected worker message type from {}", key.pretty());
    return {};
  }
  auto msg = decode_vassal2sched(payload);
  if (!msg)
    return std::unexpected(
        live::Error::other(fmt::format("Error deserializing vassal message: {}", msg.error().to_string())));
  if (!msg->workers_died.empty()) {
    QUON_LOG_ERROR(MASTER_LOG_TARGET, "{}: {}", key.pretty(), msg->workers_died);
    if (!workers_died_) workers_died_ = std::move(msg->workers_died);
    return {};
  }
  std::vector<uint8_t>& notes =
      std::visit([](auto& c) -> std::vector<uint8_t>& { return c.collect_notes; }, msg->collected);
  if (!notes.empty() && !collect_notes_) collect_notes_ = std::move(notes);
  if (auto* tests = std::get_if<CollectedTestsMsg>(&msg->collected)) {
    if (tests->errors.empty() && tests->collect_reports.empty()) {
      note_collect_outcome(CollectOutcome::Succeeded);
    } else {
      note_collect_outcome(CollectOutcome::SucceededWithErrors);
      record_collect_errors(std::move(tests->errors), std::move(tests->collect_reports));
    }
    auto g = session_ref().lock();
    const env::Workspace* ws = g->inner().config.workspace ? &*g->inner().config.workspace : nullptr;
    if (ws != nullptr) {
      auto syncer = live::CoverageSyncer::create(*g, *ws);
      if (auto r = syncer->sync_baseline(tests->coverage, core::CompressType::Zstd); !r)
        return std::unexpected(live::Error::from_infra(r.error()).context("deserializing vassal baseline"));
    }
    QUON_TRY(tsched_->update_tests(*tests, *g));
    // Tests to run: the own vassal forks its workers while this process
    // copies the baselines' coverage, plans them and marks the rest. A
    // vassal that cannot be told is gone: the run's loop finds it
    // disconnected.
    if (!workers_started_ && !sched().staged().empty()) {
      if (auto r = start_own_workers(); !r)
        QUON_LOG_ERROR(MASTER_LOG_TARGET, "Cannot start the own vassal's workers: {}", r.error().to_string());
    }
    // The baselines' coverage of what will not run goes into the live graph
    // here, unless this collection ends a run of one node at once: its end
    // knows whether the graph is saved, and one that is not needs only its
    // lines (copying every record set costs as much as the analysis on a
    // large project).
    const bool ends_now = collect_outcome_ == CollectOutcome::Succeeded && sched().staged().empty() &&
                          sched().pending_count() == 0 && (!parallel_ || parallel_->total_nodes < 2);
    coverage_copy_pending_ = ends_now;
    if (!ends_now) select::copy_over_coverage(tsched_->selector(), g->inner());
    // A clean collection that leaves nothing to run ends the run at once,
    // and its end saves the status: a save here would only be overwritten
    // (a no-change rerun's only write between the job's insert and its end).
    if (collect_outcome_ == CollectOutcome::Succeeded && sched().staged().empty() && sched().pending_count() == 0)
      return {};
    // A clean collection with tests to run saves its status row once a
    // worker holds work (`run`, or the run's end): the insert takes tens of
    // milliseconds, and the workers' hellos wait for this step to end.
    if (collect_outcome_ == CollectOutcome::Succeeded && !sched().staged().empty()) {
      status_after_collect_ = true;
      return {};
    }
  } else {
    auto& errs = std::get<CollectErrors>(msg->collected);
    note_collect_outcome(CollectOutcome::Failed);
    record_collect_errors(std::move(errs.errors), std::move(errs.collect_reports));
  }
  sched().save_status();
  return {};
}

void MasterSession::note_collect_outcome(CollectOutcome outcome) {
  // Over several vassals the worst outcome stays: a later vassal's success
  // must not make a run with collection errors save its baseline.
  collect_outcome_ = std::max(collect_outcome_, outcome);
}

void MasterSession::record_collect_errors(std::vector<std::string> errors, Bytes reports) {
  const std::string last = errors.empty() ? "Load failure without error message" : errors.back();
  QUON_LOG_ERROR(MASTER_LOG_TARGET, "Collection errors: {}, last={:?}", errors.size(), last);
  sched().status().result = tracer::to_u8(tracer::SpanResult::ERROR);
  sched().status().error = last;
  sched().load_errors() = std::move(errors);
  collect_report_ = std::move(reports);
}

void MasterSession::drop_syncer(const hub::ClientKey& key) {
  syncers_.erase(key);
  coverage_incomplete_ = true;
  if (key.is_worker()) sched().close_worker(key.num());
}

void MasterSession::settle_coverage_copy(live::LangSession& lang) {
  // A client's coverage merges into what the copy filled, in that order.
  if (!std::exchange(coverage_copy_pending_, false)) return;
  select::copy_over_coverage(tsched_->selector(), lang.inner());
}

EngineResult<void> MasterSession::process_coverage_msg(const hub::ClientKey& key, const CoverageMsg& msg,
                                                       const db::Span* span) {
  {
    auto g = session_ref().lock();
    settle_coverage_copy(*g);
  }
  const core::CompressType type = config().compress_type;
  client_coverage_ = true;
  if (auto* fc = std::get_if<coverage::FatCollector>(&msg)) {
    auto g = session_ref().lock();
    auto it = syncers_.find(key);
    if (it == syncers_.end()) return std::unexpected(live::Error::other(fmt::format("No syncer for {}", key.pretty())));
    auto collector =
        QUON_TRY_CTX(live::to_live(core::decompress<core::FatDepsCollector>(it->second->deser(), fc->collector, type),
                                   live::Error::from_infra),
                     "deserializing fat collector");
    if (span == nullptr) return std::unexpected(live::Error::other("Fat collector must be within a span"));
    return it->second->add_fat_collector(fmt::format("{}:{}", span->type, span->name), std::move(collector));
  }
  if (auto* bd = std::get_if<coverage::BaselineAndDelta>(&msg)) {
    const auto syncing = std::chrono::steady_clock::now();
    auto g = session_ref().lock();
    auto it = syncers_.find(key);
    if (it == syncers_.end()) {
      QUON_LOG_WARN(MASTER_LOG_TARGET, "baseline from {} with no active syncer, dropping", key.pretty());
      coverage_incomplete_ = true;
    } else if (auto r = it->second->sync_baseline(bd->baseline, core::CompressType::Zstd); !r) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET,
                     "baseline deserialization error from {}, msg_bytes={}, des_strings={}, caches=[{}]: {}. Dropping "
                     "syncer.",
                     key.pretty(), bd->baseline.size(), it->second->deser().string_count(),
                     it->second->deser().cache_summary(), r.error().to_string());
      drop_syncer(key);
    }
    sync_delta(key, bd->delta);
    QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Merged the program graph of {} ({} bytes) in {:.3f}s", key.pretty(),
                   bd->baseline.size(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - syncing).count());
    return {};
  }
  if (auto* d = std::get_if<coverage::Delta>(&msg)) sync_delta(key, d->delta);
  return {};
}

void MasterSession::sync_delta(const hub::ClientKey& key, std::span<const uint8_t> delta) {
  auto g = session_ref().lock();
  auto it = syncers_.find(key);
  if (it == syncers_.end()) {
    QUON_LOG_WARN(MASTER_LOG_TARGET, "delta from {} with no active syncer, dropping", key.pretty());
    coverage_incomplete_ = true;
    return;
  }
  if (auto r = it->second->sync_delta_buf(delta, config().compress_type); !r) {
    QUON_LOG_ERROR(
        MASTER_LOG_TARGET,
        "pgraph delta deserialization error from {}, msg_bytes={}, des_strings={}, caches=[{}]: {}. Dropping "
        "syncer.",
        key.pretty(), delta.size(), it->second->deser().string_count(), it->second->deser().cache_summary(),
        r.error().to_string());
    drop_syncer(key);
  }
}

}  // namespace quon::run
