#include "run/fork_guard.hpp"

#include <unistd.h>

#include "infra/log.hpp"
#include "tracer/backtrace_dump.hpp"

namespace quon::run {

namespace {

constexpr std::string_view FORK_GUARD_LOG_TARGET = "quon_run::fork_guard";

}  // namespace

ForkGuard::~ForkGuard() {
  std::string trace = tracer::capture_backtrace_text();
  QUON_LOG_ERROR(FORK_GUARD_LOG_TARGET, "ForkGuard: child process did not exit normally, forcing exit({})\n{}",
                 exit_code_, trace);
  if (auto* hooks = tracer::telemetry_hooks()) {
    hooks->flush(std::chrono::duration_cast<std::chrono::milliseconds>(FORK_GUARD_FLUSH_TIMEOUT));
  }
  // _exit, not exit: a forked child must not run its parent's exit handlers
  // or flush the parent's stdio buffers a second time.
  ::_exit(exit_code_);
}

}  // namespace quon::run
