#include "local_daemon.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "env/ensure_daemon.hpp"
#include "env/env_home.hpp"
#include "session_ctx.hpp"
#include "user_error.hpp"

namespace quon::o3 {

namespace {

PyResult<void> ensure_daemon_or_user_error() {
  env::EnsureDaemonOptions options;
  options.interpreter = interpreter_path();
  if (auto ready = env::ensure_daemon(options); !ready) {
    auto type = QUON_TRY(quon_user_error_type());
    return std::unexpected(PyErr::make(type, ready.error().to_string()));
  }
  return {};
}

}  // namespace

PyResult<env::RoleConfig> load_collector_role(bool offline) {
  bool daemon_checked = false;
  if (!offline) {
    auto env_id = env::current_env_id();
    if (env_id && !env_id->has_value()) {
      QUON_TRY(ensure_daemon_or_user_error());
      daemon_checked = true;
    }
  }
  auto role = QUON_TRY_MAP(env::RoleConfig::load(env::COLLECTOR, offline), os_error);
  if (!offline && !daemon_checked && role.env.typ == env::EnvType::Local) {
    QUON_TRY(ensure_daemon_or_user_error());
  }
  return role;
}

}  // namespace quon::o3
