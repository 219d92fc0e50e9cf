// SessionConfig: the effective options of one run, and RunConfig, the part of
// them that the master sends to vassals and app processes.
//
// The options start from defaults, the project settings and the pytest
// options (filled by the extension's session-context builder). On the master
// only, `apply_master_overrides` then applies the admin configuration stored in
// the result store (its global section, then the project's section, each
// choosing "pre-merge", "post-merge" or "canary" by branch and package
// version) and last the command-line overrides. Precedence, lowest first:
// defaults and project settings, global admin section, project admin section,
// command line; `ignore_baseline` beats `skip_redundant`.
//
//   SessionConfig cfg = ...;                       // from the session context
//   update_from_admin_config(cfg, ch);             // never fails: logs and goes on
//   apply_cli_overrides(cfg, cli_overrides);
//
// RunConfig travels with no length, tag or version, inside the hello replies:
//
//   std::vector<uint8_t> buf;
//   write_run_config(RunConfig::from(cfg), buf);
//   auto rc = read_run_config(reader);             // eof / invalid-data errors
//   rc->apply_to(vassal_cfg);
//
// Log target of every line written here: "quon_engine::live::session_config".
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_config.hpp"
#include "api/ch_client.hpp"
#include "core/compress.hpp"
#include "db/rowbinary.hpp"
#include "env/role_config.hpp"
#include "env/workspace.hpp"
#include "infra/codec.hpp"
#include "infra/error.hpp"
#include "jobs/config.hpp"
#include "jobs/parallel.hpp"
#include "tracer/tracer_config.hpp"

namespace quon::tracer {
class Tracer;
}

namespace quon::live {

inline constexpr std::string_view SESSION_CONFIG_LOG_TARGET = "quon_engine::live::session_config";

struct SessionConfig {
  env::RoleConfig role_config;
  jobs::ParallelConfig parallel_config = jobs::ParallelConfig::default_config();
  // The project workspace; absent only where no project is known (then the
  // admin section chosen for a release version is "pre-merge").
  std::optional<env::Workspace> workspace;
  std::string package_version;
  std::vector<std::string> baselines;
  jobs::SchedulerConfig scheduler_config;
  std::chrono::nanoseconds first_duration = std::chrono::seconds(1);
  std::chrono::nanoseconds second_duration = std::chrono::seconds(30);
  bool adaptive_parallelization = true;
  bool use_master_baseline = true;
  bool ignore_baseline = false;
  uint64_t max_worker_mem_mb = 0;  // 0: no limit
  bool forward_pytest_reports = false;
  tracer::TracerConfig tracer_config;
  bool track_caches = true;  // project setting `collect_caches`
  bool spare_switch_1 = false;
  bool spare_switch_2 = true;
  bool skip_redundant = false;
  bool spare_switch_3 = false;
  bool discover_deps = false;
  bool keep_modules = false;
  bool tiny_tests = true;  // project setting `tiny_tests`
  core::CompressType compress_type = core::CompressType::Lz4;
  bool disable_sensors = false;
  bool always_coverage = false;  // project setting `always_coverage`
  bool canary = false;
  bool spare_switch_4 = false;
  bool rerun_failed = false;
  // Workers of this node are interpreter threads (`quon_threaded_workers`);
  // forked processes by default.
  bool threaded = false;

  // A deep copy.
  SessionConfig clone() const { return *this; }

  // Whether the role has a result store: an environment that is not offline
  // with a ClickHouse address.
  bool has_result_store() const;
};

// The admin configuration's row, read on a thread of its own from the moment
// the role is known: the master's start-up goes on (the workspace's git
// facts, the options, the interpreter record) while the store answers. The
// read needs nothing but the role; which sections apply (branch, project,
// version) is decided when the row is applied. Move-only. A fetch that is
// dropped untaken waits for its thread, so that none outlives its owner (a
// fork must not find it running).
class AdminConfigFetch {
 public:
  AdminConfigFetch() = default;
  AdminConfigFetch(AdminConfigFetch&&) = default;
  AdminConfigFetch& operator=(AdminConfigFetch&&) = default;
  ~AdminConfigFetch() = default;

  // Starts the read with a client of its own for `role`; nothing is started
  // when the role has no result store. The thread logs nothing; the outcome
  // is logged where it is applied. With `after`, the read waits for it (the
  // check of the store's daemon) and reads nothing when it failed: the
  // process then ends on that failure.
  static AdminConfigFetch start(const env::RoleConfig& role, std::shared_future<infra::Result<void>> after = {});

  // Whether a read was started and not yet taken.
  bool pending() const { return row_.valid(); }
  // The read's outcome, once, after its thread has ended (a client that
  // could not be made counts as a failed read).
  api::Result<api::Config> take();

 private:
  std::future<api::Result<api::Config>> row_;
};

// The admin section a selector applies: "canary" when asked for, or for a
// version with "-" or "+" or more than two "."; else "post-merge" on the master
// branch and "pre-merge" elsewhere.
std::string_view choose_admin_section(bool canary, std::string_view package_version, bool on_master_branch);

// One override: nothing when `value` is absent, else logs (info) "Overriding
// config value {name}={value} from {section} {source} config source" and
// stores it, even when equal.
void update_config_value(bool& target, std::optional<bool> value, std::string_view section, std::string_view source,
                         std::string_view name);

// Applies the five switches (skip_redundant, work_stealing,
// adaptive_parallelization, track_caches, always_coverage, in that order) of
// `overrides` with the given section and source texts.
void apply_admin_config(SessionConfig& config, const api::AdminConfig& overrides, std::string_view section,
                        std::string_view source);

// Applies the section of `selector` chosen by `choose_admin_section`; `source`
// is "global" or "project".
void update_from_project_config(SessionConfig& config, const api::ConfigSelector& selector, std::string_view source);

// Applies a parsed admin document: the global selector, then the selector of
// the project's URI when the document has one.
void apply_admin_config_map(SessionConfig& config, const api::AdminConfigMap& map);

// Fetches the admin row through `client` and applies it. Never fails: "No
// admin config found in DB" (info) when the row cannot be had, "Failed to
// parse admin config from DB" (info) when its "value" is missing or does not
// parse; the configuration is then unchanged.
void update_from_admin_config(SessionConfig& config, api::ChClientSync& client);
// The same with the row's outcome already in hand.
void update_from_admin_config_row(SessionConfig& config, const api::Result<api::Config>& row);

// The command-line overrides (section and source "cli"), then the rule that
// `ignore_baseline` beats `skip_redundant` (logged as a warning).
void apply_cli_overrides(SessionConfig& config, const api::AdminConfig& cli_overrides);

// The master's start-up sequence after the job row exists: the admin
// configuration when `client` is given (no result store: skipped), the
// command-line overrides, the project registry, and the baseline rule.
void apply_master_overrides(SessionConfig& config, const api::AdminConfig& cli_overrides, api::ChClientSync* client);
// The same with the admin row read by `fetch` when it is pending, else
// through `client` as above.
void apply_master_overrides(SessionConfig& config, const api::AdminConfig& cli_overrides, AdminConfigFetch& fetch,
                            api::ChClientSync* client);

// Configures the process tracer with this configuration's tracer settings, a
// copy of the role, the process name, the job id, console output on, and the
// parent span; returns it.
tracer::Tracer& init_tracer(const SessionConfig& config, std::string process_name, db::Uuid job_id,
                            std::optional<uint64_t> parent_span);

// What vassals, workers and app processes need of the options, in wire order.
struct RunConfig {
  tracer::TracerConfig tracer_config;
  bool track_caches = false;
  bool spare_switch_1 = false;
  uint64_t max_worker_mem_mb = 0;
  bool spare_switch_2 = false;
  bool skip_redundant = false;
  bool spare_switch_3 = false;
  bool discover_deps = false;
  bool keep_modules = false;
  bool tiny_tests = false;
  core::CompressType compress_type = core::CompressType::Lz4;
  bool forward_pytest_reports = false;
  bool disable_sensors = false;
  bool always_coverage = false;

  static RunConfig from(const SessionConfig& config);
  // Writes the 14 fields into the same fields of `config`.
  void apply_to(SessionConfig& config) const;

  bool operator==(const RunConfig&) const = default;
};

// Appends the compact form: the tracer settings' five bytes, booleans as one
// byte, `max_worker_mem_mb` and `compress_type` as varints.
void write_run_config(const RunConfig& rc, infra::CodecWriter& w);
// Reads one record: UnexpectedEof when the input ends early, InvalidData for a
// boolean byte other than 0 or 1 or an unknown compression index.
infra::Result<RunConfig> read_run_config(infra::CodecReader& r);

}  // namespace quon::live
