/*
 * Settles a node's role and builds the session that goes with it. A hub is opened first; on a run
 * of several nodes a conditional write of its announce then decides between the master path, which
 * hands the hub to the master session, and the vassal path, which drops it and connects to the
 * announced master. The vassal connects before its Python session exists, because the master's
 * answer carries run options that must reach the configuration first. On both paths the context is
 * moved onwards, so the order of reads and moves matters.
 */
#include "run/session_builder.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "kv/connect.hpp"
#include "kv/frames.hpp"
#include "run/error.hpp"
#include "run/py_vassal_node.hpp"
#include "scheduler/hub_tunnel.hpp"
#include "scheduler/job_ref_from_row.hpp"
#include "scheduler/new_job.hpp"
#include "tracer/crash_handler.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

namespace {
constexpr std::string_view SESSION_BUILDER_LOG_TARGET = "quon_engine::session_builder";

scheduler::HubTunnelTransport& tunnel_transport() {
  // Built at the first call and kept until the process ends, so the pointer given to `new_master`
  // stays valid for as long as a hub may use it.
  static scheduler::HubTunnelTransport t;
  return t;
}

kv::Bytes key_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

[[noreturn]] void end_process(const BuilderContext& ctx, int status) {
  // A hook that returns does not keep the process alive: `_exit` follows, and skips atexit
  // handlers and the flushing of stdio buffers.
  if (ctx.exit_process) ctx.exit_process(status);
  ::_exit(status);
}

// How this node's vassal and workers reach the master of `announce`.
EngineResult<std::shared_ptr<hub::ClientConnFactory>> make_factory(const live::SessionConfig& cfg,
                                                                   const jobs::ParallelSession& announce,
                                                                   bool check_serials) {
  if (!announce.tunnel) return scheduler::direct_factory(announce, check_serials);
  auto tls = cfg.role_config.build_client_config();
  // A failed configuration and a null one get the same answer, because a tunnel cannot be opened
  // without TLS.
  if (!tls || *tls == nullptr)
    return std::unexpected(live::Error::other("tunnels require TLS (not supported in insecure mode)"));
  auto f = QUON_TRY(live::to_live(
      tunnel_transport().make_factory(cfg.role_config.env.web_addr, announce.job.id.to_string(), *tls, announce.secret),
      from_hub));
  return std::shared_ptr<hub::ClientConnFactory>(std::move(f));
}

}  // namespace

EngineResult<BuiltSession> SessionBuilder::build(BuilderContext ctx, std::shared_ptr<IForker> forker,
                                                 std::shared_ptr<SessionHooks> hooks) {
  live::SessionConfig& cfg = ctx.py.session.config;
  // Comes before the job is made, which dereferences the workspace.
  if (!cfg.workspace) cfg.workspace = ctx.py.config.workspace;
  db::JobStatus job = scheduler::new_job_in_cwd(*cfg.workspace, cfg.package_version);
  // The profile has to be set before `to_job_ref` reads the job, and the other options before the
  // configuration moves into the session.
  if (cfg.discover_deps) {
    job.profile = "QUON:DISCOVERY";
    cfg.ignore_baseline = true;
    cfg.scheduler_config.work_stealing = false;
  }
  // The hub and the factories made below get the same value, so both ends agree on whether serials
  // are checked.
  const bool serial_check = !cfg.discover_deps;
  jobs::JobRef job_ref = scheduler::to_job_ref(job);
  auto master = QUON_TRY_CTX(live::to_live(scheduler::new_master(cfg.role_config, cfg.parallel_config, job_ref,
                                                                 serial_check, &tunnel_transport()),
                                           from_hub),
                             "creating parallel session");

  if (cfg.parallel_config.total_nodes >= 2) {
    auto kv = QUON_TRY_CTX(live::to_live(kv::connect(cfg.role_config)), "creating kv client");
    const std::vector<uint8_t> meta = master.session.encode();
    const std::string& key = cfg.parallel_config.session_id;
    // Three outcomes: empty when the callback did not run and this node's write landed, an error
    // when the stored announce cannot be decoded, a value when an announce was there first.
    std::optional<infra::Result<jobs::ParallelSession>> existing;
    auto put = kv->try_put(kv::NS_SESSION_DATA, key_bytes(key), {}, meta,
                           [&](const kv::ItemView& item) { existing = jobs::ParallelSession::decode(item.metadata); });
    // Checked before `existing` is read: a failed write can leave it empty too, which would
    // otherwise pass for a won announce.
    QUON_TRY_CTX(live::to_live(std::move(put)), "Announcing session master");
    if (!existing) {
      QUON_LOG_INFO(SESSION_BUILDER_LOG_TARGET, "Announced master session at {} with job ID {}",
                    master.session.master_addr, master.session.job.id.to_string());
    } else if (!*existing) {
      return std::unexpected(
          live::Error::from_infra(existing->error()).context("decoding the stored session announce"));
    } else if ((*existing)->node_index == cfg.parallel_config.node_index) {
      // Unconditional, unlike the first write: the stored announce still describes the hub of this
      // node's earlier process, and the other nodes need the address and secret of the hub opened
      // above.
      QUON_TRY_CTX(live::to_live(kv->put(kv::NS_SESSION_DATA, key_bytes(key), {}, meta)),
                   "Re-announcing session master");
      QUON_LOG_INFO(SESSION_BUILDER_LOG_TARGET, "Re-announced master session at {} with job ID {}",
                    master.session.master_addr, master.session.job.id.to_string());
    } else {
      jobs::ParallelSession announce = std::move(**existing);
      // This node will not be the master, so the hub it opened is released before it connects to
      // the other one.
      master.hub.reset();
      // A vassal node reads no admin configuration: a read started early
      // ends here, before the node forks its workers.
      ctx.py.session.admin_config = live::AdminConfigFetch();
      if (announce.finished) {
        QUON_LOG_INFO(SESSION_BUILDER_LOG_TARGET,
                      "** NOTE: Session already finished, but this node is a vassal. The master was {}/{}.\n    **\n"
                      "    ** We will now terminate this job without an error.\n    **",
                      announce.node_index, cfg.parallel_config.total_nodes);
        end_process(ctx, 0);
      }
      auto factory = QUON_TRY(make_factory(cfg, announce, serial_check));
      // Traced under the announced job's id, not that of the job made above, so that the vassal
      // reports to the master's job.
      if (ctx.configure_tracer)
        live::init_tracer(cfg, fmt::format("vassal{}", cfg.parallel_config.node_index), announce.job.id, std::nullopt);
      ctx.py.session.job = announce.job;
      ctx.master = false;
      return start_vassal_session(std::move(ctx), std::move(factory), std::move(forker), std::move(hooks),
                                  std::move(announce));
    }
  }

  if (ctx.configure_tracer) live::init_tracer(cfg, "master", job.id, std::nullopt);
  auto factory = QUON_TRY(make_factory(cfg, master.session, serial_check));
  ctx.py.session.job = master.session.job;
  ctx.py.session.parallel = master.session;
  // Leaves `cfg` referring to a moved-from configuration; everything that reads it has to stay
  // above.
  MasterContext mctx{std::move(ctx.py),
                     std::move(factory),
                     std::move(forker),
                     std::move(hooks),
                     std::move(ctx.make_vassal_node),
                     std::move(ctx.vassal_options),
                     ctx.vassal_connect_timeout,
                     ctx.tolerate_threads_after_fork,
                     ctx.send_cpu_lists};
  auto m = QUON_TRY(MasterSession::create(std::move(mctx), std::move(job), std::move(master.hub)));
  // Takes the owner while `m` still holds the session; the next line moves it away.
  BuiltSession out{m->session_owner(), nullptr};
  out.session = std::move(m);
  return out;
}

EngineResult<BuiltSession> SessionBuilder::start_vassal_session(BuilderContext ctx,
                                                                std::shared_ptr<hub::ClientConnFactory> factory,
                                                                std::shared_ptr<IForker> forker,
                                                                std::shared_ptr<SessionHooks> hooks,
                                                                jobs::ParallelSession announce) {
  live::SessionConfig& cfg = ctx.py.session.config;
  const env::RoleConfig role = cfg.role_config;
  const jobs::ParallelConfig parallel = cfg.parallel_config;
  QUON_LOG_INFO(SESSION_BUILDER_LOG_TARGET, "Starting vassal session with master {}/{} at {} and job ID {}",
                announce.node_index + 1, announce.total_nodes, announce.master_addr, announce.job.id.to_string());
  ctx.py.session.parallel = announce;
  ctx.master = false;
  auto connected =
      Vassal::connect(*factory, hub::ClientKey::vassal(parallel.node_index), ctx.vassal_options.hello_timeout);
  if (!connected) {
    auto kv = QUON_TRY_CTX(live::to_live(kv::connect(role)), "creating kv client");
    std::vector<uint8_t> bytes;
    auto got = kv->get(kv::NS_SESSION_DATA, key_bytes(parallel.session_id),
                       [&](const kv::ItemView& item) { bytes.assign(item.metadata.begin(), item.metadata.end()); });
    QUON_TRY_CTX(live::to_live(std::move(got)), "refreshing vassal job announce");
    auto refreshed =
        QUON_TRY_CTX(live::to_live(jobs::ParallelSession::decode(bytes)), "deserializing refreshed job announce");
    if (refreshed.finished) {
      QUON_LOG_INFO(SESSION_BUILDER_LOG_TARGET,
                    "** NOTE: When starting a vassal, the session finished right away. The master was {}/{}.\n**\n"
                    "** We will now terminate this job without an error.\n**",
                    refreshed.node_index, parallel.total_nodes);
      end_process(ctx, 0);
    }
    QUON_LOG_ERROR(SESSION_BUILDER_LOG_TARGET, "** ERROR: Cannot start vassal node, master is {}/{} at {}: {}",
                   refreshed.node_index + 1, parallel.total_nodes, refreshed.master_addr,
                   connected.error().to_string());
    // Returns the error of the connection itself; the second read of the announce only adds to the
    // log.
    return std::unexpected(std::move(connected.error()));
  }
  // Writes the master's run options through `cfg` into `ctx.py`, so it has to come before `ctx.py`
  // is moved into the Python session.
  connected->second.run_config.apply_to(cfg);
  auto session = QUON_TRY(py::PySession::create(std::move(ctx.py)));
  auto owner = std::make_shared<PySessionOwner>(std::move(session));
  tracer::CrashHandler crash;
  crash.register_handlers();
  BuiltSession out{owner, nullptr};
  out.session = make_node_vassal(owner, ctx.make_vassal_node, std::move(factory), std::move(connected->first),
                                 std::move(forker), std::move(hooks), std::move(connected->second),
                                 /*own_node=*/false, crash, ctx.vassal_options);
  return out;
}

}  // namespace quon::run
