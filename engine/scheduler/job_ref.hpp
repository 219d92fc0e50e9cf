// The JobRef's compact encoding and its conversion from a job row.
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

#include "db/job_status.hpp"
#include "infra/codec.hpp"
#include "scheduler/types/job_ref.hpp"

namespace quon::scheduler {

// The JobRef of a job row: id, branch, project_uri, git_hash, user_id,
// start_time and version copied from the row, `pretty_id` the row's short
// reference (`JobStatus::pretty`, "j0312.7").
JobRef to_job_ref(const db::JobStatus& row);

}  // namespace quon::scheduler

template <>
struct quon::infra::Codec<quon::scheduler::JobRef> {
  // The id alone takes 17 bytes; the seven texts at least one each.
  static constexpr size_t min_size = 17 + 7;
  static void write(CodecWriter& w, const quon::scheduler::JobRef& job);
  static Result<void> read(CodecReader& r, quon::scheduler::JobRef& job);
};
