// The selection dry run behind the module function `select_tests`: builds the
// session context of the current directory like a run, loads the baselines,
// simulates the work plans with `workers` per node (none: the default
// parallel configuration's) and logs the selection report, then the
// selection trace when `trace` is set. Makes the local daemon ready first as
// a test session does (local_daemon.hpp). Returns None, or null with an
// exception set: QuonUserError when the daemon cannot be made ready, the
// role's OSError, OSError "Cannot get current dir", a
// session-context error unchanged, an engine error mapped (error_map.hpp).
// Opens no hub, announces nothing, starts no worker.
#pragma once

#include "python.hpp"

#include <cstdint>
#include <optional>

namespace quon::o3 {

PyObject* run_select_tests(std::optional<uint64_t> workers, bool trace);

}  // namespace quon::o3
