/*
 * Decides whether the local daemon is needed, recognises one that runs, and otherwise starts it
 * through the `qorl` tool. `ensure_daemon` goes from the cheapest answer to the costliest: the
 * environment variables, the configured ports, the pid file with the health check, and last the
 * search for the tool and its run. The pid file and the `/health` address are the only link to the
 * daemon, and the same two checks serve to recognise it beforehand and to wait for it afterwards.
 */
#include "env/ensure_daemon.hpp"

#include "env/daemon_config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "env/daemon_config.hpp"
#include "env/deployment.hpp"
#include "env/env_config.hpp"
#include "env/env_home.hpp"
#include "env/http_client.hpp"
#include "env/read_file.hpp"
#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

// POSIX leaves this declaration to the program. Passing it to `posix_spawn` gives the tool the
// environment as it is at that moment, changes made by `setenv` included.
extern char** environ;

namespace quon::env {

namespace fs = std::filesystem;
using infra::Error;
using infra::Result;

namespace {

constexpr std::string_view ENSURE_DAEMON_LOG_TARGET = "quon_env::ensure_daemon";

// The error code overload turns a missing or unreachable path into false instead of an exception.
// The file type has to be tested too, because `access` with `X_OK` also succeeds on a directory
// that may be searched.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Runs `tool daemon up --bg` with every standard stream on the null device and
// gives its wait status, or the errno of a failed start.
infra::Expected<int, int> run_tool(const fs::path& tool) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // `argv` takes mutable pointers, so the path is copied into a local string that stays alive
  // until the spawn has returned.
  std::string path = tool.string();
  std::vector<char*> argv = {path.data(), const_cast<char*>("daemon"), const_cast<char*>("up"),
                             const_cast<char*>("--bg"), nullptr};
  pid_t pid = 0;
  // `posix_spawn` returns the error number itself and does not promise to set `errno`. It does not
  // search `PATH`, so exactly the file that `find_qorl` chose is run.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  int status = 0;
  // A signal handled by this process can interrupt the wait; giving up then would leave the child
  // unreaped and its status unknown.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

}  // namespace

std::string no_qorl_message() {
  return fmt::format(
      "QUON daemon is not running and no 'qorl' binary found.\n"
      "\nInstall QUON with:\n\n  {}\n\nThen re-run pytest --quon.",
      QORL_INSTALL_COMMAND);
}

std::optional<pid_t> read_live_pid(const fs::path& pid_file) {
  auto text = read_whole_file(pid_file, "read pid file");
  if (!text || !infra::is_valid_utf8(*text)) return std::nullopt;
  std::string_view digits = infra::trim_unicode_whitespace(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Ten digits are enough for the largest pid, 2147483647, and keep the sum below far from
  // overflowing. A longer number is refused even when leading zeros make its value small.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // 0 would signal the own process group, and a value beyond the pid range
  // would wrap to a group id: neither is a daemon.
  if (value < 1 || value > INT_MAX) return std::nullopt;
  pid_t pid = static_cast<pid_t>(value);
  // Signal 0 delivers nothing and only asks whether the process could be signalled. A process that
  // this user may not signal is therefore refused as well.
  if (::kill(pid, 0) != 0) return std::nullopt;
  return pid;
}

bool check_health(std::string_view web_addr) {
  HttpClient client;
  auto resp = client.get(fmt::format("{}/health", web_addr));
  if (!resp) {
    QUON_LOG_DEBUG(ENSURE_DAEMON_LOG_TARGET, "Health check failed: {}", resp.error().to_string());
    return false;
  }
  return true;
}

// Leaves `interpreter_dir` unset, since the environment does not tell it; `ensure_daemon` fills it
// from its options.
QorlSearch qorl_search_from_env() {
  QorlSearch s;
#ifndef NDEBUG
  // This file lives in engine/env of the repository.
  s.dev_path = fs::path(__FILE__).parent_path().parent_path().parent_path() / DEV_QORL_RELATIVE_PATH;
#endif
  if (const char* path = std::getenv("PATH")) s.path_var = path;
  // An empty `HOME` would make the last search place the relative path `.local/bin`, that is, one
  // below the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) s.home = fs::path(home);
  return s;
}

std::optional<fs::path> find_qorl(const QorlSearch& search) {
  // `__FILE__` may be a relative path, depending on how the compiler was called; the development
  // copy is then skipped and not looked for below the working directory.
  if (search.dev_path && search.dev_path->is_absolute() && is_executable_file(*search.dev_path)) return search.dev_path;
  if (search.interpreter_dir && search.interpreter_dir->is_absolute()) {
    for (const char* name : {"qorl", "quon-qorl"})
      if (is_executable_file(*search.interpreter_dir / name)) return *search.interpreter_dir / name;
  }
  std::vector<fs::path> dirs;
  if (search.path_var) {
    std::string_view rest = *search.path_var;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries would name the working directory: skipped.
      if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The name is the outer loop, so a `qorl` in the last directory wins over a `quon-qorl` in the
  // first. In the interpreter's directory and in `~/.local/bin` there is one directory, and only
  // the name decides.
  for (const char* name : {"qorl", "quon-qorl"})
    for (const auto& dir : dirs)
      if (is_executable_file(dir / name)) return dir / name;
  if (search.home) {
    fs::path bin = *search.home / ".local/bin";
    for (const char* name : {"qorl", "quon-qorl"})
      if (is_executable_file(bin / name)) return bin / name;
  }
  return std::nullopt;
}

Result<DaemonPorts> daemon_ports_from_config() {
  auto daemon = QUON_TRY(DaemonConfig::prepare());
  return DaemonPorts{daemon.listen.web_port, daemon.listen.kv_port};
}

Result<void> ensure_daemon(const EnsureDaemonOptions& options) {
  return ensure_daemon(PrepareDaemonPorts(daemon_ports_from_config), options);
}

Result<void> ensure_daemon(const PrepareDaemonPorts& prepare, const EnsureDaemonOptions& options) {
  // A value that is not valid UTF-8 is treated as if the variable were not set. Both early returns
  // come before `prepare`, so a run against another daemon creates no local configuration file.
  if (const char* url = std::getenv("QUON_URL"); url && infra::is_valid_utf8(url)) return {};
  // No current environment at all counts as "local" and goes on.
  auto env_id = QUON_TRY(current_env_id());
  if (env_id && *env_id != "local") return {};

  auto local_home = QUON_TRY(get_env_home_for("local"));
  const fs::path pid_file = local_home / "daemon.pid";
  auto ports = QUON_TRY(prepare());
  auto daemon_env = QUON_TRY(EnvConfig::for_local_daemon(ports.web_port, ports.kv_port));
  const std::string& web_addr = daemon_env.web_addr;

  auto root = QUON_TRY(envs_root());
  std::error_code ec;
  // The pid alone proves little, since another process may have been given the number after the
  // daemon ended; the answer on the web address confirms it.
  if (fs::is_regular_file(root / "default.env", ec) && read_live_pid(pid_file) && check_health(web_addr)) {
    QUON_LOG_INFO(ENSURE_DAEMON_LOG_TARGET, "QUON daemon already running");
    return {};
  }

  QorlSearch search = qorl_search_from_env();
  // A bare name such as `python` has no directory part and adds no place to search.
  if (options.interpreter && options.interpreter->has_parent_path())
    search.interpreter_dir = options.interpreter->parent_path();
  auto tool = find_qorl(search);
  if (!tool) return std::unexpected(Error::not_found(no_qorl_message()));

  // The wait below must not accept a pid from before this start. A file that is not there is no
  // error, so `ec` is not looked at.
  fs::remove(pid_file, ec);
  QUON_LOG_DEBUG(ENSURE_DAEMON_LOG_TARGET, "Starting QUON daemon with {} daemon up --bg", tool->string());
  auto status = run_tool(*tool);
  if (!status) return std::unexpected(Error::from_errno(status.error(), "Failed to start qorl daemon"));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return std::unexpected(
        Error::other(fmt::format("qorl daemon up --bg exited with {}", infra::exit_status_text(*status))));

  // The time starts once the tool has exited; its own run is not limited. The steady clock keeps a
  // change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_live_pid(pid_file) && check_health(web_addr)) {
      QUON_LOG_INFO(ENSURE_DAEMON_LOG_TARGET, "QUON daemon started");
      return {};
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  // The cast drops fractions: a timeout of 1500 ms is reported as 1s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.start_timeout).count();
  return std::unexpected(Error::other(fmt::format("QUON daemon did not start within {}s. Check {} for details.", secs,
                                                  (local_home / "web" / "web.log").string())));
}

}  // namespace quon::env
