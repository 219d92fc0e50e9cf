// Core counts of the host, for the parallel configuration and the hello data.
#pragma once

#include <cstdint>

#include "infra/error.hpp"

namespace quon::jobs {

// The logical cores this process may run on: the CPUs of its affinity mask,
// lowered to a cgroup v2 CPU quota of the process's cgroup or an ancestor
// (quota / period, at least 1). Fails with the system error when the
// affinity mask cannot be read.
infra::Result<uint64_t> available_parallelism();

// The physical cores of the host (distinct package and core ids of the
// CPUs), 0 when the system does not tell.
uint64_t physical_core_count();

}  // namespace quon::jobs
