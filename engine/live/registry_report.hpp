// The registry report, logged by the master after the run (it changes
// nothing): the registries of the session's source modules with the most
// elements. A registry is a dictionary literal whose entries the analysis
// split into units of their own (registry elements), so that the sensor can
// tie a test to the entries it reads; its holder is the unit whose code
// holds the literal.
//
//   log_registry_report(session);
//   // "Hires registry (120 elements): app/handlers.py:12:1-12:10", ten lines at most
//
// Single-threaded, under the Python-session lock.
#pragma once

#include <cstdint>
#include <vector>

#include "core/code_unit.hpp"
#include "live/live_session.hpp"

namespace quon::live {

struct RegistrySize {
  const core::CodeUnit* holder;
  uint64_t elements;
};

// Each holder of the session's registry elements with their number, largest
// first; equal numbers keep the order in which the holders were first met
// (modules in the order they were made, elements in source order).
std::vector<RegistrySize> registry_sizes(const Session& session);

// Logs at info level, for each of the first ten of `registry_sizes`,
// "Hires registry ({} elements): {}" with the number and the holder's
// source location.
void log_registry_report(const Session& session);

}  // namespace quon::live
