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
// Nothing outside the analysis may rely on how a module is cut into units:
// the first unit starts at offset 0, units tile the text, and a unit's hash
// changes whenever the text it covers changes in a way that can change
// behaviour. That is the whole contract.
#pragma once

#include "py/ast/ast.hpp"

namespace quon::py {

class PySession;
class PySourceModule;

void analyze_module(PySession& session, PySourceModule& module, const ast::Tree& tree);

}  // namespace quon::py
