#include "py/py_session_config.hpp"

#include <unistd.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "env/atomic_write.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::py {

namespace {

infra::Result<std::string> utf8_path(const std::filesystem::path& p) {
  if (!infra::is_valid_utf8(p.native()))
    return std::unexpected(infra::Error::invalid_data("path contains invalid UTF-8 characters"));
  return p.native();
}

}  // namespace

infra::Result<std::string> venv_json(const PyVenv& venv) {
  // Paths are checked before they reach the JSON writer, which would refuse
  // invalid UTF-8 by throwing.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["dir"] = QUON_TRY(utf8_path(venv.dir));
  auto dirs = nlohmann::ordered_json::array();
  for (const auto& d : venv.last_import_dirs) {
    auto s = QUON_TRY(utf8_path(d));
    dirs.push_back(s);
  }
  j["last_import_dirs"] = std::move(dirs);
  j["python_version"] = {venv.python_version[0], venv.python_version[1], venv.python_version[2]};
  auto exts = nlohmann::ordered_json::array();
  for (const auto& e : venv.bin_exts) {
    if (!infra::is_valid_utf8(e)) return std::unexpected(infra::Error::invalid_data("invalid UTF-8 in bin_exts"));
    exts.push_back(e);
  }
  j["bin_exts"] = std::move(exts);
  return j.dump(2);
}

infra::Result<void> PySessionConfig::save() const {
  const env::Project* project = workspace.root_project().get();
  if (project == nullptr) return std::unexpected(infra::Error::not_found("no project to save venv.json in"));
  if (auto saved = project->save(); !saved)
    QUON_LOG_WARN(SESSION_CONFIG_LOG_TARGET, "Failed to save project config: {}", saved.error().to_string());

  const std::filesystem::path dir = project->root / ".quon";
  const std::filesystem::path venv_path = dir / "venv.json";
  // The file is replaced through a temporary beside it; when that cannot be
  // created (no directory, no permission) nothing is written, as before a
  // session that cannot record its interpreter.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    QUON_LOG_WARN(SESSION_CONFIG_LOG_TARGET, "Cannot write {}: {}", venv_path.native(),
                  infra::Error::last_os_error().to_string());
    return {};
  }
  auto text = QUON_TRY_CTX(venv_json(venv), "Failed to write venv.json");
  QUON_TRY_CTX(env::atomic_write(venv_path, text), "Failed to write venv.json");
  QUON_TRY_CTX(env::atomic_write(dir / ".gitignore", QUON_GITIGNORE), "Failed to write .gitignore");
  QUON_LOG_INFO(SESSION_CONFIG_LOG_TARGET, "Saved venv: {}", venv_path.native());
  return {};
}

}  // namespace quon::py
