// A binary-module loader that knows "builtins" alone, for tests and
// benchmarks whose projects import nothing from the interpreter. Free of any
// test framework.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "env/roots/source_root.hpp"
#include "py/binary_loader.hpp"
#include "py/py_session.hpp"

namespace quon::py::testing {

class BuiltinsLoader final : public PyBinaryLoader {
 public:
  live::Result<PyModuleRef> load_module(PySession& s, std::string_view name) override {
    if (name != "builtins")
      return std::unexpected(live::Error(live::ModuleError::live(fmt::format("No module named '{}'", name))));
    if (auto known = s.find_module(name)) return *known;
    const core::ModuleInit init{s.arena().intern_str(name), s.inner().root_env, 0};
    return s.create_binary_module(init, env::RootedPath{env::SourceRootRegistry::system(), "<builtins>"}, {},
                                  std::nullopt);
  }
  std::optional<std::filesystem::path> find_module_origin(PySession&, std::string_view,
                                                          const std::filesystem::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}
};

}  // namespace quon::py::testing
