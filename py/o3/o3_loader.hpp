// O3Loader: the Python session's binary-module loader inside a running
// interpreter. It imports through the interpreter itself (so the sensor's
// import hook sees the import once installed), registers the module as a
// binary module record of the session (or finds the one it has), and enters
// the names of the module's namespace into the record's symbol table,
// marking those listed in `__all__` as exported.
//
//   auto loader = new_live_loader();           // with the interpreter lock held
//   ctx.live_loader = *loader;                 // the Python session loads builtins through it
//
// `load_module`, `find_module_origin` and `print_stack` take the interpreter
// lock themselves, so the session may call them from any thread. The
// built-in module names are fixed when the loader is made; `sys.modules` is
// read live on each load, so a module already imported is never imported
// again.
//
// Messages (target "quon_o3::loader"): warning "Python import took {}ms: {}"
// for an import over 100 ms; warning "Binary module loaded as source file:
// {}: {}"; debug "Imported existing live python module: {}, origin={}" and
// "Imported new live python module: {}, origin={}".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "py/binary_loader.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

inline constexpr std::string_view LOADER_LOG_TARGET = "quon_o3::loader";

class O3Loader final : public py::PyBinaryLoader {
 public:
  O3Loader(std::unordered_set<std::string> builtin_names, PyRef modules)
      : builtin_names_(std::move(builtin_names)), modules_(std::move(modules)) {}
  // Drops the reference to sys.modules under the interpreter lock.
  ~O3Loader() override;

  // Every interpreter error ends the load through `from_py_err`; records and
  // symbols created before it stay in the session.
  live::Result<py::PyModuleRef> load_module(py::PySession& session, std::string_view name) override;
  // The origin the first finder of `sys.meta_path` gives for `name` searched
  // in `parent_dir` (none: searched as a top-level name); never fails.
  std::optional<std::filesystem::path> find_module_origin(py::PySession& session, std::string_view name,
                                                          const std::filesystem::path& parent_dir) override;
  // traceback.print_stack() to the interpreter's standard error; a failure
  // there is logged and cleared.
  void print_stack() override;

 private:
  // Steps 6 and 7: the namespace's names into the module's symbol table.
  PyResult<void> register_members(py::PySession& session, PyObject* module, core::ModuleCore* core);

  std::unordered_set<std::string> builtin_names_;
  PyRef modules_;  // sys.modules, a dict
};

// Reads `sys.builtin_module_names` (a sequence of str, not a str) and
// `sys.modules` (a dict). Called with the interpreter lock held; a failure
// is the Python error.
PyResult<py::PyBinaryLoaderPtr> new_live_loader();

}  // namespace quon::o3
