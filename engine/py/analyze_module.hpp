// analyze_module: where a parsed source module gets its code units.
//
// `PySourceModule::parse_source` parses the module's text and hands the tree
// here, once per module, on the thread holding the session's lock. The
// analysis appends the module's units to its graph record (`FileModuleCore::
// units`, ordinals from 0, by increasing start) and to the code objects they
// belong to (`CodeObject::units`), binds names in the module's live scope and
// resolves the imports it meets through `PySourceModule::import_module`
// (which may create and visit further modules before returning).
//
// The session's load loop runs the analysis in steps, one module-level
// statement each (`ModuleAnalysisRun`), so that it can load the module a
// statement imports between two steps, with this module's analysis waiting
// on the heap rather than on the native stack: an import chain of any length
// nests no analyses.
//
// Nothing outside the analysis may rely on how a module is cut into units:
// the first unit starts at offset 0, units tile the text, and a unit's hash
// changes whenever the text it covers changes in a way that can change
// behaviour. That is the whole contract.
#pragma once

#include <memory>

#include "py/ast/ast.hpp"

namespace quon::py {

class PySession;
class PySourceModule;

void analyze_module(PySession& session, PySourceModule& module, const ast::Tree& tree);

// One module's analysis in steps: `next_stmt` is the module-level statement
// the next `step` visits (null when all are visited), `finish` hashes the
// units. The tree, the session and the module outlive the run.
class ModuleAnalysisRun {
 public:
  // None when the module was analysed before (logged at error level: its
  // units stay as they are).
  static std::unique_ptr<ModuleAnalysisRun> start(PySession& session, PySourceModule& module, const ast::Tree& tree);
  virtual ~ModuleAnalysisRun() = default;
  virtual const ast::Stmt* next_stmt() const = 0;
  virtual void step() = 0;
  virtual void finish() = 0;
};

}  // namespace quon::py
