// FileModule: the live record of one Python source module loaded in this
// process.
//
// It holds the module scope (first member, so a module is also its scope),
// the source text with its line index, the persistent record in the graph
// (`core::FileModuleCore`), the registry elements the sensor tracks and the
// load state. The Python session creates one per source module it registers
// (`FileModule::create`), fills the scope and the units while it analyses the
// text, moves the state along the load, and calls `finish_load` when the
// interpreter has run the module. The live session owns the modules; they
// never move and live until the session ends.
//
// Not here: the scope and container members that only the Python analysis
// uses; they join with it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/borrow_cell.hpp"
#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "infra/error.hpp"
#include "infra/stable_vec.hpp"
#include "live/scope.hpp"
#include "live/source_file.hpp"

namespace quon::live {

inline constexpr std::string_view FILE_MODULE_LOG_TARGET = "quon_engine::live::file_module";

enum class ModuleState : uint8_t {
  OnTarjanStack = 0,  // on the import-order stack of the Python session
  CodeLoaded = 1,     // its strongly connected group was parsed and analysed
  Executing = 2,      // the interpreter started running it
  FailedExec = 3,     // finish_load without a namespace
  FinishedExec = 4,   // finish_load with the namespace
};
std::string_view to_string(ModuleState s);

// One tracked entry of a module registry (a dictionary literal).
struct RegistryElement {
  core::CodeUnit* unit = nullptr;    // stands for the element
  core::CodeUnit* holder = nullptr;  // the unit whose code holds the registry
  uint32_t offset = 0;               // of the element in the module text
};

// The module namespace after execution, as the sensor reads it: whether the
// value bound to a name is of an immutable type, or the text of the Python
// error raised while looking it up (typically a missing name).
class ModuleNamespace {
 public:
  virtual ~ModuleNamespace() = default;
  virtual infra::Expected<bool, std::string> value_is_immutable(std::string_view name) = 0;
};

class FileModule {
 public:
  Scope scope;  // first member
  SourceFile source;
  Session* session;
  core::FileModuleCore* core;
  uint32_t parse_depth;  // the session's parse depth at creation
  // Module-level symbols read by units that the analysis could not prove
  // immutable; settled by finish_load.
  core::BorrowCell<std::vector<std::pair<Symbol*, core::CodeUnit*>>> pending_globals;
  // The index of an element is its local index.
  infra::StableVec<RegistryElement> registry_elements;
  ModuleState state = ModuleState::OnTarjanStack;
  bool first_exec = true;
  bool load_finished = false;
  // Set when a coverage syncer has merged a client's unit collectors into
  // this module's units (done once per module, by the first syncer).
  bool units_synced = false;

  // Places `record` in the session's arena, builds its source record (size
  // and git blob id of the text, no probes, no units), registers it with
  // `Session::add_file_module`, and makes the module, owned by the session.
  // A source of 4 GiB or more is refused.
  static infra::Result<FileModule*> create(Session& session, SourceFile source, core::ModuleCore record,
                                           const core::ModuleCore* builtins);

  std::string_view name() const { return core->inner->name; }
  std::string format_pos(uint32_t offset) const { return source.format_pos(offset); }
  std::string format_range(uint32_t start, uint32_t end) const { return source.format_range(start, end); }
  // The unit containing `offset`: the one starting there, else the last one
  // starting before it, else the first. Null, with the warning "Unit not
  // found: <pos>", when the module has no units.
  core::CodeUnit* unit_at_pos(uint32_t offset) const;
  // Settles the module's symbols after execution; `ns` null means the
  // execution failed.
  void finish_load(ModuleNamespace* ns);

  FileModule(Scope scope, SourceFile source, Session* session, core::FileModuleCore* core, uint32_t parse_depth,
             infra::StableAlloc& arena);
};

}  // namespace quon::live
