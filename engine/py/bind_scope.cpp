/*
 * Turns import statements into symbol bindings in a live scope. Statements are first copied out of
 * the syntax tree; `handle_import` and `handle_import_from` then ask the module for each target,
 * record the dependency between the modules and choose a binding. Names from a `from` import, star
 * or not, funnel through `add_import_from`, which tries the symbol, then the child module, then
 * fallbacks. Whatever path binds a symbol must finish with `after_bind`, because that step
 * maintains the symbol's mark and the unit's `assigns`. A target that cannot be found yields a
 * substitute binding, so analysis goes on.
 */
#include "py/bind_scope.hpp"

#include <fmt/format.h>

#include "infra/log.hpp"
#include "py/module_record.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace {

using live::SymbolBinding;
using Tag = SymbolBinding::Tag;

// The texts are interned because a queued statement can outlive the syntax tree its names point
// into.
std::vector<ImportAlias> copy_aliases(ast::List<ast::Alias> names, infra::StableAlloc& arena) {
  std::vector<ImportAlias> out;
  out.reserve(names.size());
  for (const ast::Alias& a : names) {
    out.push_back(ImportAlias{arena.intern_str(a.name),
                              a.asname.id.empty() ? std::string_view{} : arena.intern_str(a.asname.id), a.range.start});
  }
  return out;
}

// A plain symbol holds a definition of its own, so an importer aliases it. With any other tag the
// binding already refers elsewhere and is copied instead, which keeps alias chains short.
bool is_plain(const SymbolBinding& b) { return b.tag() == Tag::Value || b.tag() == Tag::Named; }

}  // namespace

ImportStmt ImportStmt::of(const ast::Import& stmt, infra::StableAlloc& arena) {
  return ImportStmt{copy_aliases(stmt.names, arena), stmt.range};
}

ImportFromStmt ImportFromStmt::of(const ast::ImportFrom& stmt, infra::StableAlloc& arena) {
  return ImportFromStmt{arena.intern_str(stmt.module), copy_aliases(stmt.names, arena), stmt.level, stmt.range};
}

std::string PyBindScope::where(ast::Range range) const {
  return module->file_module->format_range(range.start, range.end);
}

// The mark is only cleared here, not set, so a later binding at top level does not restore it
// through this method. `unit` may be null, in which case no assignment is recorded.
void PyBindScope::after_bind(live::Symbol* sym) const {
  if (mode != BodyMode::TopLevel) sym->warn_if_missing = false;
  if (scope->module_level && unit != nullptr) unit->assigns.insert_check(sym->core);
}

live::Symbol* PyBindScope::bind_sym(infra::StableAlloc& arena, bool quiet, std::string_view name, SymbolBinding binding,
                                    uint32_t offset) const {
  if (const auto* a = binding.get<SymbolBinding::Alias>()) {
    // This also covers an alias of an alias: the inner alias replaces the outer one, so the new
    // symbol points one hop closer to the definition.
    if (!is_plain(a->symbol->binding)) binding = a->symbol->binding;
  }
  live::Symbol* sym = scope->bind_sym(arena, quiet, name, std::move(binding), offset);
  after_bind(sym);
  return sym;
}

void PyBindScope::handle_import(infra::StableAlloc& arena, bool quiet, const ImportStmt& stmt) const {
  PySession& session = *module->session;
  for (const ImportAlias& alias : stmt.names) {
    PyModuleResult target = module->import_module(alias.name);
    // Stays broken unless the import succeeds. Each name of the statement is handled by itself, so
    // one failure does not stop the rest.
    SymbolBinding binding = SymbolBinding::broken();
    if (target) {
      // The edge goes to the full target: `import a.b.c` records a.b.c here, although the name
      // bound below is `a`.
      session.inner().add_import(module->core(), target->core());
      binding = SymbolBinding::module(target->to_live());
    } else if (mode == BodyMode::TopLevel) {
      QUON_LOG_ERROR(BIND_SCOPE_LOG_TARGET, "{} Cannot import module {}: {}", where(stmt.range), alias.name,
                     target.error().to_string());
    }
    std::string_view local = alias.name;
    if (!alias.asname.empty()) {
      local = alias.asname;
    } else if (const size_t dot = alias.name.find('.'); dot != std::string_view::npos) {
      local = arena.intern_str(alias.name.substr(0, dot));
      // Without `as`, the binding chosen above is replaced by the top package's. If a.b.c is
      // missing but `a` loads, the error has been logged and `a` is still bound to its module.
      PyModuleResult top = module->import_module(local);
      if (top) {
        binding = SymbolBinding::module(top->to_live());
      } else {
        if (target)
          QUON_LOG_ERROR(BIND_SCOPE_LOG_TARGET, "Unexpected: top-level not found but child module found: {}",
                         alias.name);
        binding = SymbolBinding::broken();
      }
    }
    // The binding is a module or broken, not an alias, so the scope is called directly without the
    // alias step of `PyBindScope::bind_sym`; `after_bind` then has to be called by hand.
    live::Symbol* sym = scope->bind_sym(arena, quiet, local, std::move(binding), stmt.range.start);
    after_bind(sym);
  }
}

std::optional<std::string> resolve_relative_name(std::string_view module_name, bool is_package, std::string_view name,
                                                 uint32_t level) {
  if (level == 0) return std::string(name);
  std::string_view base = module_name;
  // A package is its own base for one dot, while a plain module starts from its parent. In module
  // `a.b.c`, `from ..x import y` has level 2: the base becomes `a.b`, the loop runs once and
  // leaves `a`, and the result is `a.x`.
  if (!is_package) {
    if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  }
  // Each dot past the first climbs one package.
  for (uint32_t i = 1; i < level; ++i) {
    const size_t dot = base.rfind('.');
    // No dot left means the base is already a top-level package. For `from .. import x` in
    // `pkg.mod` the base is `pkg`, so the climb fails.
    if (dot == std::string_view::npos) return std::nullopt;
    base = base.substr(0, dot);
  }
  std::string out(base);
  if (!name.empty()) {
    out += '.';
    out += name;
  }
  return out;
}

std::optional<std::string> PyBindScope::absolute_from_name(const PySourceModule& module, std::string_view name,
                                                           uint32_t level) {
  const core::ModuleCore* core = module.core();
  return resolve_relative_name(core->name, core->rel_path.filename() == "__init__.py", name, level);
}

void PyBindScope::handle_import_from(infra::StableAlloc& arena, bool quiet, const ImportFromStmt& stmt) const {
  PySession& session = *module->session;
  const std::optional<std::string> abs = absolute_from_name(*module, stmt.module, stmt.level);
  // Empty both when the name cannot be resolved and when the import fails; the loop below treats
  // the two alike.
  std::optional<PyModuleRef> from;
  if (!abs) {
    if (mode == BodyMode::TopLevel) {
      QUON_LOG_ERROR(
          BIND_SCOPE_LOG_TARGET, "{} Cannot import from module {}: {}", where(stmt.range),
          std::string(stmt.level, '.') + std::string(stmt.module),
          live::ModuleError::not_found("handle_import_from", "relative import beyond top-level package").to_string());
    }
  } else {
    PyModuleResult found = module->import_module(*abs);
    if (found) {
      from = *found;
      session.inner().add_import(module->core(), found->core());
    } else if (mode == BodyMode::TopLevel) {
      QUON_LOG_ERROR(BIND_SCOPE_LOG_TARGET, "{} Cannot import from module {}: {}", where(stmt.range), *abs,
                     found.error().to_string());
    }
  }
  for (const ImportAlias& alias : stmt.names) {
    if (alias.name == "*") {
      // Class scopes are refused as well as functions. The error is logged in every mode, even for
      // deferred statements.
      if (scope->kind != live::Scope::Kind::Module) {
        QUON_LOG_ERROR(BIND_SCOPE_LOG_TARGET, "{}Cannot import * from inside a function, illegal", where(stmt.range));
        continue;
      }
      // With no module there are no names to enumerate, so nothing is bound, not even a broken
      // marker. `abs` is set whenever `from` is.
      if (from) bind_star(arena, quiet, *from, *abs, stmt.range);
      continue;
    }
    const std::string_view local = alias.asname.empty() ? alias.name : alias.asname;
    if (!from) {
      live::Symbol* sym = scope->bind_sym(arena, quiet, local, SymbolBinding::broken(), alias.start);
      after_bind(sym);
      continue;
    }
    // The range begins at the alias, not the statement, so messages and the symbol's offset point
    // at the name concerned.
    add_import_from(arena, quiet, local, *from, alias.name, ast::Range{alias.start, stmt.range.end});
  }
}

void PyBindScope::bind_star(infra::StableAlloc& arena, bool quiet, PyModuleRef from, std::string_view from_name,
                            ast::Range range) const {
  PySession& session = *module->session;
  if (from.is_binary()) {
    std::optional<PyModuleRef> known = session.find_module(from_name);
    const bool loaded = known && known->is_binary() && known->as_binary()->members_loaded;
    if (!loaded) {
      live::Result<PyModuleRef> got = [&]() -> live::Result<PyModuleRef> {
        // The local shared pointer keeps the loader alive during the call, which may re-enter the
        // session.
        PyBinaryLoaderPtr loader = session.current_loader();
        return loader->load_module(session, from_name);
      }();
      if (!got) {
        // A failed load is a warning in every mode and leaves the scope without any of the
        // module's names.
        QUON_LOG_WARN(BIND_SCOPE_LOG_TARGET, "Cannot load external module to get its symbols: {}: {}", from_name,
                      got.error().to_string());
        return;
      }
      // The members are loaded through the loader once; later star imports
      // of the module use them as they are.
      if (PyBinaryModule* b = got->as_binary()) b->members_loaded = true;
    }
  }
  const core::ScopeCore& table = from.core()->symtable;
  // The names are collected first: binding may add symbols to the table
  // (a module importing * from itself).
  std::vector<std::string_view> names;
  // A listed name is taken even if it starts with an underscore. When `__all__` exists but no
  // symbol is marked exported, its contents are unknown, and the import gives up rather than fall
  // back to the public names.
  if (table.find("__all__") != nullptr) {
    for (core::SymbolCore* s : table.defs)
      if (s->exported()) names.push_back(s->name);
    if (names.empty()) {
      QUON_LOG_ERROR(BIND_SCOPE_LOG_TARGET,
                     "{}: attempting star import of non-trivial __all__ from first-party module {}", where(range),
                     from.name());
      return;
    }
  } else {
    // The empty-name test guards `front()`. The dynamic-names symbol is skipped since it stands
    // for computed names and is not itself one to import.
    for (core::SymbolCore* s : table.defs)
      if ((s->name.empty() || s->name.front() != '_') && s->name != live::DYNAMIC_NAMES) names.push_back(s->name);
  }
  // Going through `add_import_from` lets a name in `__all__` that is a child module, not a symbol,
  // bind to that child.
  for (std::string_view name : names) add_import_from(arena, quiet, name, from, name, range);
}

live::Symbol* PyBindScope::add_import_from(infra::StableAlloc& arena, bool quiet, std::string_view local,
                                           PyModuleRef from, std::string_view name, ast::Range range) const {
  PySession& session = *module->session;
  // Stays empty until a lookup step succeeds; each later step runs only if the earlier ones found
  // nothing, so a symbol wins over a child module of the same name.
  std::optional<SymbolBinding> binding;
  // The library member the name stands for, when the binding cannot say.
  const core::ModuleCore* library = nullptr;
  std::string_view library_name;
  if (from.is_binary()) {
    library = from.core();
    library_name = arena.intern_str(name);
  }
  if (PySourceModule* src = from.as_source()) {
    if (live::Symbol* const* found = src->file_module->scope.defs.get(name)) {
      live::Symbol* s = *found;
      const live::Symbol* copied = nullptr;
      if (is_plain(s->binding)) {
        binding = SymbolBinding::alias(s);
      } else if (const auto* a = s->binding.get<SymbolBinding::Alias>()) {
        // With `from a import f` in b and `from b import f` here, b's `f` is an alias of a's plain
        // `f`, so the new symbol aliases a's `f` directly.
        binding = is_plain(a->symbol->binding) ? SymbolBinding::alias(a->symbol) : a->symbol->binding;
        if (!is_plain(a->symbol->binding)) copied = a->symbol;
      } else {
        binding = s->binding;
        copied = s;
      }
      // A copied binding brings its library origin along. If compat has `from abc import ABCMeta
      // as ABC`, importing `ABC` from compat still records module abc and name `ABCMeta`.
      if (copied != nullptr) {
        library = copied->library;
        library_name = copied->library_name;
      }
      if (src == module && binding->tag() != Tag::Module) {
        QUON_LOG_WARN(BIND_SCOPE_LOG_TARGET, "{}: module importing name from itself: {}.{}", where(range), from.name(),
                      name);
      }
    }
  } else if (const SymbolBinding* member = from.as_binary()->module->members.get(name)) {
    binding = *member;
  }
  if (!binding) {
    if (PyModuleResult child = session.get_child_module(from, name)) {
      // The child is a dependency of the importer as much as its package.
      session.inner().add_import(module->core(), child->core());
      binding = SymbolBinding::module(child->to_live());
    }
  } else if (const auto* bound = binding->get<SymbolBinding::Module>()) {
    // So is a child an earlier import already bound in the package.
    session.inner().add_import(module->core(), bound->module.core());
  }
  // A library's members may simply not be known, so an unknown name is taken to be a member
  // without an error. Binary modules flagged `PROJECT_DIR` do not get this benefit and fall
  // through to broken.
  if (!binding && from.is_binary() && (from.core()->flags & core::ModuleCore::PROJECT_DIR) == 0) {
    binding = SymbolBinding::module_member(from.core(), arena.intern_str(name));
  }
  if (!binding) {
    binding = SymbolBinding::broken();
    if (mode == BodyMode::TopLevel && !session.skip_analysis()) {
      const PySourceModule* src = from.as_source();
      if (src != nullptr && src->file_module->core->allow_dyn_attrs) {
        QUON_LOG_DEBUG(BIND_SCOPE_LOG_TARGET, "{}: imported symbol allowed to resolve dynamically: {}.{}", where(range),
                       from.name(), name);
      } else {
        QUON_LOG_ERROR(BIND_SCOPE_LOG_TARGET, "{}: Imported symbol not found: {}.{}", where(range), from.name(), name);
      }
    }
    // Bound nowhere in the module's text, the name may be bound when the
    // module runs, under a computed name: it stands for what binds those.
    if (PySourceModule* src = from.as_source()) {
      // Replaces the broken marker for source modules, whether or not an error was logged, so uses
      // of the name depend on whatever fills the module's computed names.
      binding = SymbolBinding::alias(src->file_module->scope.dynamic_names(arena));
    }
  }
  live::Symbol* sym = scope->bind_sym(arena, quiet, local, std::move(*binding), range.start);
  // Written even when null, so that a symbol bound again does not keep the library of an earlier
  // import.
  sym->library = library;
  sym->library_name = library_name;
  after_bind(sym);
  return sym;
}

}  // namespace quon::py
