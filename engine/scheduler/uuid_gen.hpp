// Fresh random UUIDs (version 4) for job ids, session ids and app clients.
#pragma once

#include "scheduler/types/job_ref.hpp"

namespace quon::scheduler {

// A version-4 UUID from the kernel's entropy source (getentropy). Stops the
// process with "Cannot get random UUID" when that source fails, which it does
// not on a working system.
Uuid new_uuid_v4();

}  // namespace quon::scheduler
