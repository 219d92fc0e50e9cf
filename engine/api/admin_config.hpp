// Admin configuration: run options that administrators of the result store
// switch centrally, for every project or per project, and separately for runs
// before a merge, after a merge and of canary versions.
//
// They write rows into the ClickHouse table `configs` (this system only reads
// it); the newest row of the type "admin_config" is in force, and its `data`
// entry "value" holds a JSON document:
//
//   {"global":   {"pre_merge": {...}, "post_merge": {...}, "canary": {...}},
//    "projects": {"<project uri>": {"pre_merge": ..., "post_merge": ..., "canary": ...}}}
//
// Each section is an `AdminConfig` object whose keys are all optional; a
// missing key and null both leave the run option unchanged. Reading is
// strict: member names are matched exactly and unknown ones skipped, a name
// given twice in one object is an error ("duplicate field `x`"), a missing
// required key is an error ("missing field `x`"), a value of the wrong type is
// an error, and every record may also be written as an array of its values
// in the order of its fields (exactly that many). Any error rejects the whole
// document.
//
//   auto row = get_config(*sync.runtime(), sync.client, ADMIN_CONFIG_TYPE);
//   if (!row) ...                     // NotFound: no row of the type
//   auto map = parse_admin_config_row(*row);
//
// The type reaches the server only as a bound query parameter.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/ch_client.hpp"
#include "api/error.hpp"
#include "db/row_codec.hpp"
#include "infra/result.hpp"

namespace quon::api {

inline constexpr std::string_view ADMIN_CONFIG_TYPE = "admin_config";

// A row of the table `configs`. Read by column name when the result carries a
// header, in this order otherwise.
struct Config {
  static constexpr std::string_view NAME = "Config";
  static constexpr std::array<std::string_view, 5> COLUMNS = {"type", "name", "data", "admin_id", "time"};

  std::string type;      // the kind of configuration ("admin_config")
  std::string name;      // given by the writer; unused here
  db::StringMap data;    // the payload; "value" holds the admin document
  std::string admin_id;  // who wrote the row; unused here
  db::UtcTime time{};    // when the row was written; the newest is in force

  QUON_ROW_FIELDS(type, name, data, admin_id, time)

  bool operator==(const Config&) const = default;
};

// Optional run-option switches, as stored and as given on the command line.
// `optimize_registries`, `processes_per_node` and `track_mutable_globals` are
// read and kept but switch nothing.
struct AdminConfig {
  std::optional<bool> skip_redundant = std::nullopt;  // JSON key also accepted as "exclude_redundant"
  std::optional<bool> optimize_registries = std::nullopt;
  std::optional<bool> adaptive_parallelization = std::nullopt;
  std::optional<bool> work_stealing = std::nullopt;
  std::optional<uint64_t> processes_per_node = std::nullopt;
  std::optional<bool> track_caches = std::nullopt;
  std::optional<bool> track_mutable_globals = std::nullopt;
  std::optional<bool> always_coverage = std::nullopt;

  bool operator==(const AdminConfig&) const = default;
};

// The three sections of one scope.
struct ConfigSelector {
  AdminConfig pre_merge;   // release versions, on a branch other than master
  AdminConfig post_merge;  // release versions, on the master branch
  AdminConfig canary;      // pre-release, build-tagged or non-standard versions, or asked for

  bool operator==(const ConfigSelector&) const = default;
};

struct AdminConfigMap {
  ConfigSelector global;                                     // every project
  std::unordered_map<std::string, ConfigSelector> projects;  // by project URI

  bool operator==(const AdminConfigMap&) const = default;
};

// Why a document was refused.
class AdminConfigError {
 public:
  explicit AdminConfigError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const std::string& to_string() const { return message_; }
  bool operator==(const AdminConfigError&) const = default;

 private:
  std::string message_;
};

// The newest row of the type ("SELECT * FROM configs WHERE type = ? ORDER BY
// time DESC LIMIT 1"), blocking on `rt`. NotFound when there is none; Db for
// any failure of the query (network, server, header or row decoding).
Result<Config> get_config(ChRuntime& rt, const ChClient& client, std::string_view type);

// Reads the JSON text of an admin document.
infra::Expected<AdminConfigMap, AdminConfigError> parse_admin_config(std::string_view json);

// Reads the document in the row's "value" entry; a row without it fails
// ("missing entry `value`").
infra::Expected<AdminConfigMap, AdminConfigError> parse_admin_config_row(const Config& row);

}  // namespace quon::api
