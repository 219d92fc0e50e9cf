/*
 * Fetches the newest configuration row of a type from ClickHouse and turns JSON text into an
 * AdminConfigMap. Reading has two stages: the JSON parser builds a document tree while a callback
 * watches for repeated member names, then nested readers walk that tree from map to selector to
 * section to single value. The first reader that fails ends the walk, so a caller gets either a
 * complete map or one error message.
 */
#include "api/admin_config.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/debug_quote.hpp"

namespace quon::api {

namespace {

using json = nlohmann::json;
using Fail = std::unexpected<AdminConfigError>;

Fail fail(std::string message) { return Fail(AdminConfigError(std::move(message))); }

// What a value is, as the type errors name it.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // The parser stores -1 as signed and 1 as unsigned, so each needs its own getter to print its
    // full range.
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", infra::debug_quote(v.get_ref<const std::string&>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Null succeeds with an empty optional, just as a missing key leaves the field. Numbers are not
// converted: 1 is an error, not true.
infra::Expected<std::optional<bool>, AdminConfigError> read_bool(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>();
  return fail(fmt::format("invalid type: {}, expected a boolean", describe(v)));
}

// A literal beyond 64 bits, such as 18446744073709551616, is stored by the parser as floating
// point and so ends at the last line as an invalid type.
infra::Expected<std::optional<uint64_t>, AdminConfigError> read_u64(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A literal with a minus sign is stored as signed: -0 passes here as 0, while -1 goes on to the
  // next line as an invalid value.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());  // "-0"
  if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u64", describe(v)));
  return fail(fmt::format("invalid type: {}, expected u64", describe(v)));
}

// A record given as an object or as an array of exactly `n` values.
infra::Expected<void, AdminConfigError> check_record(const json& v, std::string_view name, size_t n) {
  if (v.is_object()) return {};
  if (v.is_array()) {
    if (v.size() != n)
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, n));
    return {};
  }
  return fail(fmt::format("invalid type: {}, expected struct {}", describe(v), name));
}

infra::Expected<AdminConfig, AdminConfigError> read_admin_config(const json& v) {
  QUON_TRY(check_record(v, "AdminConfig", 8));
  AdminConfig out;
  // The fields in declared order, with the names they are read under.
  struct BoolField {
    // A pointer to member lets one loop fill any of the bool fields.
    std::optional<bool> AdminConfig::* member;
    std::string_view name;
  };
  // The array form pairs entry i with bool_pos[i] below, so a change of order or length here must
  // be made there too.
  const BoolField bools[] = {
      {&AdminConfig::skip_redundant, "skip_redundant"},
      {&AdminConfig::optimize_registries, "optimize_registries"},
      {&AdminConfig::adaptive_parallelization, "adaptive_parallelization"},
      {&AdminConfig::work_stealing, "work_stealing"},
      {&AdminConfig::track_caches, "track_caches"},
      {&AdminConfig::track_mutable_globals, "track_mutable_globals"},
      {&AdminConfig::always_coverage, "always_coverage"},
  };
  if (v.is_array()) {
    // Positions: the seven bools around processes_per_node at index 4.
    const size_t bool_pos[] = {0, 1, 2, 3, 5, 6, 7};
    // i counts bool fields, not positions: i = 4 is track_caches, read from v[5]. check_record has
    // already ensured eight elements, so every index exists.
    for (size_t i = 0; i < 7; ++i) {
      auto b = QUON_TRY(read_bool(v[bool_pos[i]]));
      out.*(bools[i].member) = b;
    }
    auto p = QUON_TRY(read_u64(v[4]));
    out.processes_per_node = p;
    return out;
  }
  // The two spellings are different JSON names, so the duplicate watch lets them pass; without
  // this check the one visited last would win.
  if (v.contains("skip_redundant") && v.contains("exclude_redundant")) return fail("duplicate field `skip_redundant`");
  for (const auto& [key, value] : v.items()) {
    if (key == "processes_per_node") {
      auto p = QUON_TRY(read_u64(value));
      out.processes_per_node = p;
      continue;
    }
    const std::string_view name = key == "exclude_redundant" ? std::string_view("skip_redundant") : key;
    // A name that matches no entry leaves the loop without effect, so the value of an unknown
    // member is never checked.
    for (const auto& f : bools) {
      if (f.name != name) continue;
      auto b = QUON_TRY(read_bool(value));
      out.*(f.member) = b;
    }
  }
  return out;
}

// A required member, or the missing-field error.
infra::Expected<const json*, AdminConfigError> member(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", name));
  // The pointer leads into the caller's document and is valid only while that document lives
  // unchanged.
  return &*it;
}

// An object must name all three sections, though each may be empty. A null section is refused,
// because read_admin_config takes only an object or an array.
infra::Expected<ConfigSelector, AdminConfigError> read_selector(const json& v) {
  QUON_TRY(check_record(v, "ConfigSelector", 3));
  ConfigSelector out;
  // Parallel to names below, and also the order of the array form.
  AdminConfig ConfigSelector::* const fields[] = {&ConfigSelector::pre_merge, &ConfigSelector::post_merge,
                                                  &ConfigSelector::canary};
  const std::string_view names[] = {"pre_merge", "post_merge", "canary"};
  for (size_t i = 0; i < 3; ++i) {
    const json* item = nullptr;
    if (v.is_array()) {
      item = &v[i];
    } else {
      auto m = QUON_TRY(member(v, names[i]));
      item = m;
    }
    auto c = QUON_TRY(read_admin_config(*item));
    out.*fields[i] = std::move(c);
  }
  return out;
}

infra::Expected<AdminConfigMap, AdminConfigError> read_map(const json& v) {
  QUON_TRY(check_record(v, "AdminConfigMap", 2));
  const json* global = nullptr;
  const json* projects = nullptr;
  if (v.is_array()) {
    global = &v[0];
    projects = &v[1];
  } else {
    auto g = QUON_TRY(member(v, "global"));
    auto p = QUON_TRY(member(v, "projects"));
    global = g;
    projects = p;
  }
  AdminConfigMap out;
  auto g = QUON_TRY(read_selector(*global));
  out.global = std::move(g);
  // Projects are keyed by URI and have no field order, so unlike the records around them they
  // cannot be written as an array.
  if (!projects->is_object()) return fail(fmt::format("invalid type: {}, expected a map", describe(*projects)));
  for (const auto& [uri, sel] : projects->items()) {
    auto s = QUON_TRY(read_selector(sel));
    out.projects.emplace(uri, std::move(s));
  }
  return out;
}

}  // namespace

Result<Config> get_config(ChRuntime& rt, const ChClient& client, std::string_view type) {
  auto row =
      client.query("SELECT * FROM configs WHERE type = ? ORDER BY time DESC LIMIT 1").bind(type).fetch_one<Config>(rt);
  // Only an empty result becomes NotFound; other failures are returned as they came.
  if (!row && row.error().db() && row.error().db()->kind() == ChError::Kind::RowNotFound)
    return std::unexpected(Error::not_found());
  return row;
}

infra::Expected<AdminConfigMap, AdminConfigError> parse_admin_config(std::string_view text) {
  // The reader keeps the last of two equal member names; the names of every
  // object are collected here so that a repeated one rejects the document.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // The last set belongs to the innermost open object, so equal names at different depths do not
  // clash: {"a": {"a": 1}} uses two sets.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // True keeps the value and lets parsing go on after a duplicate, so a later syntax error is
    // reported instead of it.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  // Checked before the walk, so a repeated name inside an unknown member also rejects the
  // document.
  if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
  return read_map(doc);
}

infra::Expected<AdminConfigMap, AdminConfigError> parse_admin_config_row(const Config& row) {
  const auto it = row.data.find("value");
  if (it == row.data.end()) return fail("missing entry `value`");
  return parse_admin_config(it->second);
}

}  // namespace quon::api
