// The Python session's module records: `PySourceModule` for a project source
// file that is parsed and analysed, `PyBinaryModule` for everything else
// (extension and builtin modules, installed packages, files of roots that are
// not analysed, package directories without `__init__.py`, Cython files), and
// `CodeObject`, one per code object the interpreter will create for a source
// module.
//
// The session creates the records (`PySession::create_source_module`,
// `create_binary_module`, `create_cython_module`), places them in its arena
// and never removes them; handles (`PyModuleRef`) and pointers stay valid for
// the session's life. A source module holds its live `FileModule` (source
// text, graph record, units, scope, load state); a binary module its live
// `BinaryModule` (graph record, member map).
//
// The runtime sensor calls `start_exec` when the interpreter starts running a
// module, `CodeObject::unit_at_pos` to map a source position to its code unit
// and `log_code_tree` to dump a module's code objects.
//
// Single-threaded under the session's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/borrow_cell.hpp"
#include "core/code_unit.hpp"
#include "infra/stable_vec.hpp"
#include "live/file_module.hpp"
#include "live/live_session.hpp"
#include "py/ast/ast.hpp"
#include "py/cython_scan.hpp"
#include "py/py_module_ref.hpp"

namespace quon::py {

inline constexpr std::string_view MODULE_RECORD_LOG_TARGET = "quon_engine::py::module";

class PySession;
class PySourceModule;

// A source range of a code object or statement, in bytes.
struct SourceRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

class CodeObject {
 public:
  CodeObject(infra::StableAlloc& arena, PySourceModule* module, SourceRange range)
      : module(module), range(range), children(arena) {}

  PySourceModule* module;
  SourceRange range;                                     // 0..0 for the module's own code object
  core::BorrowCell<std::vector<core::CodeUnit*>> units;  // by increasing start offset
  infra::StableVec<CodeObject*> children;                // nested code objects, in creation order

  // The unit holding `offset`: the unit starting there, else the last one
  // starting before it, else the first. Without units: the warnings "Unit not
  // found: <pos>" and "  Code: <range>", and null.
  core::CodeUnit* unit_at_pos(uint32_t offset) const;
};

class PySourceModule {
 public:
  PySourceModule(PySession* session, live::FileModule* file_module, CodeObject* code_object)
      : file_module(file_module), code_object(code_object), session(session) {}

  // The syntax tree, from the end of the module's analysis until its usages
  // are resolved; none after a syntax error.
  core::BorrowCell<std::optional<ast::Tree>> parsed;
  SourceRange current_range;      // the statement the analyser is visiting
  uint32_t next_code_object = 1;  // advanced by the analyser per code object it creates
  live::FileModule* file_module;  // owned by the live session
  CodeObject* code_object;        // the module's own code object
  PySession* session;
  std::optional<uint32_t> stack_pos;  // position in the session's load stack while on it

  core::ModuleCore* core() const { return file_module->core->inner; }
  std::string_view name() const { return core()->name; }

  // Parses the source for its analysis (analyze_module.hpp), which the
  // session's load loop runs. A syntax error is logged once at error level
  // ("<range>: Failed to parse module: <message>"): none, and the module
  // stays without units or tree.
  std::optional<ast::Tree> parse_source() const;
  // Resolves an import of `name` made by this module in its environment, and
  // folds the low link of a module still on the load stack into the stack's
  // top entry. An empty name is not found.
  PyModuleResult import_module(std::string_view name);
  // The interpreter starts (or restarts) running the module: see the .cpp for
  // the states and the per-unit reset.
  void start_exec();
  // Logs "Code tree for module <name>:\n<tree>" at info level.
  void log_code_tree() const;
  // One line per code object: "<prefix> <parser> CodeObject: <range>", then
  // the children with prefixes "<prefix>.<i>".
  void print_code_subtree(std::string& out, const CodeObject& code, const std::string& prefix) const;
};

class PyBinaryModule {
 public:
  PyBinaryModule(PySession* session, live::BinaryModule* module) : module(module), session(session) {}

  live::BinaryModule* module;  // owned by the live session
  PySession* session;
  std::optional<uint32_t> stack_pos;  // position in the load stack while a Cython file is visited
  bool members_loaded = false;        // the loader has filled the member table
  // A Cython file's scan, from its creation until its visit on the load stack.
  std::unique_ptr<CythonAst> cython_ast;

  core::ModuleCore* core() const { return module->core; }
  std::string_view name() const { return core()->name; }
};

}  // namespace quon::py
