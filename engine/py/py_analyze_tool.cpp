// quon_py_analyze: loads a project into a Python session the way a test run
// does and prints what the analysis made of it.
//
//   quon_py_analyze PROJECT_DIR [--all] [--quiet] [--python 3.X] [SELECTOR...]
//
// PROJECT_DIR holds `.quon/config.yaml`. Its import directories are the
// project directory and, when present, its `src` directory. The test scope is
// loaded from the selectors (paths, optionally "::item"), or from every test
// file of the project without any; `--all` then loads every other source file
// too. There is no interpreter behind the session: every module outside the
// project is an opaque binary module of that name.
//
// Output, one record per line (tab-separated):
//   component <n> <member> ...              every complete component of two or
//                                           more modules, root first
//   unit <module>#<ordinal> <line> uses=[..] assigns=[..]   (unless --quiet)
//   test <module>                           the modules of the test scope
//   selected <path>
//   not-loaded <relative path> <lines>
//   counts files=.. source=.. binary=.. units=.. uses=.. assigns=.. components=.. cyclic=.. largest=..
//          deepest=.. tests=.. not_loaded=.. errors=..
// (`largest`: the largest import cycle; `deepest`: the deepest nesting of
// module visits, one inside the other along an import chain).
// `errors` counts the messages logged at error level or above, which are
// also written to standard error. Exit status 2 for bad arguments, 1 when the
// session cannot be built, 0 otherwise.
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/log.hpp"
#include "py/project_load.hpp"
#include "py/symbol_dump.hpp"

namespace fs = std::filesystem;
using namespace quon;

namespace {

int usage() {
  std::cerr << "usage: quon_py_analyze PROJECT_DIR [--all] [--quiet] [--python 3.X] [SELECTOR...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const fs::path project = fs::absolute(args[0]).lexically_normal();
  bool all = false;
  bool quiet = false;
  uint32_t minor = 12;
  std::vector<std::string> selectors;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--all") {
      all = true;
    } else if (args[i] == "--quiet") {
      quiet = true;
    } else if (args[i] == "--python" && i + 1 < args.size()) {
      const std::string v = args[++i];
      if (!v.starts_with("3.")) return usage();
      minor = static_cast<uint32_t>(std::stoul(v.substr(2)));
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      selectors.push_back(args[i]);
    }
  }

  env::SourceRootRegistry::init();
  size_t errors = 0;
  log::set_threshold(log::ERROR);
  log::set_sink([&](const log::Record& r) {
    if (r.level < log::ERROR) return;
    ++errors;
    std::cerr << r.target << ": " << r.message << "\n";
  });
  auto made = py::open_project_session(project, minor, selectors);
  if (!made) {
    std::cerr << made.error() << "\n";
    return 1;
  }
  py::PySession& s = **made;

  size_t components = 0;
  size_t cyclic = 0;
  size_t largest = 0;
  std::vector<std::string> component_lines;
  s.on_component = [&](const std::vector<py::LoadStackEntry>& members) {
    ++components;
    largest = std::max(largest, members.size());
    if (members.size() < 2) return;
    ++cyclic;
    std::vector<std::string_view> names;
    for (auto it = members.rbegin(); it != members.rend(); ++it) names.push_back(it->module.name());
    component_lines.push_back(fmt::format("component\t{}\t{}", cyclic, fmt::join(names, "\t")));
  };

  // The deepest nesting of module visits (each import of a new module
  // visits it inside the importer's visit).
  size_t deepest = 0;
  s.on_analyzed = [&](py::PySourceModule&) { deepest = std::max(deepest, s.load_stack().borrow()->size()); };

  // Selectors are relative to the project directory.
  std::error_code ec;
  const fs::path prev = fs::current_path(ec);
  fs::current_path(project, ec);
  live::TestScope scope = s.load_test_scope();
  if (all) py::load_project_files(s, project);
  s.collect_unloaded(project);
  fs::current_path(prev, ec);

  for (const std::string& line : component_lines) fmt::print("{}\n", line);
  size_t units = 0, uses = 0, assigns = 0;
  const auto modules = *s.source_modules().borrow();
  for (py::PySourceModule* m : modules) {
    const core::FileModuleCore& file = *m->file_module->core;
    for (size_t i = 0; i < file.units.len(); ++i) {
      const core::CodeUnit& u = *file.units.at(i);
      ++units;
      uses += u.uses.len();
      assigns += u.assigns.len();
      if (!quiet) {
        const auto [line, col] = m->file_module->source.get_line_col(u.start.value);
        (void)col;
        fmt::print("unit\t{}#{}\t{}\t{}\n", m->name(), u.ordinal, line, py::unit_symbols(s, u));
      }
    }
  }
  for (live::ModuleRef m : scope.modules) fmt::print("test\t{}\n", m.name());
  for (const std::string& p : scope.paths) fmt::print("selected\t{}\n", p);
  const auto not_loaded = *s.inner().graph.not_loaded.borrow();
  for (const core::NotLoadedFile& f : not_loaded) fmt::print("not-loaded\t{}\t{}\n", f.rel_path.native(), f.lines);
  fmt::print(
      "counts\tfiles={}\tsource={}\tbinary={}\tunits={}\tuses={}\tassigns={}\tcomponents={}\tcyclic={}\tlargest={}\t"
      "deepest={}\ttests={}\tnot_loaded={}\terrors={}\n",
      modules.size() + not_loaded.size(), modules.size(), s.binary_modules().len(), units, uses, assigns, components,
      cyclic, largest, deepest, scope.modules.size(), not_loaded.size(), errors);
  std::fflush(stdout);
  log::set_sink({});
  return 0;
}
