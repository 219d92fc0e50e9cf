// The project registry: where each project lives on this machine.
//
// A small per-user file, `projects.json` in the environments root (`~/.quon`),
// maps project URIs to project directories. The master session records its
// root project when it starts; recording is best effort and never fails the
// run (failures are logged as warnings under "quon_env::project_registry").
//
//   record_project("git@example.com:org/repo.git", "/home/me/repo");
//   ProjectRegistry r = read_registry();   // r.by_uri["git@example.com:org/repo.git"]
//
// The file is always replaced whole through `atomic_write`, so readers without
// a lock see the old file or the new one. Writers serialise their
// read-modify-write through an exclusive lock on the separate, never-replaced
// file `projects.json.lock` beside it: a lock on the registry file itself would
// be held on a file that the first writer renames away, and a second writer
// waiting on it would then read stale content and drop the first one's entry.
// A registry that does not parse is never overwritten.
//
// File layout (entries in no particular order, no line break at the end):
//
//   {
//     "by_uri": {
//       "<uri>": "<directory>",
//       "<uri>": "<directory>"
//     }
//   }
//
// and `{\n  "by_uri": {}\n}` when empty.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infra/error.hpp"

namespace quon::env {

inline constexpr std::string_view PROJECTS_FILE_NAME = "projects.json";
inline constexpr std::string_view PROJECTS_LOCK_FILE_NAME = "projects.json.lock";

struct ProjectRegistry {
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Project URI -> project directory (the path's bytes).
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> by_uri;

  // Reads registry JSON: an object whose key "by_uri" (optional; missing
  // reads as empty) holds an object of URI -> directory strings; other keys
  // are skipped. Fails (InvalidData) with the parser's text, or with
  // "duplicate field `by_uri`".
  static infra::Result<ProjectRegistry> from_json(std::string_view text);

  // The file's bytes in the layout above. Fails (InvalidData) with
  // "path contains invalid UTF-8 characters" when a directory (or URI) is not
  // valid UTF-8.
  infra::Result<std::string> to_json() const;

  // Whether `uri` is mapped to a path equal to `directory` (compared by path
  // elements).
  bool maps_to(std::string_view uri, const std::filesystem::path& directory) const;
};

// `envs_root()` joined with "projects.json".
infra::Result<std::filesystem::path> registry_path();

// The registry as stored. Never fails: a missing, unreadable or empty file
// reads as empty silently; a corrupt one as empty with the warning
// "project registry at {} is corrupt, ignoring: {}".
ProjectRegistry read_registry();

// Records `uri` -> `directory`. Does nothing for an empty URI, for an entry
// already equal, or when `directory/.quon/config.yaml` cannot be read or holds
// an empty URI. Never fails: update failures are logged at warn level as
// "could not update project registry for {}: {}".
void record_project(std::string_view uri, const std::filesystem::path& directory);

// The locked read-modify-write of the registry file at `path`: creates its
// directory, locks `<path>.lock`, reads and parses `path` (missing or empty:
// empty registry; corrupt: the error "project registry at {} is corrupt: {}",
// and the file stays as it is), and when the entry differs writes the whole
// registry with `atomic_write`. Returns whether the file was written.
infra::Result<bool> update_registry_file(const std::filesystem::path& path, std::string_view uri,
                                         const std::filesystem::path& directory);

}  // namespace quon::env
