// Where environments live, and the KEY=VALUE environment files.
//
// Environments live per user under the environments root, `~/.quon`. Each has
// an id and a home directory "<id>.env" in the root; the file `default.env` in
// the root names the current id under the key `ENV`. `QUON_HOME`, when set,
// names the current home directly. Every call reads the process environment
// and the files afresh; nothing is cached, and no directory is created.
//
// Environment files are UTF-8 text, one KEY=VALUE per line: split at the first
// '=', key and value trimmed of Unicode white space, lines without '=' ignored
// (there is no comment syntax, quotes are kept), the last of repeated keys
// wins. A missing, unreadable or non-UTF-8 file reads as no keys.
//
// An environment id that holds "/" or ".." is refused (kind InvalidInput), so
// that no id names a directory outside the environments root.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "infra/error.hpp"

namespace quon::env {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// The user's home directory: `HOME` when set and not empty, else the user
// database. Fails (NotFound) with "Cannot determine home directory: set HOME or
// QUON_HOME".
infra::Result<std::filesystem::path> home_dir();

// The home directory joined with ".quon".
infra::Result<std::filesystem::path> envs_root();

// The value of `ENV` in `default.env` of the root (an empty value counts), or
// none when the file or the key is missing.
infra::Result<std::optional<std::string>> current_env_id();

// `QUON_HOME` when set; otherwise the home of the current id, or of "run"
// when there is none.
infra::Result<std::filesystem::path> get_env_home();

// The environments root joined with "<id>.env".
infra::Result<std::filesystem::path> get_env_home_for(std::string_view env_id);

// Whether `env_id` may name an environment home (holds no "/" and no "..").
bool is_valid_env_id(std::string_view env_id);

// The keys of an environment file; see above.
EnvMap read_env_file(const std::filesystem::path& path);

// The keys of environment-file text (valid UTF-8).
EnvMap parse_env_text(std::string_view text);

}  // namespace quon::env
