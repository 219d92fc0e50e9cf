/*
 * Turns core symbols into readable dotted names by looking them up among the session's live
 * symbols, and joins those names into a unit's lists. Bindings are read directly from a module's
 * scope.
 */
#include "py/symbol_dump.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>
#include <vector>

namespace quon::py {

std::string symbol_name(PySession& session, core::SymbolCore* symbol) {
  if (const live::Symbol* s = session.inner().symbols.get(symbol)) {
    // Names of the enclosing classes and functions between module and name.
    std::vector<std::string_view> path;
    // The walk goes outwards and stops at the first scope that is not nested, so the path is
    // reversed below: x in function f of class C in module m collects f, C and gives `m.C.f.x`.
    for (const live::Scope* sc = s->scope; sc != nullptr && sc->kind == live::Scope::Kind::Nested; sc = sc->parent)
      path.push_back(sc->name);
    std::string out(s->module->name());
    for (auto it = path.rbegin(); it != path.rend(); ++it) fmt::format_to(std::back_inserter(out), ".{}", *it);
    return fmt::format("{}.{}", out, s->name());
  }
  return fmt::format("?.{}", symbol->name);
}

std::string unit_symbols(PySession& session, const core::CodeUnit& unit) {
  std::vector<std::string> uses;
  std::vector<std::string> assigns;
  for (core::SymbolCore* s : unit.uses) uses.push_back(symbol_name(session, s));
  for (core::SymbolCore* s : unit.assigns) assigns.push_back(symbol_name(session, s));
  return fmt::format("uses=[{}] assigns=[{}]", fmt::join(uses, ", "), fmt::join(assigns, ", "));
}

std::string binding_of(PySourceModule& module, std::string_view name) {
  live::Symbol* const* sym = module.file_module->scope.defs.get(name);
  if (sym == nullptr) return "-";
  return (*sym)->binding.to_string();
}

}  // namespace quon::py
