// quon_py_modules: builds a Python session over a project directory and an
// interpreter record, resolves the modules asked for, and prints the module
// table.
//
//   quon_py_modules PROJECT_DIR --venv VENV_JSON [--scan] [QUERY...]
//
// VENV_JSON is a venv.json as the session writes it (dir, last_import_dirs,
// python_version, bin_exts). --scan registers the installed packages of the
// non-project import directories first. A QUERY is
//   name:DOTTED            the lookup by dotted name
//   path:FILE              the lookup by file path (absolute, or relative to the
//                          current directory)
//   spec:DOTTED=ORIGIN     the lookup by import spec (ORIGIN may be empty)
// There is no interpreter behind the session: its loader knows only
// `builtins`, so modules outside the project are found only through --scan.
//
// Output: one line per query, tab-separated,
//   <query> ok <name> <source|binary> <absolute path or rooted path>
//   <query> error <message>
// then a line "--" and the module table in registration order, one line per
// registered name: <name> <kind> <rooted path> <flags> (flag names joined by
// ",", or "-"). Exit status 2 for bad arguments, 1 when the session cannot be
// built, 0 otherwise.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "env/workspace.hpp"
#include "infra/log.hpp"
#include "py/py_session.hpp"

namespace fs = std::filesystem;
using namespace quon;

namespace {

class OfflineLoader : public py::PyBinaryLoader {
 public:
  live::Result<py::PyModuleRef> load_module(py::PySession& s, std::string_view name) override {
    if (name != "builtins")
      return std::unexpected(live::Error(live::ModuleError::live(fmt::format("no interpreter to import {}", name))));
    const core::ModuleInit init{s.arena().intern_str(name), s.inner().root_env, 0};
    return s.create_binary_module(init, env::RootedPath{env::SourceRootRegistry::system(), "<builtins>"}, {},
                                  std::nullopt);
  }
  std::optional<fs::path> find_module_origin(py::PySession&, std::string_view, const fs::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}
};

std::optional<py::PyVenv> read_venv(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  py::PyVenv v;
  v.dir = j.value("dir", std::string());
  for (const auto& d : j.value("last_import_dirs", nlohmann::json::array()))
    v.last_import_dirs.emplace_back(d.get<std::string>());
  auto ver = j.value("python_version", nlohmann::json::array());
  for (size_t i = 0; i < 3 && i < ver.size(); ++i) v.python_version[i] = ver[i].get<uint32_t>();
  for (const auto& e : j.value("bin_exts", nlohmann::json::array())) v.bin_exts.push_back(e.get<std::string>());
  return v;
}

std::string flag_names(uint8_t flags) {
  std::vector<std::string> names;
  if (flags & core::ModuleCore::DYNAMIC_IMPORT) names.emplace_back("dynamic");
  if (flags & core::ModuleCore::ENTRYPOINT) names.emplace_back("entry_point");
  if (flags & core::ModuleCore::TEST_FILE) names.emplace_back("test_module");
  if (flags & core::ModuleCore::PROJECT_DIR) names.emplace_back("directory");
  return names.empty() ? "-" : fmt::format("{}", fmt::join(names, ","));
}

std::string where(const py::PySession& s, const core::ModuleCore& m) {
  if (m.root.kind() == env::SourceRoot::Kind::System) return m.rel_path.native();
  auto abs = env::abs_path(m.location(), s.workspace());
  return abs ? abs->native() : m.location().to_string();
}

int usage() {
  std::cerr << "usage: quon_py_modules PROJECT_DIR --venv VENV_JSON [--scan] [name:X | path:P | spec:X=ORIGIN]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  fs::path project = args[0];
  std::optional<fs::path> venv_path;
  bool scan = false;
  std::vector<std::string> queries;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--venv" && i + 1 < args.size()) {
      venv_path = args[++i];
    } else if (args[i] == "--scan") {
      scan = true;
    } else if (args[i].starts_with("name:") || args[i].starts_with("path:") || args[i].starts_with("spec:")) {
      queries.push_back(args[i]);
    } else {
      return usage();
    }
  }
  if (!venv_path) return usage();
  auto venv = read_venv(*venv_path);
  if (!venv) {
    std::cerr << "cannot read " << venv_path->native() << "\n";
    return 1;
  }

  env::SourceRootRegistry::init();
  log::set_threshold(log::ERROR);
  auto ws = env::Workspace::create(project);
  if (!ws) {
    std::cerr << ws.error().to_string() << "\n";
    return 1;
  }
  py::PySessionContext ctx{live::SessionContext{}, py::PySessionConfig{std::move(*ws), {}, std::move(*venv), {}},
                           std::make_shared<OfflineLoader>(), false};
  ctx.session.job.project_uri = ctx.config.workspace.root_project()->uri();
  auto made = py::PySession::create(std::move(ctx));
  if (!made) {
    std::cerr << made.error().to_string() << "\n";
    return 1;
  }
  py::PySession& s = **made;
  if (scan) s.detect_external_packages();

  for (const std::string& q : queries) {
    const std::string_view kind = std::string_view(q).substr(0, 4);
    const std::string arg = q.substr(5);
    py::PyModuleResult r = std::unexpected(live::ModuleError::bad_syntax());
    if (kind == "name") {
      auto init = core::ModuleInit::create(s.arena().intern_str(arg), s.inner().root_env);
      r = init ? s.get_module_by_name(*init) : std::unexpected(live::ModuleError::not_found("query", arg));
    } else if (kind == "path") {
      const std::string abs = fs::absolute(arg).lexically_normal().native();
      r = s.get_module_by_path(s.workspace().resolve_path(abs), nullptr);
    } else {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const std::string origin = eq == std::string::npos ? "" : arg.substr(eq + 1);
      auto init = core::ModuleInit::create(s.arena().intern_str(name), s.inner().root_env);
      r = init ? s.get_module_by_spec(origin.empty() ? std::nullopt : std::optional<fs::path>(origin), *init)
               : std::unexpected(live::ModuleError::not_found("query", name));
    }
    if (r) {
      fmt::print("{}\tok\t{}\t{}\t{}\n", q, r->name(), r->is_source() ? "source" : "binary", where(s, *r->core()));
    } else {
      fmt::print("{}\terror\t{}\n", q, r.error().to_string());
    }
  }
  fmt::print("--\n");
  for (const auto& entry : s.inner().modules_by_name) {
    const core::ModuleCore& c = *entry.value.core();
    fmt::print("{}\t{}\t{}\t{}\n", entry.key, entry.value.is_file() ? "source" : "binary", c.location().to_string(),
               flag_names(c.flags));
  }
  return 0;
}
