// BaselineLoader: the binary-module loader used while the live session maps a
// baseline program graph onto the current sources.
//
// There is no interpreter import to make then: every binary module is taken
// from the baseline graph's list of binary modules, by name (a name listed
// twice keeps the later record). A module the session does not know yet is
// created with the baseline record's path and hash; one it knows keeps its
// record (a warning when the baseline has it at another path). Either way the
// baseline record's symbols that the module lacks are added to it.
//
// The loader borrows the graph, which outlives it; `PySession::use_baseline`
// builds one per graph and drops it when the live loader comes back.
#pragma once

#include <string_view>
#include <unordered_map>

#include "core/pgraph.hpp"
#include "py/binary_loader.hpp"

namespace quon::py {

class BaselineLoader : public PyBinaryLoader {
 public:
  explicit BaselineLoader(const core::PGraph& baseline);

  // An unknown name is "Module load error: Module not found: load_live:<name>".
  live::Result<PyModuleRef> load_module(PySession& session, std::string_view name) override;
  // The absolute path of the baseline record of `name`, or none.
  std::optional<std::filesystem::path> find_module_origin(PySession& session, std::string_view name,
                                                          const std::filesystem::path& parent_dir) override;
  void print_stack() override {}

 private:
  std::unordered_map<std::string_view, const core::ModuleCore*> modules_;
};

}  // namespace quon::py
