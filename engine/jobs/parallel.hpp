// The layout of a run over nodes, and what the master tells the other nodes:
// value types, shared by the scheduler, the live session and the run layer.
//
// `ParallelConfig` is built once per pytest process: from GitLab CI's
// parallel-job variables when GITLAB_CI is exactly "true" and CI_NODE_INDEX
// reads as a number (a missing or malformed index, or the index 0, makes the
// run standalone), else as a one-node standalone run. Worker numbers are
// global: node n runs the workers n × workers_per_node up to, not including,
// (n + 1) × workers_per_node.
//
//   GitLab      session_id "quon:gitlab:pipeline:{CI_PIPELINE_ID}",
//               node_index CI_NODE_INDEX − 1, total_nodes CI_NODE_TOTAL,
//               workers_per_node the override or the core count
//   standalone  session_id "quon:standalone:{random UUID}", node 0 of 1,
//               workers_per_node the override or max(1, ⌈0.6 × cores⌉)
//
// `ParallelSession` is the master's announcement: its hub address, the job,
// its node index, the node count, and whether the run has finished. Compact
// encoding, in this order: master_addr (string), node_index, total_nodes
// (varints), job (jobs/job_ref.hpp), finished, tunnel (booleans),
// secret (bytes).
// Children of tests learn the address through QUON_MASTER_ADDR,
// "direct:{host:port}" or "tunnel:{web address}:{job id}"; the master's hub
// itself is opened by scheduler/parallel_config.hpp.
//
// Log target "quon_scheduler::parallel_config".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/codec.hpp"
#include "infra/error.hpp"
#include "jobs/job_ref.hpp"

namespace quon::jobs {

inline constexpr std::string_view MASTER_ADDR_VAR = "QUON_MASTER_ADDR";
// The variable through which processes of tests learn the hub's session
// secret (lower-case hex).
inline constexpr std::string_view SESSION_SECRET_VAR = "QUON_SESSION_SECRET";

// The variable as an unsigned decimal number: an optional '+' and one or more
// digits, nothing else, at most 2^64 − 1. Fails with "{} env var is not set"
// (missing or not UTF-8) or "{} is not a number".
infra::Result<uint64_t> get_num_from_env(std::string_view name);

struct ParallelConfig {
  std::string session_id;
  uint64_t num_cores = 1;
  uint64_t node_index = 0;
  uint64_t total_nodes = 1;
  uint64_t workers_per_node = 1;

  // The configuration of this process; `workers` overrides the workers per
  // node. Errors: "{} env var is not set" and "{} is not a number" for
  // CI_NODE_TOTAL, "CI_PIPELINE_ID env var is not set", a failed core-count
  // query, a node count of 0 or below the node's number, and a workers
  // override of 0.
  static infra::Result<ParallelConfig> create(std::optional<uint64_t> workers);

  // The standalone configuration. When the core count cannot be queried it
  // counts one core.
  static ParallelConfig default_config();

  // 60 percent of the cores rounded up, at least 1, computed in single
  // precision as the standalone default does (25 cores give 16).
  static uint64_t default_workers(uint64_t cores);

  // The CPUs of worker `worker`, using the CPUs from `first_cpu` on: slot =
  // worker mod workers_per_node; slot < (num_cores − first_cpu) / 2 gets the
  // single CPU first_cpu + 2 × slot, any other slot every CPU from first_cpu
  // to num_cores − 1 (none when first_cpu ≥ num_cores).
  std::vector<uint64_t> calc_affinity(uint64_t worker, uint64_t first_cpu) const;

  bool operator==(const ParallelConfig&) const = default;
};

struct ParallelSession {
  // Direct: the master's hub as host:port (IPv6 hosts in brackets); tunnel:
  // the relay's web address.
  std::string master_addr;
  uint64_t node_index = 0;
  uint64_t total_nodes = 1;
  JobRef job;
  bool finished = false;
  bool tunnel = false;
  // The hub's session secret: every client's hello carries it.
  std::vector<uint8_t> secret;

  QUON_CODEC_FIELDS(master_addr, node_index, total_nodes, job, finished, tunnel, secret)
  bool operator==(const ParallelSession&) const = default;

  // The QUON_MASTER_ADDR value for child processes.
  std::string master_addr_var() const;
  // Sets QUON_MASTER_ADDR and QUON_SESSION_SECRET in a child's environment,
  // replacing any value.
  void fill_subproc_env(std::map<std::string, std::string>& env) const;

  std::vector<uint8_t> encode() const { return infra::encode(*this); }
  static infra::Result<ParallelSession> decode(std::span<const uint8_t> bytes);
};

}  // namespace quon::jobs
