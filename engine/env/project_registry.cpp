/*
 * Converts the registry between JSON text and an in-memory map, and updates it on disk. Recording
 * runs in two stages: an unlocked look at the stored map and the project's configuration decides
 * whether there is work to do, then the update takes the lock, reads the file again and writes
 * only if the entry still differs. The map from the first look is never reused for the write.
 * Errors travel as results up to reading and recording, which turn them into an empty map or a
 * warning.
 */
#include "env/project_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "env/atomic_write.hpp"
#include "env/env_home.hpp"
#include "env/project_config.hpp"
#include "env/read_file.hpp"
#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/unique_fd.hpp"

namespace quon::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROJECT_REGISTRY_LOG_TARGET = "quon_env::project_registry";

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string parser_text(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string_view json_type_name(const nlohmann::json& j) { return j.type_name(); }

}  // namespace

infra::Result<ProjectRegistry> ProjectRegistry::from_json(std::string_view text) {
  int by_uri_keys = 0;
  // Top-level keys arrive at depth 1; the parser itself keeps only the last
  // of repeated keys, so a repeated "by_uri" is counted here.
  nlohmann::json::parser_callback_t count_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    // A "by_uri" nested inside another key's value arrives at a greater depth and is not counted.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == "by_uri")
      ++by_uri_keys;
    // Returning false would drop the key from the parsed document.
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), count_keys);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(infra::Error::invalid_data(parser_text(e)));
  }
  // find() on a non-object just reports "not found", so without this check `[]` would read as an
  // empty registry and the next update would overwrite it.
  if (!doc.is_object())
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("invalid type: {}, expected struct ProjectRegistry", json_type_name(doc))));
  if (by_uri_keys > 1) return std::unexpected(infra::Error::invalid_data("duplicate field `by_uri`"));

  ProjectRegistry reg;
  auto it = doc.find("by_uri");
  if (it == doc.end()) return reg;
  if (!it->is_object())
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("invalid type: {}, expected a map of project URI to directory", json_type_name(*it))));
  // One value of the wrong type fails the whole parse, so an update cannot silently drop that
  // entry.
  for (auto& [uri, dir] : it->items()) {
    if (!dir.is_string())
      return std::unexpected(infra::Error::invalid_data(
          fmt::format("invalid type: {} for project {}, expected a directory string", json_type_name(dir), uri)));
    reg.by_uri.insert_or_assign(uri, dir.get<std::string>());
  }
  return reg;
}

infra::Result<std::string> ProjectRegistry::to_json() const {
  std::string out = "{\n  \"by_uri\": {";
  bool first = true;
  for (const auto& [uri, dir] : by_uri) {
    // dump() throws on invalid UTF-8 by default; checking first keeps the failure in the result.
    if (!infra::is_valid_utf8(uri) || !infra::is_valid_utf8(dir))
      return std::unexpected(infra::Error::invalid_data("path contains invalid UTF-8 characters"));
    out += first ? "\n" : ",\n";
    first = false;
    out += "    ";
    out += nlohmann::json(uri).dump();
    out += ": ";
    out += nlohmann::json(dir).dump();
  }
  // Only a non-empty map gets this line break, which keeps the empty form as `{}`.
  if (!first) out += "\n  ";
  out += "}\n}";
  return out;
}

bool ProjectRegistry::maps_to(std::string_view uri, const fs::path& directory) const {
  auto it = by_uri.find(uri);
  // The comparison is purely lexical: "/a//b" equals "/a/b", but "/a/b/" does not, and symbolic
  // links are not resolved.
  return it != by_uri.end() && fs::path(it->second) == directory;
}

infra::Result<fs::path> registry_path() {
  auto root = QUON_TRY(envs_root());
  return root / PROJECTS_FILE_NAME;
}

ProjectRegistry read_registry() {
  auto path = registry_path();
  if (!path) return {};
  auto text = read_whole_file(*path, path->string());
  // Zero bytes are not valid JSON, so an empty file must be caught before parsing or it would be
  // reported as corrupt.
  if (!text || text->empty()) return {};
  auto reg = ProjectRegistry::from_json(*text);
  if (!reg) {
    QUON_LOG_WARN(PROJECT_REGISTRY_LOG_TARGET, "project registry at {} is corrupt, ignoring: {}", path->string(),
                  reg.error().to_string());
    return {};
  }
  return std::move(*reg);
}

infra::Result<bool> update_registry_file(const fs::path& path, std::string_view uri, const fs::path& directory) {
  // The directory must exist before the lock file can be created in it. A bare file name has no
  // parent to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          infra::Error::from_errno(ec.value(), fmt::format("create {}", path.parent_path().string())));
  }

  fs::path lock_path = path;
  lock_path += ".lock";
  // Closing the descriptor drops the lock.
  infra::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock) return std::unexpected(infra::Error::last_os_error(fmt::format("open {}", lock_path.string())));
  // Blocks until the current holder lets go; a signal can interrupt the wait, which then starts
  // again.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved at once, because building the message may change errno.
    int err = errno;
    return std::unexpected(
        infra::Error(infra::error_kind_from_errno(err),
                     fmt::format("flock {}: {}", lock_path.string(), infra::errno_description(err))));
  }

  auto text = read_whole_file(path, path.string());
  // Only a missing file may count as empty. Going on after another read error would replace
  // entries that were never seen.
  if (!text && text.error().kind() != infra::ErrorKind::NotFound) return std::unexpected(text.error());
  // A default-constructed result holds an empty registry, not an error.
  auto parsed = text && !text->empty() ? ProjectRegistry::from_json(*text) : infra::Result<ProjectRegistry>();
  if (!parsed)
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("project registry at {} is corrupt: {}", path.string(), parsed.error().to_string())));
  ProjectRegistry& reg = *parsed;
  // Repeated under the lock because another process may have recorded the same entry since the
  // caller looked.
  if (reg.maps_to(uri, directory)) return false;

  reg.by_uri.insert_or_assign(std::string(uri), directory.native());
  // Serialising comes before the write, so a path that is not UTF-8 leaves the old file untouched.
  auto bytes = QUON_TRY_CTX(reg.to_json(), "serialize registry");
  QUON_TRY(atomic_write(path, bytes));
  return true;
}

void record_project(std::string_view uri, const fs::path& directory) {
  if (uri.empty()) return;
  // Spares the usual repeat run the configuration read and the lock. A stale answer here is
  // harmless when it leads on to the update, which checks again.
  if (read_registry().maps_to(uri, directory)) return;

  // Only a project whose configuration file carries a URI is recorded.
  auto config = read_quon_config(directory / ".quon" / "config.yaml");
  if (!config || config->project.uri.empty()) return;

  auto path = registry_path();
  // A failure to find the path takes the same result type, so both kinds of failure end in the one
  // warning below.
  infra::Result<bool> done =
      path ? update_registry_file(*path, uri, directory) : infra::Result<bool>(std::unexpected(path.error()));
  if (!done)
    QUON_LOG_WARN(PROJECT_REGISTRY_LOG_TARGET, "could not update project registry for {}: {}", uri,
                  done.error().to_string());
}

}  // namespace quon::env
