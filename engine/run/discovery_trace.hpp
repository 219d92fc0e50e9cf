// The discovery trace of a job: the group results of a dependency-discovery
// run in arrival order, stored compressed in the KV store under
// "discovery_<job uuid>" (namespace 1).
//
// Stored form: one Zstandard frame (level 3) holding
//   "QUON_DISCOVERY_V1" and a zero byte (18 bytes)
//   the number of group records, 8 bytes little-endian
//   per record, in the graph serialization of one session:
//     group_name   string-table text (2, u64 length, UTF-8 bytes the first
//                  time; 1, u64 table index after that)
//     test_count   u32 little-endian
//     allow_split  one byte, 0 or 1
//     classification  one byte, 0..3
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "env/role_config.hpp"
#include "infra/error.hpp"
#include "jobs/job_ref.hpp"
#include "kv/provider/kv_provider.hpp"
#include "run/messages.hpp"

namespace quon::run {

inline constexpr std::string_view DISCOVERY_TRACE_MAGIC{"QUON_DISCOVERY_V1\0", 18};
inline constexpr int DISCOVERY_TRACE_ZSTD_LEVEL = 3;
// The most a stored trace may decompress to, and the most its group names may
// take once read (a name referred to again is copied): far above the trace of
// a project with a hundred thousand test modules.
inline constexpr uint64_t DISCOVERY_TRACE_MAX_BYTES = uint64_t{64} << 20;

struct DiscoveryTrace {
  std::vector<DiscoveryGroupResult> groups;

  // The compressed stored form. Failures: "Io error when <step>: <error>".
  Result<Bytes> encode() const;

  // Reads a stored form back. Refuses a foreign or damaged value: a wrong
  // header, a count larger than the records present, a bad string-table
  // reference, a group name that is not UTF-8, a bad bool or classification
  // byte, trailing bytes, or content or names past DISCOVERY_TRACE_MAX_BYTES.
  static Result<DiscoveryTrace> decode(std::span<const uint8_t> stored);

  // Stores the trace for `job_id` in `kv` unless it is empty (then nothing is
  // done and nothing logged). With a null `kv` (an offline environment) the
  // trace is built and logged but not stored.
  Result<void> save(kv::KvProvider* kv, const jobs::Uuid& job_id) const;
  // The same for the role's KV service, connected for this save.
  Result<void> save(const env::RoleConfig& role, const jobs::Uuid& job_id) const;
};

// "discovery_" and the job id as a hyphenated lower-case UUID.
std::string discovery_trace_key(const jobs::Uuid& job_id);

}  // namespace quon::run
