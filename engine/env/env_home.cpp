/*
 * Resolves an environment's directory from process variables, the user database and a small key
 * file. The lookups build on each other: the home directory gives the root, the root holds the
 * file with the current id, and that id is checked before it becomes a path. A missing home
 * directory is an error that travels up the chain, while an unreadable key file just yields no
 * keys and so leads to the default id.
 */
#include "env/env_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "infra/lossy_utf8.hpp"

namespace quon::env {

namespace fs = std::filesystem;

infra::Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed size. The strings in `pw`
  // point into this buffer, so it must live until the path is copied out.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also returns 0 and leaves `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::unexpected(infra::Error::not_found("Cannot determine home directory: set HOME or QUON_HOME"));
}

infra::Result<fs::path> envs_root() {
  auto home = QUON_TRY(home_dir());
  return home / ".quon";
}

infra::Result<std::optional<std::string>> current_env_id() {
  auto root = QUON_TRY(envs_root());
  EnvMap keys = read_env_file(root / "default.env");
  auto it = keys.find("ENV");
  if (it == keys.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

bool is_valid_env_id(std::string_view env_id) {
  return env_id.find('/') == std::string_view::npos && env_id.find("..") == std::string_view::npos &&
         env_id.find('\0') == std::string_view::npos;
}

infra::Result<fs::path> get_env_home_for(std::string_view env_id) {
  if (!is_valid_env_id(env_id))
    return std::unexpected(infra::Error::invalid_input(
        fmt::format("Invalid environment id '{}': an id must not hold '/' or '..'", env_id)));
  auto root = QUON_TRY(envs_root());
  return root / fmt::format("{}.env", env_id);
}

infra::Result<fs::path> get_env_home() {
  if (const char* home = std::getenv("QUON_HOME")) return fs::path(home);
  auto id = QUON_TRY(current_env_id());
  // An id from the file passes the same check as a caller's: "ENV=../../etc" fails here. An empty
  // value still counts and gives ".env", not "run.env".
  return get_env_home_for(id.value_or("run"));
}

EnvMap parse_env_text(std::string_view text) {
  EnvMap keys;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(infra::trim_unicode_whitespace(line.substr(0, eq)));
    keys.insert_or_assign(std::move(key), std::string(infra::trim_unicode_whitespace(line.substr(eq + 1))));
  }
  return keys;
}

EnvMap read_env_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  std::string bytes = std::move(text).str();
  // One bad byte drops the whole file, even valid lines before it.
  if (!infra::is_valid_utf8(bytes)) return {};
  return parse_env_text(bytes);
}

}  // namespace quon::env
