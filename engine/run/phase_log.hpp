// What each phase of a master's run cost, as debug lines of their own:
// "Run phase baseline_load took 0.012s". The phases, in the order a run logs
// them: start_up (from the process's start to the master's load: the
// interpreter, pytest, its plugins, the session's set-up), analysis (external
// packages, the test scope, the current sources parsed and hashed against
// each baseline), baseline_load (finding the baselines in the result store,
// fetching and decoding their graphs), selection (registering the baselines'
// tests, the walks, the load plan, the redundant plan), collection (from the
// vassal's start to its collection merged on the master: conftests, pytest's
// collection, the sensor's analysis of what it imports), tests, save (the new
// baseline into the KV store), end (from the last test to the exit status)
// and total (the process's age then).
//
// Benchmarks read them (bench/suites tabulates them per project); a run
// prints none of them unless asked for debug output.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "infra/log.hpp"

namespace quon::run {

inline constexpr std::string_view PHASE_LOG_TARGET = "quon_engine::phase";

// Logs "Run phase {phase} took {seconds}s" at debug level; nothing when
// `took` is none (the process's age could not be read).
inline void log_phase(std::string_view phase, std::optional<std::chrono::nanoseconds> took) {
  if (!took) return;
  QUON_LOG_DEBUG(PHASE_LOG_TARGET, "Run phase {} took {:.3f}s", phase, std::chrono::duration<double>(*took).count());
}

}  // namespace quon::run
