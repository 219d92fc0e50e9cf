/*
 * Turns names and attribute chains of Python code into bindings, and records new bindings as
 * symbols. A bare name goes through `resolve_name`, which searches scopes and then the builtins;
 * an attribute chain starts there too and is carried on by `attr_step`, which may ask the language
 * session for a child module. Binding goes through `bind_sym`, which keeps three places in step:
 * the session's symbol map, the scope's `defs` and the persistent symbol table. Resolving is not
 * free of effects: it marks symbols as referenced and may bind an unknown name as Broken or create
 * the dynamic-names symbol.
 */
#include "live/scope.hpp"

#include <algorithm>
#include <unordered_set>

#include "infra/log.hpp"
#include "live/file_module.hpp"
#include "live/lang_session.hpp"
#include "live/live_session.hpp"

namespace quon::live {

namespace {

// A Value or Named binding of a found symbol is handed out as an alias of it.
SymbolBinding as_found(Symbol* s) {
  // The alias keeps the link to the symbol, so `is_immutable` reads its binding at the time of
  // asking and `attr_step` can reach its child scope. Other bindings pass through unchanged: a
  // symbol bound to a module yields the module itself, and one bound to an alias yields that
  // alias, one hop further on.
  if (s->binding.tag() == SymbolBinding::Tag::Value || s->binding.tag() == SymbolBinding::Tag::Named) {
    return SymbolBinding::alias(s);
  }
  return s->binding;
}

// Decides only whether a rebinding is worth a debug line. Two Values count as the same even when
// their immutable flags differ, while Named, SomeMemberOf and MemberOfExternal fall to the default
// and differ even from an equal binding.
bool same_binding(const SymbolBinding& o, const SymbolBinding& b) {
  using T = SymbolBinding::Tag;
  if (o.tag() != b.tag()) return false;
  switch (o.tag()) {
    case T::Value:
    case T::Broken: return true;
    case T::Alias: return o.get<SymbolBinding::Alias>()->symbol == b.get<SymbolBinding::Alias>()->symbol;
    case T::Module:
      return o.get<SymbolBinding::Module>()->module.core() == b.get<SymbolBinding::Module>()->module.core();
    case T::ModuleMember:
      return o.get<SymbolBinding::ModuleMember>()->name == b.get<SymbolBinding::ModuleMember>()->name;
    default: return false;
  }
}

}  // namespace

bool SymbolBinding::is_immutable() const {
  // Follow aliases; a cycle of aliases has no value and counts as mutable.
  const SymbolBinding* b = this;
  std::unordered_set<const Symbol*> seen;
  while (const auto* a = b->get<Alias>()) {
    // A symbol met twice means the aliases loop; without this check a -> b -> a would never end.
    if (!seen.insert(a->symbol).second) return false;
    b = &a->symbol->binding;
  }
  switch (b->tag()) {
    case Tag::Value: return b->get<Value>()->immutable;
    case Tag::Module:
    case Tag::ModuleMember: return true;
    default: return false;
  }
}

std::string SymbolBinding::to_string() const {
  switch (tag()) {
    case Tag::Value: return "<value>";
    case Tag::Named: return get<Named>()->text;
    case Tag::Alias: return get<Alias>()->symbol->full_name();
    case Tag::Module: return std::string(get<Module>()->module.name());
    case Tag::SomeMemberOf: {
      const Symbol* s = get<SomeMemberOf>()->symbol;
      return fmt::format("<some member of {}.{}>", s->module->name(), s->name());
    }
    case Tag::MemberOfExternal: {
      const auto* m = get<MemberOfExternal>();
      return fmt::format("<some member of external {}.{}>", m->module->name, m->name);
    }
    case Tag::ModuleMember: {
      const auto* m = get<ModuleMember>();
      return fmt::format("{}.{}", m->module->name, m->name);
    }
    case Tag::Broken: return "<broken>";
  }
  return {};
}

std::string Symbol::full_name() const { return fmt::format("{}.{}", module->name(), name()); }

Scope Scope::module_scope(infra::StableAlloc& arena, FileModule* module, const core::ModuleCore* builtins,
                          std::string_view name, core::ScopeCore* symtable) {
  // `name` is stored as given, not interned as in `nested`, so its text must outlive the scope.
  Scope s(arena);
  s.kind = Kind::Module;
  s.builtins = builtins;
  s.module = module;
  s.name = name;
  s.symtable = symtable;
  s.module_level = true;
  return s;
}

// Does not add the new scope to `parent->children`; until the caller does, `resolve_child` on the
// parent cannot reach it. `builtins` stays null and is reached through `module_scope()`.
Scope Scope::nested(infra::StableAlloc& arena, Scope* parent, std::string_view name, core::ScopeCore* symtable) {
  Scope s(arena);
  s.kind = Kind::Nested;
  s.parent = parent;
  s.module = parent->module;
  s.name = arena.intern_str(name);
  s.symtable = symtable;
  return s;
}

Scope* Scope::module_scope() {
  Scope* s = this;
  while (s->kind == Kind::Nested && s->parent != nullptr) s = s->parent;
  return s;
}

// Rebinding keeps the existing symbol and its address, so pointers held in aliases and `defs` stay
// valid; only the binding and the flags change.
Symbol* Scope::bind_sym(infra::StableAlloc& arena, bool quiet, std::string_view name, SymbolBinding binding,
                        uint32_t position) {
  if (Symbol** found = defs.get(name)) {
    Symbol* x = *found;
    if (!quiet && !same_binding(x->binding, binding)) {
      QUON_LOG_DEBUG(SCOPE_LOG_TARGET, "{}: Symbol redefined with different binding: {}: {} -> {}",
                     module->format_pos(position), name, x->binding.to_string(), binding.to_string());
    }
    // Storing this alias would make the symbol point at itself and lose its real binding, so the
    // old binding and flags are kept.
    if (const auto* a = binding.get<SymbolBinding::Alias>(); a != nullptr && a->symbol == x) {
      QUON_LOG_WARN(SCOPE_LOG_TARGET, "{}: Symbol {} importing itself", module->format_pos(position), name);
      return x;
    }
    // Must be read before `binding` is moved from below. For an alias this is the aliased symbol's
    // state at this moment; a later change there does not clear the flag here.
    const bool imm = binding.is_immutable();
    const auto* v = binding.get<SymbolBinding::Value>();
    if (v != nullptr && v->immutable) x->has_immutable_value = true;
    x->binding = std::move(binding);
    // The flag is only ever cleared here: bindings to an immutable, a mutable and again an
    // immutable value leave it false, while `has_immutable_value` stays true.
    if (!imm) x->immutable = false;
    return x;
  }
  const std::string_view interned = arena.intern_str(name);
  Session& session = *module->session;
  // The record outlives this call and serves as the key of the session's symbol map, so it takes
  // the interned name, not the caller's view.
  core::SymbolCore* rec = session.graph.records.make<core::SymbolCore>(core::SymbolCore{interned, 0});
  Symbol sym;
  sym.module = module;
  sym.core = rec;
  sym.scope = this;
  sym.immutable = binding.is_immutable();
  const auto* v = binding.get<SymbolBinding::Value>();
  sym.has_immutable_value = v != nullptr && v->immutable;
  sym.binding = std::move(binding);
  // The session's map holds the symbol itself; `defs` gets just its address, under the interned
  // name because the caller's text may be short-lived.
  auto [stored, inserted] = session.symbols.insert_check(rec, std::move(sym));
  (void)inserted;
  defs.insert_check(interned, stored);
  symtable->defs.insert_check(rec);
  return stored;
}

Symbol* Scope::find_name(std::string_view n) {
  Scope* first = this;
  // A `global` name starts at the module scope, so a variable of the same name in an enclosing
  // function is passed over.
  if (globals.get(n) != nullptr) first = module_scope();
  for (Scope* s = first; s != nullptr; s = s->kind == Kind::Nested ? s->parent : nullptr) {
    // A class body's names are seen from the body itself only.
    if (s != first && s->is_class) continue;
    if (Symbol** found = s->defs.get(n)) return *found;
  }
  return nullptr;
}

SymbolBinding Scope::resolve_name(const Expr& expr, ResolveCtx& ctx) {
  const std::string_view n = expr.name;
  Scope* top = module_scope();
  if (Symbol* found = find_name(n)) {
    // Set for a Broken symbol too. Attribute lookups through `attr_step` do not set it.
    found->referenced = true;
    return as_found(found);
  }
  // Reached only when no scope binds the name, so a module's own `len` hides the builtin one.
  if (top->builtins != nullptr) {
    if (const core::SymbolCore* b = top->builtins->symtable.find(n)) {
      return SymbolBinding::module_member(const_cast<core::ModuleCore*>(top->builtins), b->name);
    }
  }
  // Returning before the bind leaves no trace, so a later lookup that is not quiet still logs the
  // name.
  if (ctx.quiet) return SymbolBinding::broken();
  QUON_LOG_WARN(SCOPE_LOG_TARGET, "{}: Cannot resolve name: {}", module->format_range(expr.start, expr.end), n);
  // Bound in the module scope even when the lookup began in a nested one: the next lookup from
  // elsewhere in the module then finds the Broken symbol and does not log again.
  top->bind_sym(*ctx.session.arena, true, n, SymbolBinding::broken(), expr.start);
  return SymbolBinding::broken();
}

Symbol* Scope::dynamic_names(infra::StableAlloc& arena) {
  Scope* top = module_scope();
  if (Symbol** found = top->defs.get(DYNAMIC_NAMES)) return *found;
  // A mutable value, so whatever reads a name through this symbol is not taken as immutable.
  return top->bind_sym(arena, true, DYNAMIC_NAMES, SymbolBinding::value(false), 0);
}

Symbol* Scope::resolve_child(std::string_view n) const {
  if (Symbol* const* found = defs.get(n)) return *found;
  // A child's whole subtree is searched before its next sibling, so with equal names in two
  // subtrees the earlier child wins.
  for (const Scope* child : children) {
    if (Symbol* s = child->resolve_child(n)) return s;
  }
  return nullptr;
}

infra::Result<std::optional<SymbolBinding>> Scope::resolve_attr(const Expr& attr, ResolveCtx& ctx) {
  // The chain base.a.b.c, outermost first; walked without recursion so that
  // a long chain in a source file cannot exhaust the stack.
  std::vector<const Expr*> chain;
  const Expr* e = &attr;
  while (e->kind == Expr::Kind::Attribute) {
    if (e->operands.empty()) return std::nullopt;
    chain.push_back(e);
    e = &e->operands.front();
  }
  // Checked before any lookup, so a chain on a call or subscript, such as `f().a`, gives an absent
  // result without logging or binding anything.
  if (e->kind != Expr::Kind::Name) return std::nullopt;
  SymbolBinding b = resolve_name(*e, ctx);
  // The chain was collected from the outside in: for `base.a.b` it holds b, a, and walking it
  // backwards applies a first, then b.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto next = QUON_TRY(attr_step(std::move(b), **it, ctx));
    b = std::move(next);
  }
  return b;
}

infra::Result<SymbolBinding> Scope::attr_step(SymbolBinding base, const Expr& attr, ResolveCtx& ctx) {
  const std::string_view n = attr.name;
  using T = SymbolBinding::Tag;
  // A placeholder; only the Module case leaves the switch, and it sets `m` first.
  ModuleRef m = ModuleRef::file(nullptr);
  switch (base.tag()) {
    case T::Alias: {
      Symbol* x = base.get<SymbolBinding::Alias>()->symbol;
      if (x->child_scope != nullptr) {
        if (Symbol* y = x->child_scope->resolve_child(n)) return as_found(y);
      }
      return SymbolBinding::some_member_of(x);
    }
    case T::Module: {
      m = base.get<SymbolBinding::Module>()->module;
      if (BinaryModule* bm = m.as_binary()) {
        if (const SymbolBinding* b = bm->members.get(n)) return *b;
        // A plain binary module cannot be searched by name, so the member is assumed to exist. A
        // project directory goes on to the child module lookup instead.
        if ((bm->core->flags & core::ModuleCore::PROJECT_DIR) == 0) {
          return SymbolBinding::module_member(bm->core, ctx.session.arena->intern_str(n));
        }
      } else if (Symbol** found = m.as_file()->scope.defs.get(n)) {
        return as_found(*found);
      }
      break;
    }
    case T::ModuleMember: {
      const auto* mm = base.get<SymbolBinding::ModuleMember>();
      return SymbolBinding::member_of_external(mm->module, mm->name);
    }
    // SomeMemberOf, MemberOfExternal and Broken absorb further attributes: `obj.x.y` stays "some
    // member of obj".
    default: return base;
  }
  // Not bound in the module: perhaps a child module not imported explicitly.
  auto child = ctx.lang.get_child_module(m, n);
  if (child) {
    QUON_LOG_WARN(SCOPE_LOG_TARGET, "{}: missing full import; eagerly importing {}.{}",
                  module->format_range(attr.start, attr.end), m.name(), n);
    // The load is expected to have bound the child into `m`, so the name is looked up again there;
    // a child that loaded but is still unbound is an error, not a Broken binding.
    if (auto b = m.resolve_sym(n)) return *b;
    return std::unexpected(
        infra::Error::other(fmt::format("{}: Child module late resolved but not bound to parent: {}.{}",
                                        module->format_range(attr.start, attr.end), m.name(), n)));
  }
  FileModule* fm = m.as_file();
  if (n == DYNAMIC_NAMES) {
    // Not a name in the source: the module's names that code binds under
    // computed names (asked for by `getattr(module, name)`, `vars(module)`).
  } else if (fm != nullptr && fm->core->allow_dyn_attrs) {
    QUON_LOG_DEBUG(SCOPE_LOG_TARGET, "{}: attribute allowed to resolved dynamically: {}.{}",
                   module->format_range(attr.start, attr.end), m.name(), n);
  } else {
    QUON_LOG_ERROR(SCOPE_LOG_TARGET, "{}: Symbol not found: {}.{}", module->format_range(attr.start, attr.end),
                   m.name(), n);
  }
  // A name of a source module bound nowhere in its text may still be bound
  // when the module runs, under a computed name: it reads what binds those.
  if (fm != nullptr) return as_found(fm->scope.dynamic_names(*ctx.session.arena));
  return SymbolBinding::broken();
}

infra::Result<bool> Scope::is_immutable_expr(const Expr& root, ResolveCtx& ctx) {
  // A conjunction over the tree, evaluated left to right and stopping at the
  // first mutable part; an explicit stack keeps deep operator chains off the
  // call stack.
  using K = Expr::Kind;
  std::vector<const Expr*> todo{&root};
  // Pushes the operands from last to first, so the leftmost is popped and judged first. `to` is
  // cut to the number of operands.
  auto push_reversed = [&](const std::vector<Expr>& ops, size_t from, size_t to) {
    for (size_t i = std::min(to, ops.size()); i > from; --i) todo.push_back(&ops[i - 1]);
  };
  while (!todo.empty()) {
    const Expr& e = *todo.back();
    todo.pop_back();
    switch (e.kind) {
      case K::Lambda:
      case K::FString:
      case K::TString:
      case K::Str:
      case K::Bytes:
      case K::Number:
      case K::Bool:
      case K::None:
      case K::Ellipsis:
      // The elements are not looked at: a tuple holding a list still counts as immutable, since
      // the tuple object itself cannot change.
      case K::Tuple: break;
      case K::BoolOp:
      case K::BinOp:
      case K::UnaryOp:
      case K::Compare: push_reversed(e.operands, 0, e.operands.size()); break;
      case K::IfExp:  // body and orelse; the test does not matter
        if (e.operands.size() > 2) todo.push_back(&e.operands[2]);
        if (!e.operands.empty()) todo.push_back(&e.operands[0]);
        break;
      case K::Attribute: {
        auto r = QUON_TRY(resolve_attr(e, ctx));
        // An absent result, from a base that is no name, counts as mutable; an error from loading
        // a child module is passed on to the caller.
        if (!r.has_value() || !r->is_immutable()) return false;
        break;
      }
      case K::Name:
        if (!resolve_name(e, ctx).is_immutable()) return false;
        break;
      case K::Other: return false;
    }
  }
  return true;
}

}  // namespace quon::live
