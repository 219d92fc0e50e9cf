// JobRef: a job's identity as the rest of the engine passes it around.
//
// Every run is one job. Its `JobRef` travels in the parallel session and the
// run layer's messages, and a copy is stored in every saved program graph so
// that a baseline names the job that produced it. A JobRef owns its texts;
// copying it copies them.
//
// Compact encoding (inside the parallel session and the run layer's
// messages), the fields in declaration order:
//   id           byte string: the varint 16, then the UUID's 16 bytes
//   pretty_id, branch, project_uri, git_hash, user_id
//                strings: varint length and UTF-8
//   start_time   string: RFC 3339 in UTC with "Z" (rfc3339.hpp)
//   version      string
// Reading wants an id of exactly 16 bytes and an RFC 3339 start time (any
// offset, converted to UTC); anything else is an InvalidData error.
//
// The graph encoding of a shared JobRef belongs to the program graph's
// serialization (core/pgraph_serde.hpp).
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "infra/codec.hpp"
#include "infra/uuid.hpp"

namespace quon::jobs {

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

}  // namespace quon::jobs

template <>
struct quon::infra::Codec<quon::jobs::JobRef> {
  // The id alone takes 17 bytes; the seven texts at least one each.
  static constexpr size_t min_size = 17 + 7;
  static void write(CodecWriter& w, const quon::jobs::JobRef& job);
  static Result<void> read(CodecReader& r, quon::jobs::JobRef& job);
};
