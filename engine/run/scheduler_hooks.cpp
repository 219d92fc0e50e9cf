/*
 * Makes the hooks through which the master's scheduler learns of signals, saves job status and
 * closes its trace, and forwards those calls to the crash handler and the tracer.
 */
#include "run/scheduler_hooks.hpp"

#include "api/ch_client.hpp"
#include "scheduler/job_record.hpp"
#include "tracer/trace_context.hpp"

namespace quon::run {

live::Result<std::shared_ptr<MasterSchedulerHooks>> MasterSchedulerHooks::create(const env::RoleConfig& role,
                                                                                 tracer::CrashHandler crash) {
  crash.register_handlers();
  // A role without a result store (offline, or no ClickHouse address) saves
  // no status.
  const bool store = role.env.typ != env::EnvType::Offline && !role.env.db_addr.empty();
  std::optional<api::ChClientSync> ch;
  if (store) {
    auto made = QUON_TRY_CTX(live::to_live(api::ChClientSync::create(role), live::Error::from_store),
                             "cannot create DB client for scheduler");
    ch = std::move(made);
  }
  // Without a store the saver gets the same pair whether the role is offline or merely has no
  // address: no client, and the type Offline.
  auto saver = std::make_shared<scheduler::JobStatusSaver>(std::move(ch), store ? role.env.typ : env::EnvType::Offline);
  return std::shared_ptr<MasterSchedulerHooks>(new MasterSchedulerHooks(std::move(saver), std::move(crash)));
}

std::optional<std::string> MasterSchedulerHooks::received_signal_name() {
  auto name = crash_.received_signal_name();
  if (!name) return std::nullopt;
  // Copies the name, so the caller holds a string of its own.
  return std::string(*name);
}

void MasterSchedulerHooks::close_trace(tracer::SpanResult result) { tracer::TraceContext::close(result); }

}  // namespace quon::run
