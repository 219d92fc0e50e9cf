// Text forms of what the import binding and the usage resolution leave in a
// module, for the analysis tool and the tests: a symbol's full name, a unit's
// uses and assigns, and a module-scope name's binding.
//
//   unit_symbols(session, *unit)  ->  "uses=[m.a, pkg.b] assigns=[m.x]"
#pragma once

#include <string>
#include <string_view>

#include "core/code_unit.hpp"
#include "py/py_session.hpp"

namespace quon::py {

// "<module>.<name>" for a symbol the session made, "?.<name>" otherwise.
std::string symbol_name(PySession& session, core::SymbolCore* symbol);
// "uses=[...] assigns=[...]", each list in insertion order.
std::string unit_symbols(PySession& session, const core::CodeUnit& unit);
// The binding of a name in a source module's scope ("<module>.<name>" for an
// import of a symbol, the module name for a module, "<broken>", "<value>"),
// or "-" when the module does not bind it.
std::string binding_of(PySourceModule& module, std::string_view name);

}  // namespace quon::py
