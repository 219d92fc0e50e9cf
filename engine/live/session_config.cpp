/*
 * Settles the options of a run by layering overrides onto a SessionConfig, then packs the subset
 * that other processes need. The admin row is read either through a client or early by
 * AdminConfigFetch, and both ways end in update_from_admin_config_row. That parses the row and
 * applies the global and then the project selector; the command line follows, and the baseline
 * rule runs last. RunConfig copies fields out of and back into SessionConfig, and its writer and
 * reader must agree on field order because the bytes carry no tags.
 */
#include "live/session_config.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "env/project_registry.hpp"
#include "infra/log.hpp"
#include "tracer/tracer.hpp"

namespace quon::live {

namespace {

constexpr std::string_view SECTION_PRE_MERGE = "pre-merge";
constexpr std::string_view SECTION_POST_MERGE = "post-merge";
constexpr std::string_view SECTION_CANARY = "canary";

// The pointer refers into `map` and is good only while the map lives. Null means no workspace, no
// root project or no entry for its URI, and the caller then applies the global selector alone.
const api::ConfigSelector* project_selector(const SessionConfig& config, const api::AdminConfigMap& map) {
  if (!config.workspace || !config.workspace->root_project()) return nullptr;
  auto it = map.projects.find(config.workspace->root_project()->uri());
  return it == map.projects.end() ? nullptr : &it->second;
}

// Has to run after the last override, because an admin or command-line value can still turn
// skip_redundant on.
void enforce_baseline_rule(SessionConfig& config) {
  if (config.ignore_baseline && config.skip_redundant) {
    QUON_LOG_WARN(SESSION_CONFIG_LOG_TARGET,
                  "ignore_baseline and skip_redundant cannot be used together; ignoring skip_redundant");
    config.skip_redundant = false;
  }
}

}  // namespace

namespace {

// Shared by SessionConfig and AdminConfigFetch::start, so both judge a role by the same test.
bool role_has_result_store(const env::RoleConfig& role) {
  return role.env.typ != env::EnvType::Offline && !role.env.db_addr.empty();
}

}  // namespace

bool SessionConfig::has_result_store() const { return role_has_result_store(role_config); }

AdminConfigFetch AdminConfigFetch::start(const env::RoleConfig& role, std::shared_future<infra::Result<void>> after) {
  AdminConfigFetch f;
  if (!role_has_result_store(role)) return f;
  auto read = [role, after = std::move(after)]() -> api::Result<api::Config> {
    // An invalid future means there is no check to wait for. A failed check is turned into
    // not_found, which update_from_admin_config_row handles like a missing row.
    if (after.valid() && !after.get()) return std::unexpected(api::Error::not_found());
    auto client = QUON_TRY(api::ChClientSync::create(role));
    auto rt = client.runtime();
    return api::get_config(*rt, client.client, api::ADMIN_CONFIG_TYPE);
  };
  try {
    f.row_ = std::async(std::launch::async, std::move(read));
  } catch (const std::system_error&) {
    // No thread to be had: the read waits for `take`, on the caller's thread.
    f.row_ = std::async(std::launch::deferred, std::move(read));
  }
  return f;
}

// Blocks until the outcome is there and leaves the future invalid, so pending() turns false. Call
// it only while pending() is true, as get() on an invalid future is undefined behaviour.
api::Result<api::Config> AdminConfigFetch::take() { return row_.get(); }

std::string_view choose_admin_section(bool canary, std::string_view package_version, bool on_master_branch) {
  const auto dots = std::count(package_version.begin(), package_version.end(), '.');
  const bool pre_release = package_version.find_first_of("-+") != std::string_view::npos || dots > 2;
  if (canary || pre_release) return SECTION_CANARY;
  return on_master_branch ? SECTION_POST_MERGE : SECTION_PRE_MERGE;
}

void update_config_value(bool& target, std::optional<bool> value, std::string_view section, std::string_view source,
                         std::string_view name) {
  // An absent value keeps what a lower layer set, which lets each section name only the switches
  // it changes.
  if (!value) return;
  QUON_LOG_INFO(SESSION_CONFIG_LOG_TARGET, "Overriding config value {}={} from {} {} config source", name,
                *value ? "true" : "false", section, source);
  target = *value;
}

void apply_admin_config(SessionConfig& config, const api::AdminConfig& o, std::string_view section,
                        std::string_view source) {
  update_config_value(config.skip_redundant, o.skip_redundant, section, source, "skip_redundant");
  update_config_value(config.scheduler_config.work_stealing, o.work_stealing, section, source, "work_stealing");
  update_config_value(config.adaptive_parallelization, o.adaptive_parallelization, section, source,
                      "adaptive_parallelization");
  update_config_value(config.track_caches, o.track_caches, section, source, "track_caches");
  update_config_value(config.always_coverage, o.always_coverage, section, source, "always_coverage");
}

void update_from_project_config(SessionConfig& config, const api::ConfigSelector& selector, std::string_view source) {
  const bool on_master = config.workspace && config.workspace->is_master_branch();
  const auto section = choose_admin_section(config.canary, config.package_version, on_master);
  const api::AdminConfig& chosen = section == SECTION_CANARY       ? selector.canary
                                   : section == SECTION_POST_MERGE ? selector.post_merge
                                                                   : selector.pre_merge;
  apply_admin_config(config, chosen, section, source);
}

void apply_admin_config_map(SessionConfig& config, const api::AdminConfigMap& map) {
  // Global goes first so the project can override it: with skip_redundant true globally and false
  // for the project, the result is false and both steps are logged.
  update_from_project_config(config, map.global, "global");
  if (const auto* sel = project_selector(config, map)) update_from_project_config(config, *sel, "project");
}

void update_from_admin_config_row(SessionConfig& config, const api::Result<api::Config>& row) {
  if (!row) {
    QUON_LOG_INFO(SESSION_CONFIG_LOG_TARGET, "No admin config found in DB");
    return;
  }
  // The whole document is parsed before any field is written, so a bad one cannot leave the
  // options half changed.
  auto map = api::parse_admin_config_row(*row);
  if (!map) {
    QUON_LOG_INFO(SESSION_CONFIG_LOG_TARGET, "Failed to parse admin config from DB");
    return;
  }
  apply_admin_config_map(config, *map);
}

void update_from_admin_config(SessionConfig& config, api::ChClientSync& client) {
  auto rt = client.runtime();
  update_from_admin_config_row(config, api::get_config(*rt, client.client, api::ADMIN_CONFIG_TYPE));
}

void apply_cli_overrides(SessionConfig& config, const api::AdminConfig& cli_overrides) {
  apply_admin_config(config, cli_overrides, "cli", "cli");
  enforce_baseline_rule(config);
}

void apply_master_overrides(SessionConfig& config, const api::AdminConfig& cli_overrides, api::ChClientSync* client) {
  AdminConfigFetch none;
  // A default-constructed fetch is not pending, so this takes the client path, or reads nothing
  // when `client` is null.
  apply_master_overrides(config, cli_overrides, none, client);
}

void apply_master_overrides(SessionConfig& config, const api::AdminConfig& cli_overrides, AdminConfigFetch& fetch,
                            api::ChClientSync* client) {
  // A pending fetch is used instead of the client, and its failure is not retried there, so the
  // row is applied at most once.
  if (fetch.pending()) {
    update_from_admin_config_row(config, fetch.take());
  } else if (client) {
    update_from_admin_config(config, *client);
  }
  apply_admin_config(config, cli_overrides, "cli", "cli");
  if (config.workspace && config.workspace->root_project()) {
    const auto& project = *config.workspace->root_project();
    env::record_project(project.uri(), project.root);
  }
  enforce_baseline_rule(config);
}

tracer::Tracer& init_tracer(const SessionConfig& config, std::string process_name, db::Uuid job_id,
                            std::optional<uint64_t> parent_span) {
  auto& t = tracer::Tracer::instance();
  t.configure(config.tracer_config, config.role_config, std::move(process_name), job_id, true, parent_span);
  return t;
}

RunConfig RunConfig::from(const SessionConfig& c) {
  // Positional initialisation: the order must match the member declarations in RunConfig. Swapping
  // two neighbouring booleans would still compile and silently exchange their values.
  return RunConfig{c.tracer_config,  c.track_caches,           c.spare_switch_1,  c.max_worker_mem_mb, c.spare_switch_2,
                   c.skip_redundant, c.spare_switch_3,         c.discover_deps,   c.keep_modules,      c.tiny_tests,
                   c.compress_type,  c.forward_pytest_reports, c.disable_sensors, c.always_coverage};
}

void RunConfig::apply_to(SessionConfig& c) const {
  c.tracer_config = tracer_config;
  c.track_caches = track_caches;
  c.spare_switch_1 = spare_switch_1;
  c.max_worker_mem_mb = max_worker_mem_mb;
  c.spare_switch_2 = spare_switch_2;
  c.skip_redundant = skip_redundant;
  c.spare_switch_3 = spare_switch_3;
  c.discover_deps = discover_deps;
  c.keep_modules = keep_modules;
  c.tiny_tests = tiny_tests;
  c.compress_type = compress_type;
  c.forward_pytest_reports = forward_pytest_reports;
  c.disable_sensors = disable_sensors;
  c.always_coverage = always_coverage;
}

// The field order here is the wire format. read_run_config must change in step, or later fields
// are read from the wrong bytes.
void write_run_config(const RunConfig& rc, infra::CodecWriter& w) {
  for (uint8_t b : rc.tracer_config.encode()) w.u8(b);
  w.boolean(rc.track_caches);
  w.boolean(rc.spare_switch_1);
  w.varint(rc.max_worker_mem_mb);
  w.boolean(rc.spare_switch_2);
  w.boolean(rc.skip_redundant);
  w.boolean(rc.spare_switch_3);
  w.boolean(rc.discover_deps);
  w.boolean(rc.keep_modules);
  w.boolean(rc.tiny_tests);
  w.varint(static_cast<uint64_t>(rc.compress_type));
  w.boolean(rc.forward_pytest_reports);
  w.boolean(rc.disable_sensors);
  w.boolean(rc.always_coverage);
}

infra::Result<RunConfig> read_run_config(infra::CodecReader& r) {
  RunConfig rc;
  // Must match the byte count of TracerConfig::encode, as no length is sent.
  std::array<uint8_t, 5> tc{};
  for (auto& b : tc) {
    auto v = QUON_TRY(r.u8());
    b = v;
  }
  auto tracer = tracer::TracerConfig::decode(tc);
  if (!tracer) return std::unexpected(infra::Error::invalid_data("invalid tracer configuration"));
  rc.tracer_config = *tracer;
  infra::Error err = infra::Error::other("");
  bool failed = false;
  // Keeps the first error and makes later calls return without reading, so a run of flags needs
  // one check at its end.
  auto flag = [&](bool& out) {
    if (failed) return;
    auto v = r.boolean();
    if (!v) {
      err = v.error();
      failed = true;
      return;
    }
    out = *v;
  };
  flag(rc.track_caches);
  flag(rc.spare_switch_1);
  // Needed before the varint, which would otherwise read on past a bad boolean and could return
  // its own error in place of the first.
  if (failed) return std::unexpected(err);
  auto mem = QUON_TRY(r.varint<uint64_t>());
  rc.max_worker_mem_mb = mem;
  flag(rc.spare_switch_2);
  flag(rc.skip_redundant);
  flag(rc.spare_switch_3);
  flag(rc.discover_deps);
  flag(rc.keep_modules);
  flag(rc.tiny_tests);
  if (failed) return std::unexpected(err);
  auto ct = QUON_TRY(r.varint<uint64_t>());
  // Checked before the cast, so that an index outside the enum never becomes a CompressType.
  if (ct >= codec_enum_count(core::CompressType{})) {
    return std::unexpected(infra::Error::invalid_data(fmt::format("invalid CompressType index {}", ct)));
  }
  rc.compress_type = static_cast<core::CompressType>(ct);
  flag(rc.forward_pytest_reports);
  flag(rc.disable_sensors);
  flag(rc.always_coverage);
  if (failed) return std::unexpected(err);
  return rc;
}

}  // namespace quon::live
