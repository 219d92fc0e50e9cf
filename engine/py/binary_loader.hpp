// PyBinaryLoader: how the Python session obtains every module it does not
// analyse from source.
//
// Only modules under a project source root are looked for on disk and parsed;
// the standard library, installed packages and extension modules outside the
// project are opaque binary modules, and the session asks its current loader
// for them. In the sensor's processes the loader imports through the
// interpreter (the extension implements it); while the live session maps a
// baseline graph onto the current sources the `BaselineLoader` answers from
// that graph instead (baseline_loader.hpp).
//
// A loader is called on the thread that holds the session's lock and may call
// back into the session (`load_module` registers the module it loads with
// `PySession::create_binary_module`); it must not switch the session's loader
// while doing so.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "live/error.hpp"
#include "py/py_module_ref.hpp"

namespace quon::py {

class PySession;

class PyBinaryLoader {
 public:
  virtual ~PyBinaryLoader() = default;

  // The module named `name` (dotted), its record created and registered in
  // `session` when it is new; the live session's error when it cannot be
  // loaded.
  virtual live::Result<PyModuleRef> load_module(PySession& session, std::string_view name) = 0;
  // The file the module `name` (full dotted name) would be loaded from, given
  // the absolute package directory of its parent; none when it has none.
  virtual std::optional<std::filesystem::path> find_module_origin(PySession& session, std::string_view name,
                                                                  const std::filesystem::path& parent_dir) = 0;
  // Prints the loader's current import stack, for diagnostics.
  virtual void print_stack() = 0;
};

using PyBinaryLoaderPtr = std::shared_ptr<PyBinaryLoader>;

}  // namespace quon::py
