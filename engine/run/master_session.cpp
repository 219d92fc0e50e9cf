// The master session's construction, load, the start of its own vassal and
// the wait for that vassal's collection. The event loop is master_loop.cpp,
// the end of the run master_end.cpp.
#include "run/master_session.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/ch_client.hpp"
#include "infra/log.hpp"
#include "infra/os_threads.hpp"
#include "infra/process_id.hpp"
#include "infra/stable_alloc.hpp"
#include "jobs/host_cores.hpp"
#include "live/data_files.hpp"
#include "run/error.hpp"
#include "run/phase_log.hpp"
#include "run/py_vassal_node.hpp"
#include "scheduler/job_record.hpp"
#include "select/test_selector.hpp"
#include "tracer/trace_context.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

namespace {
// How long the parent waits, right after the fork, for its vassal's hello:
// the child connects at once, so this ends early unless it failed to start.
constexpr auto OWN_VASSAL_GREET_WAIT = std::chrono::milliseconds(250);

db::Span load_span(std::string name) {
  db::Span s;
  s.type = "program.load";
  s.name = std::move(name);
  return s;
}

// How long the check before the fork waits for threads that were stopped
// just before it (the tracer's) to leave the process.
constexpr auto JOINED_THREADS_LEAVE_WAIT = std::chrono::milliseconds(500);

}  // namespace

PySessionOwner::PySessionOwner(std::unique_ptr<py::PySession> session) : session_(std::move(session)) {
  mutex_.session = session_.get();
}

PySessionOwner::~PySessionOwner() = default;

EngineResult<std::unique_ptr<MasterSession>> MasterSession::create(MasterContext ctx, db::JobStatus job,
                                                                   std::unique_ptr<hub::Hub> hub) {
  live::SessionConfig& cfg = ctx.py.session.config;
  std::optional<api::ChClientSync> ch;
  std::optional<api::ChClientSync> ch_for_insert;
  // The admin row, when its read started with the session's context (else
  // it is read here, through `ch`).
  live::AdminConfigFetch& admin_config = ctx.py.session.admin_config;
  if (!cfg.has_result_store()) {
    admin_config = live::AdminConfigFetch();
  } else {
    for (auto* client : {&ch, &ch_for_insert}) {
      if (client == &ch && admin_config.pending()) continue;
      auto made = QUON_TRY_CTX(live::to_live(api::ChClientSync::create(cfg.role_config), live::Error::from_store),
                               "connect to DB during master startup");
      client->emplace(std::move(made));
    }
  }
  // The branch's baseline is looked up, and its graph fetched, while the
  // admin configuration is read, the session is made and the preload and the
  // analysis run; the selection takes the answer. What the search depends on
  // (the workspace, the forced references, the role) is settled already: the
  // admin configuration changes none of it. It goes to the store ahead of the
  // job's row, which is awaited only after the selection.
  auto branch_search = select::TestSelector::begin_branch_search(cfg);
  // The job's row goes in on a thread of its own while the admin
  // configuration is read, the session is made, the preload runs and the test
  // scope is analysed; `load` waits for it before the baselines (the serial
  // the store allocates names the job in the banner and in later saves). The
  // row is made before the configuration, which changes nothing of it.
  // Destroyed unwaited (a failure below), the future still waits.
  std::future<api::Result<uint64_t>> insert;
  if (ch_for_insert) {
    auto task = [client = std::move(*ch_for_insert), row = job]() mutable -> api::Result<uint64_t> {
      QUON_TRY(scheduler::save_job::insert_job(row, client));
      // The job's last row goes into this table at the end of the run, where
      // every request to the store holds up the exit: its columns are asked
      // for now, while the sources are analysed. A failure costs nothing
      // (logged; that insert asks again).
      (void)client.client.describe_for_insert(*client.runtime(), "job_status");
      return row.serial;
    };
    try {
      insert = std::async(std::launch::async, std::move(task));
    } catch (const std::system_error&) {
      insert = std::async(std::launch::deferred, std::move(task));
    }
  }
  live::apply_master_overrides(cfg, ctx.py.session.cli_overrides, admin_config, ch ? &*ch : nullptr);
  ch.reset();

  std::unique_ptr<MasterSession> m(new MasterSession());
  m->job_insert_ = std::move(insert);
  m->parallel_ = ctx.py.session.parallel;
  live::SessionConfig run_config = cfg.clone();
  auto session = QUON_TRY(py::PySession::create(std::move(ctx.py)));
  m->owner_ = std::make_shared<PySessionOwner>(std::move(session));

  auto hooks = QUON_TRY(MasterSchedulerHooks::create(run_config.role_config, m->crash_));
  auto ts = QUON_TRY(TestScheduler::create(run_config, std::move(hub), std::move(job), hooks));
  m->tsched_ = std::move(ts);
  m->tsched_->selector().adopt_branch_search(std::move(branch_search));
  m->factory_ = std::move(ctx.factory);
  m->hooks_ = std::move(ctx.hooks);
  m->forker_ = std::move(ctx.forker);
  m->make_vassal_node_ = std::move(ctx.make_vassal_node);
  m->vassal_options_ = std::move(ctx.vassal_options);
  m->vassal_connect_timeout_ = ctx.vassal_connect_timeout;
  m->tolerate_threads_after_fork_ = ctx.tolerate_threads_after_fork;
  m->send_cpu_lists_ = ctx.send_cpu_lists;
  if (!m->job_insert_.valid()) m->log_start_banner();
  return m;
}

EngineResult<void> MasterSession::await_job_insert() {
  if (!job_insert_.valid()) return {};
  auto serial = QUON_TRY(live::to_live(job_insert_.get(), live::Error::from_store));
  sched().status().serial = serial;
  log_start_banner();
  return {};
}

void MasterSession::log_start_banner() {
  const live::SessionConfig& cfg = config();
  const db::JobStatus& job = sched().status();
  const std::string branch = cfg.workspace ? cfg.workspace->git().branch : std::string();
  const std::string master_branch = cfg.workspace ? cfg.workspace->git().master_branch : std::string();
  const std::string project_dir =
      cfg.workspace && cfg.workspace->root_project() ? cfg.workspace->root_project()->root.string() : std::string();
  const std::string venv = owner_->ref().lock()->config().venv.dir.string();
  QUON_LOG_INFO(MASTER_LOG_TARGET,
                "Starting QUON pytest master, Job: {} | {}/jobs/{} | {:%Y-%m-%d %H:%M:%S}Z | commit_hash={} | "
                "quon_version={}\n            project_dir={}, branch={} master_branch={}\n            venv={} "
                "threaded={} capture_term={} skip_redundant={}",
                job.pretty(),
                cfg.role_config.env.public_url.empty() ? cfg.role_config.env.web_addr : cfg.role_config.env.public_url,
                job.id.to_string(), std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                job.git_hash, cfg.package_version, project_dir, branch, master_branch, venv, cfg.threaded,
                cfg.tracer_config.capture_output, cfg.skip_redundant);
  if (cfg.workspace && cfg.workspace->root_project()) {
    const auto& p = cfg.workspace->root_project()->config.project;
    if (!p.detect_new_overrides)
      QUON_LOG_INFO(MASTER_LOG_TARGET, "Methods override detection is disabled by project config");
    if (!p.hires_registry_tracking)
      QUON_LOG_WARN(MASTER_LOG_TARGET, "High-resolution registry tracking is disabled by project config");
    if (!p.collect_caches) QUON_LOG_WARN(MASTER_LOG_TARGET, "Cache collection is disabled by project config");
    if (!p.capture_terminal) QUON_LOG_WARN(MASTER_LOG_TARGET, "Terminal capture is disabled by project config");
    if (!p.distributed_coverage) QUON_LOG_WARN(MASTER_LOG_TARGET, "Distributed coverage is disabled by project config");
    if (!p.collect_dynamic_imports)
      QUON_LOG_WARN(MASTER_LOG_TARGET, "Dynamic import collection is disabled by project config");
  }
}

MasterSession::~MasterSession() = default;

EngineResult<void> MasterSession::load(bool) {
  log_phase("start_up", infra::process_age());
  std::optional<live::Error> failed;
  const auto preload_started = std::chrono::steady_clock::now();
  tracer::TraceContext::start_span(load_span("preload"));
  {
    auto g = session_ref().lock();
    g->detect_external_packages();
    // Before the selection, which compares it with the baselines', and before
    // the vassal's fork: its workers name the processes their tests fork by
    // it.
    const live::SessionConfig& cfg = config();
    if (cfg.workspace && cfg.workspace->root_project()) {
      const env::Workspace& workspace = *cfg.workspace;
      const env::ProjectPtr& project = workspace.root_project();
      g->inner().tree_key = live::project_tree_key(
          project->root,
          [&](const std::filesystem::path& dir) {
            return workspace.resolve_path(std::string_view(dir.native())).root != project->source_root;
          },
          std::chrono::system_clock::now());
      QUON_LOG_DEBUG(MASTER_LOG_TARGET, "Key of the project's files: {}",
                     g->inner().tree_key.empty() ? "none" : g->inner().tree_key);
    }
  }
  if (auto r = hooks_->preload(); !r) failed = std::move(r.error());
  tracer::TraceContext::finish_span(failed ? tracer::SpanResult::ERROR : tracer::SpanResult::OK);
  const auto preload_took = std::chrono::steady_clock::now() - preload_started;
  // The job's row must be in the store before anything saves its status.
  // The selection reads nothing of it: the test scope is analysed and the
  // baselines are found, loaded and walked while the store writes it, and
  // the wait comes after them.
  bool job_inserted = true;
  auto take_job_insert = [&]() -> EngineResult<void> {
    auto r = await_job_insert();
    if (!r) job_inserted = false;
    return r;
  };
  if (failed) {
    if (auto r = take_job_insert(); !r) QUON_LOG_ERROR(MASTER_LOG_TARGET, "{}", r.error().to_string());
  }

  if (!failed) {
    tracer::TraceContext::start_span(load_span("select_tests"));
    auto g = session_ref().lock();
    const live::SessionConfig& cfg = config();
    auto& selector = tsched_->selector();
    if (cfg.ignore_baseline || !cfg.has_result_store()) {
      if (auto r = take_job_insert(); !r) {
        failed = std::move(r.error());
      } else if (cfg.ignore_baseline) {
        QUON_LOG_INFO(MASTER_LOG_TARGET, "Baselines ignored by configuration, no tests will be auto-skipped");
      } else {
        QUON_LOG_INFO(MASTER_LOG_TARGET, "Offline mode, no tests will be auto-skipped");
      }
    } else if (auto r = selector.load_baselines(*g), inserted = take_job_insert(); !inserted || !r) {
      // A row the store refused is the load's error, before any baseline's.
      failed = std::move(!inserted ? inserted.error() : r.error());
    } else {
      auto& status = sched().status();
      status.master_baseline_id =
          selector.master_baseline && selector.master_baseline->job ? selector.master_baseline->job->id : jobs::Uuid{};
      status.branch_baseline_id =
          selector.branch_baseline && selector.branch_baseline->job ? selector.branch_baseline->job->id : jobs::Uuid{};
      const live::LoadPlan& plan = selector.load_plan;
      sched().report().total_files = plan.filtered ? plan.planned_eta.count : plan.all_eta.count;
      if (!selector.registry.tests.empty()) tsched_->simulate_selection();
    }
    if (!failed && cfg.skip_redundant) {
      // The redundant tests count in the job's total; the test scheduler
      // keeps their planned time for its report.
      if (auto plan = tsched_->calc_redundant_plan()) sched().report().n_total += plan->count;
    }
    tracer::TraceContext::finish_span(failed ? tracer::SpanResult::ERROR : tracer::SpanResult::OK);
    if (!failed) {
      const select::TestSelector::Timings& t = selector.timings;
      log_phase("analysis", preload_took + t.analysis);
      log_phase("baseline_load", t.baseline_load);
      // The selection's share of this phase: what the selector did not spend
      // in the analysis or on the baselines.
      log_phase("selection",
                std::chrono::steady_clock::now() - preload_started - preload_took - t.analysis - t.baseline_load);
    }
  }

  // No thread of the selector's outlives the load: the vassal's fork follows.
  tsched_->selector().end_branch_search();
  if (!failed) {
    tracer::TraceContext::finish_span(tracer::SpanResult::OK);
    return {};
  }
  {
    auto g = session_ref().lock();
    (void)announce_finished();
    sched().status().result = tracer::to_u8(tracer::SpanResult::ERROR);
    // The job ends here: the result store must not keep it as running (a
    // row the store refused at the start is not there to update).
    if (job_inserted) sched().save_status();
  }
  tracer::TraceContext::close(tracer::SpanResult::ERROR);
  if (tracer::Tracer* t = tracer::Tracer::current()) t->stop_threads();
  return std::unexpected(std::move(*failed));
}

EngineResult<void> MasterSession::finish_collect(CollectedTestsResult collected) {
  if (threaded_collect_) {
    {
      std::lock_guard lock(threaded_collect_->mu);
      threaded_collect_->collected = std::move(collected);
    }
    threaded_collect_->cv.notify_all();
    return {};
  }
  QUON_LOG_ERROR(MASTER_LOG_TARGET, "Unexpected finish_collect call on MasterSession");
  std::abort();
}

live::LoadPlan MasterSession::get_load_plan() {
  if (threaded_collect_) {
    auto g = session_ref().lock();
    return tsched_->selector().load_plan;
  }
  QUON_LOG_ERROR(MASTER_LOG_TARGET, "Unexpected get_collect_filter call on MasterSession");
  std::abort();
}

std::unique_ptr<Vassal> make_node_vassal(std::shared_ptr<PySessionOwner> owner,
                                         const std::function<std::shared_ptr<VassalNode>(py::PySessionRef)>& make_node,
                                         std::shared_ptr<hub::ClientConnFactory> factory,
                                         std::unique_ptr<hub::ClientConn> conn, std::shared_ptr<IForker> forker,
                                         std::shared_ptr<SessionHooks> hooks, VassalInit init, bool own_node,
                                         tracer::CrashHandler crash, VassalOptions options) {
  const py::PySessionRef ref = owner->ref();
  std::shared_ptr<VassalNode> node = make_node ? make_node(ref) : std::make_shared<PyVassalNode>(ref);
  // The node's handle does not own the session: its last copy releases both.
  std::shared_ptr<VassalNode> kept(node.get(), [node, owner = std::move(owner)](VassalNode*) {});
  return std::make_unique<Vassal>(std::move(kept), std::move(factory), std::move(conn), std::move(forker),
                                  std::move(hooks), std::move(init), own_node, std::move(crash), std::move(options));
}

std::unique_ptr<Vassal> MasterSession::make_vassal(std::unique_ptr<hub::ClientConn> conn, VassalInit init) const {
  return make_node_vassal(owner_, make_vassal_node_, factory_, std::move(conn), forker_, hooks_, std::move(init),
                          /*own_node=*/true, crash_, vassal_options_);
}

EngineResult<std::unique_ptr<TestSession>> MasterSession::finish_load_owned(std::unique_ptr<TestSession> self) {
  // Normally awaited by `load`; no thread of it may be alive at the fork.
  QUON_TRY(await_job_insert());
  const hub::ClientKey key = hub::ClientKey::vassal(vassal_number());
  collect_started_ = std::chrono::steady_clock::now();
  if (config().threaded) {
    auto mh = QUON_TRY(hooks_->start_master());
    master_hooks_ = std::move(mh);
    // The thread owns copies of what it needs: it is not joined and may
    // outlive this session.
    threaded_collect_ = std::make_shared<ThreadedCollect>();
    VassalOptions options = vassal_options_;
    options.in_master_thread = true;
    auto body = [owner = owner_, make_node = make_vassal_node_, factory = factory_, forker = forker_, hooks = hooks_,
                 crash = crash_, options, key, handoff = threaded_collect_] {
      auto connected = Vassal::connect(*factory, key, options.hello_timeout);
      if (!connected) {
        QUON_LOG_ERROR(MASTER_LOG_TARGET, "Threaded vassal cannot connect to same-node master: {}",
                       connected.error().to_string());
        return;
      }
      auto v = make_node_vassal(owner, make_node, factory, std::move(connected->first), forker, hooks,
                                std::move(connected->second), /*own_node=*/true, crash, options);
      if (auto r = v->load(false); !r) {
        QUON_LOG_ERROR(MASTER_LOG_TARGET, "Threaded vassal load finished with error: {}", r.error().to_string());
        return;
      }
      CollectedTestsResult collected;
      {
        // Bounded like the hello: a master whose collection never comes
        // (its process is on its way out) must not keep this thread.
        std::unique_lock lock(handoff->mu);
        if (!handoff->cv.wait_for(lock, options.hello_timeout, [&] { return handoff->collected.has_value(); })) {
          QUON_LOG_ERROR(MASTER_LOG_TARGET, "Threaded vassal got no collection within {:g} seconds",
                         std::chrono::duration<double>(options.hello_timeout).count());
          return;
        }
        collected = std::move(*handoff->collected);
      }
      // A failure drops the vassal: the master's wait sees it disconnect.
      if (auto r = v->finish_collect(std::move(collected)); !r) {
        QUON_LOG_ERROR(MASTER_LOG_TARGET, "Threaded vassal cannot send its collection: {}", r.error().to_string());
        return;
      }
      v->run();
    };
    if (auto r = forker_->run_in_thread("vassal", std::move(body)); !r) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "Cannot start vassal thread: {}", r.error().to_string());
      std::abort();
    }
    return self;
  }

  // The telemetry held goes out once the thread starts again after the
  // fork: the fork does not wait for an insert.
  if (tracer::Tracer* t = tracer::Tracer::current()) t->stop_threads(tracer::HeldRows::Keep);
  if (auto r = check_single_threaded(); !r) {
    if (tracer::Tracer* t = tracer::Tracer::current()) {
      t->start_threads();
      t->start_pty_logger();
    }
    return std::unexpected(std::move(r.error()));
  }
  sched().pre_fork();
  db::Span span = load_span("py.conftest");
  const pid_t master_pid = ::getpid();
  auto pid = forker_->fork(fmt::format("vassal{}", vassal_number()), std::move(span));
  if (!pid) {
    if (tracer::Tracer* t = tracer::Tracer::current()) {
      t->start_threads();
      t->start_pty_logger();
    }
    return std::unexpected(live::Error::from_infra(pid.error()));
  }
  if (*pid == 0) {
    // The child continues as this node's vassal; the master's state is dropped.
    auto factory = factory_;
    auto connected = Vassal::connect(*factory, key, vassal_options_.hello_timeout, master_pid);
    if (!connected) {
      QUON_LOG_ERROR(MASTER_LOG_TARGET, "Vassal cannot connect to master: {}", connected.error().to_string());
      ::_exit(1);
    }
    auto v = make_vassal(std::move(connected->first), std::move(connected->second));
    // The master's scheduler (and its hub) stays behind, unclosed: the
    // child must not close the parent's connections.
    (void)tsched_.release();
    self.reset();
    QUON_TRY(v->load(false));
    return std::unique_ptr<TestSession>(std::move(v));
  }
  if (tracer::Tracer* t = tracer::Tracer::current()) {
    t->start_threads();
    t->start_pty_logger();
    // What the start-up and the selection logged goes out while the vassal
    // collects, when this process only waits.
    t->tele().flush(std::chrono::nanoseconds::zero());
  }
  local_vassal_ = *pid;
  auto mh = QUON_TRY(hooks_->start_master());
  master_hooks_ = std::move(mh);
  greet_own_vassal();
  return self;
}

void MasterSession::greet_own_vassal() {
  const auto until = std::chrono::steady_clock::now() + OWN_VASSAL_GREET_WAIT;
  const uint64_t own = vassal_number();
  while (!vassals_.contains(own)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    if (auto r = process_events_within(std::chrono::duration_cast<jobs::Duration>(until - now), false); !r) {
      greet_error_ = std::move(r.error());
      return;
    }
  }
}

EngineResult<void> MasterSession::check_single_threaded() const {
  const std::vector<uint32_t> tids = infra::settled_process_tids(1, JOINED_THREADS_LEAVE_WAIT);
  if (tids.size() < 2) return {};
  const uint32_t self = static_cast<uint32_t>(::gettid());
  std::vector<std::string> others;
  for (uint32_t tid : tids) {
    if (tid == self) continue;
    const std::string name = infra::thread_name(tid);
    others.push_back(name.empty() ? std::to_string(tid) : fmt::format("{} ({})", tid, name));
  }
  const std::string text = fmt::format("{}: {}", THREADS_AT_FORK_ERROR, fmt::join(others, ", "));
  if (tolerate_threads_after_fork_) {
    QUON_LOG_DEBUG(MASTER_LOG_TARGET, "{}", text);
    return {};
  }
  return std::unexpected(live::Error::other(text));
}

EngineResult<VassalCollection> MasterSession::wait_for_vassal() {
  QUON_LOG_INFO(MASTER_LOG_TARGET, "start waiting for vassal tests");
  if (greet_error_) return std::unexpected(*std::exchange(greet_error_, std::nullopt));
  const auto deadline = std::chrono::steady_clock::now() + vassal_connect_timeout_;
  const uint64_t own = vassal_number();
  // A master that analysed nothing at its start (no baseline to select
  // against) loads every module the vassal imported when the collection
  // comes in, and the workers wait for that: the project's files are parsed
  // on a second thread meanwhile, and what the collection's load did not
  // take is freed when it is in. The master forks nothing while it waits.
  // With one CPU to share with the vassal the parsing would only move onto
  // its collection: then nothing is parsed ahead.
  const live::SessionConfig& cfg = config();
  const auto cpus = jobs::available_parallelism();
  const bool ahead = (cfg.ignore_baseline || !cfg.has_result_store()) && cpus && *cpus > 1;
  if (ahead) session_ref().lock()->start_parse_ahead();
  struct EndAhead {
    MasterSession& m;
    bool on;
    ~EndAhead() {
      if (on) m.session_ref().lock()->end_parse_ahead();
    }
  } end_ahead{*this, ahead};
  for (;;) {
    if (auto it = vassals_.find(own); it != vassals_.end()) {
      for (;;) {
        if (collect_outcome_ != CollectOutcome::None) {
          if (!std::exchange(collection_logged_, true))
            log_phase("collection", std::chrono::steady_clock::now() - collect_started_);
          auto g = session_ref().lock();
          return VassalCollection{tsched_->selector().registry.tests.size(),
                                  std::exchange(collect_report_, std::nullopt),
                                  std::exchange(collect_notes_, std::nullopt)};
        }
        if (!vassals_[own]) {
          QUON_LOG_ERROR(MASTER_LOG_TARGET, "vassal disconnected before sending back tests");
          return std::unexpected(live::Error::other("vassal disconnected before sending back tests"));
        }
        QUON_TRY(process_events(false));
        if (collect_outcome_ == CollectOutcome::None && !vassals_[own]) {
          sched().status().result = tracer::to_u8(tracer::SpanResult::INTERNAL_ERROR);
          sched().status().error = "Test collection could not start";
          return std::unexpected(live::Error::other("Own vassal disconnected before tests collected"));
        }
      }
    }
    QUON_TRY(process_events(false));
    if (!vassals_.contains(own) && std::chrono::steady_clock::now() >= deadline) {
      sched().status().result = tracer::to_u8(tracer::SpanResult::INTERNAL_ERROR);
      sched().status().error = "Test collection timeout";
      return std::unexpected(
          live::Error::other(fmt::format("Own vassal did not connect within {:g} seconds",
                                         std::chrono::duration<double>(vassal_connect_timeout_).count())));
    }
  }
}

}  // namespace quon::run
