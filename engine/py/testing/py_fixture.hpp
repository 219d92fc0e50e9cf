// Test helpers of the Python session: a loader that answers from a fixed set
// of names and counts its calls, and a temporary project (a directory with
// `.quon/config.yaml`) over which a session is built.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/test_graph.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"
#include "py/py_session.hpp"

namespace quon::py::testing {

namespace fs = std::filesystem;
using quon::testing::TempDir;
using quon::testing::write_file;

// Knows `names` (and "builtins") as binary modules at "<name>" under the
// system root; every other name fails. `origins` answers find_module_origin.
class CountingLoader : public PyBinaryLoader {
 public:
  explicit CountingLoader(std::set<std::string> names = {}) : names(std::move(names)) {}

  live::Result<PyModuleRef> load_module(PySession& s, std::string_view name) override {
    ++load_calls[std::string(name)];
    if (name != "builtins" && !names.contains(std::string(name)))
      return std::unexpected(live::Error(live::ModuleError::live(fmt::format("No module named '{}'", name))));
    if (auto known = s.find_module(name)) return *known;
    const core::ModuleInit init{s.arena().intern_str(name), s.inner().root_env, 0};
    const std::string path = fmt::format("<{}>", name);
    return s.create_binary_module(init, env::RootedPath{env::SourceRootRegistry::system(), path}, {}, std::nullopt);
  }
  std::optional<fs::path> find_module_origin(PySession&, std::string_view name, const fs::path& parent_dir) override {
    ++origin_calls[std::string(name)];
    last_parent_dir = parent_dir;
    if (auto it = origins.find(std::string(name)); it != origins.end()) return it->second;
    return std::nullopt;
  }
  void print_stack() override {}

  int loads(std::string_view name) const {
    auto it = load_calls.find(std::string(name));
    return it == load_calls.end() ? 0 : it->second;
  }

  std::set<std::string> names;
  std::map<std::string, fs::path> origins;
  std::map<std::string, int> load_calls;
  std::map<std::string, int> origin_calls;
  fs::path last_parent_dir;
};

// A project directory with the URI "gh/acme/app" and a session over it.
struct PyProject {
  static constexpr std::string_view URI = "gh/acme/app";

  TempDir dir{"quon-py"};
  std::shared_ptr<CountingLoader> loader = std::make_shared<CountingLoader>();
  std::unique_ptr<PySession> session;
  // Copied into the session's configuration by `open`.
  std::vector<std::string> test_selectors;
  std::set<fs::path> ignored_paths;

  PyProject() {
    env::SourceRootRegistry::init();
    write_file(dir / ".quon/config.yaml", fmt::format("project:\n  uri: \"{}\"\n", URI));
  }

  fs::path root() const { return dir.path(); }
  void file(const fs::path& rel, std::string_view text = "") { write_file(dir / rel, text); }
  void mkdir(const fs::path& rel) { fs::create_directories(dir / rel); }

  PySessionConfig config(std::vector<fs::path> import_dirs, std::vector<std::string> bin_exts = {"so"}) {
    // The temporary project is no git worktree: the workspace says so.
    std::optional<infra::Result<env::Workspace>> made;
    {
      log::Capture quiet(log::CRITICAL);
      made.emplace(env::Workspace::create(root()));
    }
    auto& ws = *made;
    EXPECT_OK(ws);
    PyVenv venv;
    venv.dir = root() / ".venv";
    venv.last_import_dirs = std::move(import_dirs);
    venv.python_version = {3, 12, 1};
    venv.bin_exts = std::move(bin_exts);
    return PySessionConfig{std::move(*ws), test_selectors, std::move(venv), ignored_paths};
  }

  // The session over `import_dirs` (absolute, or relative to the project).
  PySession& open(std::vector<fs::path> import_dirs = {""}, std::vector<std::string> bin_exts = {"so"}) {
    for (auto& d : import_dirs)
      if (d.is_relative()) d = (root() / d).lexically_normal();
    for (auto& d : import_dirs)
      if (d.native().size() > 1 && d.native().back() == '/') d = d.parent_path();
    PySessionContext ctx{live::SessionContext{}, config(std::move(import_dirs), std::move(bin_exts)), loader, false};
    ctx.session.job = core::testing::sample_job();
    // Changed files are compiled by an interpreter, as in a run.
    ctx.interpreter = quon::testing::python_exe();
    auto s = PySession::create(std::move(ctx));
    EXPECT_OK(s);
    session = std::move(*s);
    return *session;
  }

  core::ModuleInit init(std::string_view name) const {
    return core::ModuleInit{session->arena().intern_str(name), session->inner().root_env, 0};
  }
  PyModuleResult by_name(std::string_view name) { return session->get_module_by_name(init(name)); }
  env::RootedPath rooted(const std::string& abs) const { return session->workspace().resolve_path(abs); }
  // The module's path relative to the project ("<root>:<rel>" for others).
  std::string rel(PyModuleRef m) const {
    const core::ModuleCore* c = m.core();
    if (c->root.kind() == env::SourceRoot::Kind::Uri) return c->rel_path.native();
    return c->location().to_string();
  }
};

}  // namespace quon::py::testing
