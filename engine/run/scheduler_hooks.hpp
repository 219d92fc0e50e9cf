// The master's scheduler hooks in production: the status and progress output,
// the job-status save to the result store, the crash handler's termination
// flags and the close of the master thread's trace context.
//
//   auto hooks = MasterSchedulerHooks::create(role, crash);   // at scheduler creation
//   auto sched = Scheduler::create(cfg, parallel, std::move(hub), row, role.env, *hooks);
//
// `create` registers the crash handler's signal handlers (so that SIGTERM and
// SIGINT are recorded in its flags, which the scheduler's signal check reads
// at the start of every poll) and, when the role has a result store (not
// offline, a ClickHouse address), makes
// the blocking result-store client the status saves go through. A client that
// cannot be made fails the creation with "cannot create DB client for
// scheduler".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "env/role_config.hpp"
#include "live/error.hpp"
#include "scheduler/status_output.hpp"
#include "tracer/crash_handler.hpp"

namespace quon::run {

class MasterSchedulerHooks final : public scheduler::StatusHooks {
 public:
  // `crash` is shared with the rest of the master session (copies share
  // their flags).
  static live::Result<std::shared_ptr<MasterSchedulerHooks>> create(const env::RoleConfig& role,
                                                                    tracer::CrashHandler crash = {});

  bool check_is_terminated() override { return crash_.check_is_terminated(); }
  std::optional<int> received_signal() override { return crash_.received_signal(); }
  std::optional<std::string> received_signal_name() override;
  void close_trace(tracer::SpanResult result) override;

  const tracer::CrashHandler& crash_handler() const { return crash_; }

 private:
  MasterSchedulerHooks(std::shared_ptr<scheduler::JobStatusSaver> saver, tracer::CrashHandler crash)
      : StatusHooks(std::make_shared<scheduler::StatusOutput>(), std::move(saver)), crash_(std::move(crash)) {}

  tracer::CrashHandler crash_;
};

}  // namespace quon::run
