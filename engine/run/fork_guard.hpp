// The exit guard of a forked child (a worker, or a worker's child for one test
// or a discovery group). Such a child must end through its own exit call and
// never return into its parent's code path; it keeps a ForkGuard on its stack
// for as long as it runs. Should the main path unwind instead (an error or an
// abort of its main path), the guard's destructor logs the event with a
// backtrace, flushes telemetry (at most 5 s) and ends the process with the
// stored code. The destructor never returns.
//
//   ForkGuard guard(7);   // 3 for one test's child, 7 for a forked worker,
//   run_worker();         // 9 for the in-process discovery child
//   _exit(0);             // the normal end: the guard never runs
#pragma once

#include <chrono>
#include <cstdint>

namespace quon::run {

// How long the guard waits for telemetry to be handed over.
inline constexpr std::chrono::seconds FORK_GUARD_FLUSH_TIMEOUT{5};

class ForkGuard {
 public:
  explicit ForkGuard(int32_t exit_code) : exit_code_(exit_code) {}
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
  [[noreturn]] ~ForkGuard();

  int32_t exit_code() const { return exit_code_; }

 private:
  int32_t exit_code_;
};

}  // namespace quon::run
