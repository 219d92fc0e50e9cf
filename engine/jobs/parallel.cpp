/*
 * Works out how a run is spread over nodes and workers, from the CI variables or the local core
 * count, and which CPUs a worker gets. The create function tries the GitLab layout first and
 * otherwise adjusts the standalone default. The session functions turn the master's address and
 * secret into environment variables for child processes.
 */
#include "jobs/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "infra/hex.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/uuid.hpp"
#include "jobs/host_cores.hpp"

namespace quon::jobs {

namespace {

constexpr std::string_view PARALLEL_LOG_TARGET = "quon_scheduler::parallel_config";

// A value that is not UTF-8 counts as unset, while an empty one counts as set. The text is copied
// because a later change of the environment may invalidate the pointer.
std::optional<std::string> utf8_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !infra::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

infra::Result<uint64_t> get_num_from_env(std::string_view name) {
  auto value = utf8_var(name);
  if (!value) return std::unexpected(infra::Error::not_found(fmt::format("{} env var is not set", name)));
  std::string_view digits(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto not_a_number = [&] {
    return std::unexpected(infra::Error::invalid_input(fmt::format("{} is not a number", name)));
  };
  if (digits.empty()) return not_a_number();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_number();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against the limit without computing it. For n = 1844674407370955161 the
    // digit 5 still fits, giving 2^64 − 1, and the digit 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return not_a_number();
    n = n * 10 + d;
  }
  return n;
}

uint64_t ParallelConfig::default_workers(uint64_t cores) {
  // The single-precision 0.6 lies slightly above 0.6, so 25 cores give just over 15 and round up
  // to 16; in double precision the result would be 15.
  float f = static_cast<float>(cores) * 0.6f;
  f = std::max(std::ceil(f), 1.0f);
  if (f >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

ParallelConfig ParallelConfig::default_config() {
  ParallelConfig c;
  c.session_id = fmt::format("quon:standalone:{}", infra::new_uuid_v4());
  c.num_cores = available_parallelism().value_or(1);
  c.node_index = 0;
  c.total_nodes = 1;
  c.workers_per_node = default_workers(c.num_cores);
  return c;
}

infra::Result<ParallelConfig> ParallelConfig::create(std::optional<uint64_t> workers) {
  if (workers && *workers == 0) {
    return std::unexpected(infra::Error::invalid_input("workers per node must be at least 1"));
  }
  if (utf8_var("GITLAB_CI") == "true") {
    auto index = get_num_from_env("CI_NODE_INDEX");
    // An index that cannot be read is dropped here and control falls through to the standalone
    // layout. Once an index of 1 or more is read, errors in the other variables are returned
    // instead.
    if (index && *index == 0) {
      QUON_LOG_WARN(PARALLEL_LOG_TARGET, "CI_NODE_INDEX is 0 but counts from 1; running standalone");
    } else if (index) {
      auto total = QUON_TRY(get_num_from_env("CI_NODE_TOTAL"));
      auto pipeline = utf8_var("CI_PIPELINE_ID");
      if (!pipeline) return std::unexpected(infra::Error::not_found("CI_PIPELINE_ID env var is not set"));
      auto cores = QUON_TRY(available_parallelism());
      // The index is at least 1 here, so this also refuses a total of 0, which the division below
      // relies on.
      if (*index > total) {
        return std::unexpected(
            infra::Error::invalid_input(fmt::format("CI_NODE_INDEX {} is above CI_NODE_TOTAL {}", *index, total)));
      }
      ParallelConfig c;
      c.session_id = fmt::format("quon:gitlab:pipeline:{}", *pipeline);
      c.num_cores = cores;
      c.node_index = *index - 1;
      c.total_nodes = total;
      c.workers_per_node = workers.value_or(cores);
      // Global worker numbers reach up to nodes × workers, so that product must fit in 64 bits;
      // dividing tests it without overflow.
      if (c.workers_per_node > std::numeric_limits<uint64_t>::max() / c.total_nodes) {
        return std::unexpected(infra::Error::invalid_input(
            fmt::format("too many workers: {} nodes of {} workers", c.total_nodes, c.workers_per_node)));
      }
      return c;
    }
  }
  // Queried before the default is built, because default_config would turn a failed query into one
  // core instead of an error.
  auto cores = QUON_TRY(available_parallelism());
  ParallelConfig c = default_config();
  c.num_cores = cores;
  c.workers_per_node = workers.value_or(default_workers(cores));
  return c;
}

std::vector<uint64_t> ParallelConfig::calc_affinity(uint64_t worker, uint64_t first_cpu) const {
  const uint64_t slot = worker % std::max<uint64_t>(workers_per_node, 1);
  // The subtraction is unsigned and would wrap without the guard. With 8 cores and first_cpu 2,
  // free is 6: slots 0, 1 and 2 get CPUs 2, 4 and 6, and slot 3 shares CPUs 2 to 7.
  const uint64_t free = first_cpu >= num_cores ? 0 : num_cores - first_cpu;
  if (slot < free / 2) return {first_cpu + 2 * slot};
  std::vector<uint64_t> cpus;
  for (uint64_t cpu = first_cpu; cpu < num_cores; ++cpu) cpus.push_back(cpu);
  return cpus;
}

std::string ParallelSession::master_addr_var() const {
  if (tunnel) return fmt::format("tunnel:{}:{}", master_addr, job.id.to_string());
  return fmt::format("direct:{}", master_addr);
}

void ParallelSession::fill_subproc_env(std::map<std::string, std::string>& env) const {
  env.insert_or_assign(std::string(MASTER_ADDR_VAR), master_addr_var());
  // The secret is raw bytes, and an environment value cannot hold a zero byte, hence the hex text.
  env.insert_or_assign(std::string(SESSION_SECRET_VAR), infra::to_hex(secret));
}

infra::Result<ParallelSession> ParallelSession::decode(std::span<const uint8_t> bytes) {
  return infra::decode<ParallelSession>(bytes);
}

}  // namespace quon::jobs
