// Loading a whole project directory into a Python session without an
// interpreter behind it, for the analysis tool and the benchmarks.
//
//   auto s = open_project_session(dir, /*python_minor=*/12, selectors);
//   load_project_files(**s, dir);   // every source file, as modules
//
// The session's import directories are the project directory and, when
// present, its `src` directory; every module outside the project is an
// opaque binary module of that name (`OpaqueLoader`). The directory must
// hold `.quon/config.yaml`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/result.hpp"
#include "py/py_session.hpp"

namespace quon::py {

// Answers every name as a binary module under the system root.
class OpaqueLoader : public PyBinaryLoader {
 public:
  live::Result<PyModuleRef> load_module(PySession& s, std::string_view name) override;
  std::optional<std::filesystem::path> find_module_origin(PySession&, std::string_view,
                                                          const std::filesystem::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}
};

// The session over `dir`, or the error text.
infra::Expected<std::unique_ptr<PySession>, std::string> open_project_session(const std::filesystem::path& dir,
                                                                              uint32_t python_minor,
                                                                              std::vector<std::string> selectors);
// Loads every .py file under `dir` not loaded yet (hidden directories,
// __pycache__ and virtual environments apart).
void load_project_files(PySession& session, const std::filesystem::path& dir);

}  // namespace quon::py
