// JobRef: a job's identity as the rest of the engine passes it around.
//
// Every run is one job. Its `JobRef` travels in the parallel session and the
// run layer's messages, and a copy is stored in every saved program graph so
// that a baseline names the job that produced it. A JobRef owns its texts;
// copying it copies them.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "infra/uuid.hpp"

namespace quon::scheduler {

// A UUID: 16 bytes in the order of its canonical text form (infra/uuid.hpp).
using Uuid = infra::Uuid;

// A UTC instant with nanosecond precision (nanoseconds since the Unix epoch).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct JobRef {
  Uuid id;
  std::string pretty_id;  // short job reference such as "j0312.7"
  std::string branch;
  std::string project_uri;
  std::string git_hash;
  std::string user_id;
  UtcTime start_time{};
  std::string version;

  bool operator==(const JobRef&) const = default;
};

}  // namespace quon::scheduler
