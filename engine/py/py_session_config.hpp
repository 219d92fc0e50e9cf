// What a Python session is built from: the interpreter's record (`PyVenv`),
// the session configuration (`PySessionConfig`) and the construction context
// (`PySessionContext`).
//
// The extension fills them from the running interpreter: the prefix
// directory, `sys.path` in search order, the version, and the binary-module
// suffixes of `importlib.machinery.EXTENSION_SUFFIXES` without their leading
// dot (on Linux "cpython-312-x86_64-linux-gnu.so", "abi3.so", "so"), most
// specific first.
//
// `PySessionConfig::save` records the interpreter for the project in
// `.quon/venv.json` beside a `.quon/.gitignore` that keeps both files out of
// git. Nothing reads them back.
//
//   PySessionConfig cfg{*Workspace::create(dir), {}, venv, {}};
//   if (auto r = cfg.save(); !r) ...   // "Failed to write venv.json: ..."
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "env/workspace.hpp"
#include "infra/error.hpp"
#include "live/live_session.hpp"
#include "py/binary_loader.hpp"

namespace quon::py {

inline constexpr std::string_view SESSION_CONFIG_LOG_TARGET = "quon_engine::py::session_config";

// The interpreter the session mirrors. Field order is the key order of
// venv.json.
struct PyVenv {
  std::filesystem::path dir;                            // sys.prefix: the virtual environment's root
  std::vector<std::filesystem::path> last_import_dirs;  // sys.path, in search order
  std::array<uint32_t, 3> python_version{};             // major, minor, micro
  std::vector<std::string> bin_exts;                    // extension-module suffixes without the dot

  bool operator==(const PyVenv&) const = default;
};

struct PySessionConfig {
  env::Workspace workspace;
  std::vector<std::string> test_selectors;  // the test paths given to the run
  PyVenv venv;
  std::set<std::filesystem::path> ignored_paths;  // skipped by the test-directory walks

  // Saves the project's configuration, then writes `.quon/venv.json`
  // (replaced atomically) and `.quon/.gitignore` in the project's root.
  // When venv.json cannot be created at all (the directory is missing or
  // not writable) the warning "Cannot write <path>: <error>" is logged and
  // nothing else is written. Failures after that: "Failed to write
  // venv.json: <cause>" (a path that is not UTF-8: "path contains invalid
  // UTF-8 characters") and "Failed to write .gitignore: <cause>".
  infra::Result<void> save() const;
};

// The text of venv.json: two-space pretty JSON, keys in field order, no
// final line feed. Fails when a path is not valid UTF-8.
infra::Result<std::string> venv_json(const PyVenv& venv);

// The bytes of `.quon/.gitignore`.
inline constexpr std::string_view QUON_GITIGNORE = "/venv.json\n/.gitignore\n";

// The input of `PySession::create`.
struct PySessionContext {
  live::SessionContext session;  // passed through to the live session
  PySessionConfig config;
  PyBinaryLoaderPtr live_loader;  // the loader that imports through the interpreter
  bool skip_analysis = false;     // no bindings, no uses, no usage resolution
  // The interpreter's program (`sys.executable`), which compiles changed
  // files to tell which of them it refuses; none when it is unknown.
  std::optional<std::filesystem::path> interpreter = std::nullopt;
};

}  // namespace quon::py
