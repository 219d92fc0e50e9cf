// Live scopes and symbols: the names Python code binds and reads.
//
// A `Scope` is the name space of a module, class or function; a `Symbol` is
// the live side of one persistent symbol record (`core::SymbolCore`) with its
// current `SymbolBinding`, which says what the name refers to. The scope
// operations resolve bare names and attribute chains through enclosing
// scopes, module namespaces and the builtins, load child modules on demand
// through the language session, decide whether an expression yields an
// immutable value, and bind names under fixed redefinition rules.
//
// Expressions come from the Python analysis, which presents them as `Expr`
// trees holding only what the rules here look at. Unresolvable names resolve
// to `Broken`, logged once per module under "quon_engine::live::scope".
//
// Single-threaded under the Python session's lock; `resolve_attr` may
// re-enter the language session, which may load further modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/module.hpp"
#include "infra/error.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"
#include "live/module_ref.hpp"

namespace quon::live {

class FileModule;
class LangSession;
class Scope;
class Session;
struct Symbol;

inline constexpr std::string_view SCOPE_LOG_TARGET = "quon_engine::live::scope";

// What a name refers to. Display and immutability per alternative:
//   Value{immutable}            "<value>"                             the flag
//   Named{text}                 the text                              no
//   Alias{symbol}               "<module>.<name>"                     the symbol's binding
//   Module{module}              its dotted name                       yes
//   SomeMemberOf{symbol}        "<some member of <module>.<name>>"    no
//   MemberOfExternal{rec, name} "<some member of external <rec>.<name>>" no
//   ModuleMember{rec, name}     "<rec>.<name>"                        yes
//   Broken                      "<broken>"                            no
struct SymbolBinding {
  struct Value {
    bool immutable;
  };
  struct Named {
    std::string text;
  };
  struct Alias {
    Symbol* symbol;
  };
  struct Module {
    ModuleRef module;
  };
  struct SomeMemberOf {
    Symbol* symbol;
  };
  struct MemberOfExternal {
    core::ModuleCore* module;
    std::string_view name;  // interned
  };
  struct ModuleMember {
    core::ModuleCore* module;
    std::string_view name;  // interned
  };
  struct Broken {};

  enum class Tag : uint8_t { Value, Named, Alias, Module, SomeMemberOf, MemberOfExternal, ModuleMember, Broken };
  using V = std::variant<Value, Named, Alias, Module, SomeMemberOf, MemberOfExternal, ModuleMember, Broken>;

  V v;

  static SymbolBinding value(bool immutable) { return {Value{immutable}}; }
  static SymbolBinding named(std::string text) { return {Named{std::move(text)}}; }
  static SymbolBinding alias(Symbol* s) { return {Alias{s}}; }
  static SymbolBinding module(ModuleRef m) { return {Module{m}}; }
  static SymbolBinding some_member_of(Symbol* s) { return {SomeMemberOf{s}}; }
  static SymbolBinding member_of_external(core::ModuleCore* m, std::string_view n) { return {MemberOfExternal{m, n}}; }
  static SymbolBinding module_member(core::ModuleCore* m, std::string_view n) { return {ModuleMember{m, n}}; }
  static SymbolBinding broken() { return {Broken{}}; }

  Tag tag() const { return static_cast<Tag>(v.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }

  // Whether the value the name refers to cannot change; an `Alias` asks the
  // aliased symbol's current binding (cycles count as mutable).
  bool is_immutable() const;
  std::string to_string() const;
};

struct Symbol {
  FileModule* module = nullptr;      // where the name is bound
  core::SymbolCore* core = nullptr;  // the persistent record, in the arena
  Scope* scope = nullptr;            // the scope that defines it
  SymbolBinding binding;
  Scope* child_scope = nullptr;      // the class or function scope it opens, set by the analysis
  bool immutable = false;            // every binding so far was immutable; once cleared stays cleared
  bool has_immutable_value = false;  // bound at least once to an immutable `Value`
  bool warn_if_missing = true;       // finish_load reports a missing name at warning level
  bool referenced = false;           // a bare-name lookup found it
  bool definition = false;           // bound by a def, class or type statement (never cleared)
  bool decorated = false;            // some def or class statement binding it has decorators (never cleared)
  // Bound last by `from <library> import <library_name>` of a module outside
  // the project, whose binding may be the library module itself (it stands
  // for all it holds): which member the name took. Null and empty otherwise.
  const core::ModuleCore* library = nullptr;
  std::string_view library_name;

  std::string_view name() const { return core->name; }
  // "<module dotted name>.<name>".
  std::string full_name() const;
};

// An expression as the analysis presents it. `operands` by kind:
//   Attribute  [base] (the attribute name in `name`)
//   Tuple      the elements;       BoolOp  the values
//   BinOp      [left, right];      UnaryOp [operand]
//   IfExp      [body, test, orelse]
//   Compare    [left, comparators...]
// `start`/`end` are byte offsets into the module's source.
struct Expr {
  enum class Kind : uint8_t {
    Name,
    Attribute,
    Lambda,
    FString,
    TString,
    Str,
    Bytes,
    Number,
    Bool,
    None,
    Ellipsis,
    Tuple,
    BoolOp,
    BinOp,
    UnaryOp,
    IfExp,
    Compare,
    Other,  // named expression, containers, comprehensions, calls, subscripts, ...
  };
  Kind kind = Kind::Other;
  std::string_view name;  // Name: the identifier; Attribute: the attribute
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<Expr> operands;
};

// The symbol of a module scope that stands for the names code binds in the
// module under names the analysis cannot know (`setattr(module, name, v)`,
// `globals()[key] = v`): no Python code can bind it by name. What reads a
// module's name that is bound nowhere reads this symbol.
inline constexpr std::string_view DYNAMIC_NAMES = "<dynamic>";

// What a resolution needs besides the scope.
struct ResolveCtx {
  Session& session;
  LangSession& lang;
  bool quiet = false;  // unresolvable names give Broken without a log or a binding
};

class Scope {
 public:
  enum class Kind : uint8_t { Nested = 0, Module = 1 };

  // The module scope of `module`: link is the builtins record, name the
  // module's dotted name, symtable its record's table.
  static Scope module_scope(infra::StableAlloc& arena, FileModule* module, const core::ModuleCore* builtins,
                            std::string_view name, core::ScopeCore* symtable);
  // A class or function scope inside `parent`. Symbols keep the address of
  // their scope: bind names only once the scope sits where it stays.
  static Scope nested(infra::StableAlloc& arena, Scope* parent, std::string_view name, core::ScopeCore* symtable);

  Kind kind = Kind::Module;
  const core::ModuleCore* builtins = nullptr;  // link of a module scope
  Scope* parent = nullptr;                     // link of a nested scope
  FileModule* module = nullptr;
  std::string_view name;
  core::ScopeCore* symtable = nullptr;
  infra::StableMap<std::string_view, Symbol*> defs;
  infra::StableVec<Scope*> children;  // nested scopes, in creation order
  bool is_class = false;              // a class body: nested scopes do not see its names
  // The module scope, and class scopes made outside function bodies: their
  // symbols are what units use and assign.
  bool module_level = false;
  // Names declared `global` here, with the module-scope symbol each stands for.
  infra::StableMap<std::string_view, Symbol*> globals;
  // A class's base classes that resolve to classes of analysed modules.
  std::vector<Scope*> bases;
  // A class's every base is in `bases` or is a library class known not to
  // derive from `type` (`object`, `abc.ABC`, ...); set by the usage analysis,
  // false until it ran. A class is no metaclass when this holds for it and
  // for each class of `bases`, recursively.
  bool bases_known = false;
  // The class object is taken as a value somewhere in the analysed code
  // (passed, stored, put in a tuple, returned: not only called, named as a
  // base of a class statement, or the owner of an attribute), so code may
  // derive a class from it at run time (`type("Meta", (Mixin, type), {})`),
  // which no class statement shows; set by the usage analysis.
  bool taken_as_value = false;

  Scope(Scope&&) noexcept = default;

  // Binds `name` here; see the .cpp for the redefinition rules. Returns the
  // (new or existing) symbol.
  Symbol* bind_sym(infra::StableAlloc& arena, bool quiet, std::string_view name, SymbolBinding binding,
                   uint32_t position);
  // The binding a bare name refers to: a name declared `global` here is the
  // module's; otherwise this scope, then the enclosing scopes that are not
  // class bodies, then the builtins. An unknown name is bound as Broken in the module scope and
  // logged once unless the context is quiet.
  SymbolBinding resolve_name(const Expr& name, ResolveCtx& ctx);
  // The symbol a bare name finds by those rules (builtins aside), or null;
  // changes nothing.
  Symbol* find_name(std::string_view name);
  // The symbol bound to `name` here or, depth first, in a child scope.
  Symbol* resolve_child(std::string_view name) const;
  // The binding of `base.attr`; absent when the base cannot be resolved. A
  // child module loaded late that does not bind into its parent is the
  // internal error "<pos>: Child module late resolved but not bound to
  // parent: <module>.<name>".
  infra::Result<std::optional<SymbolBinding>> resolve_attr(const Expr& attr, ResolveCtx& ctx);
  // Whether evaluating `e` always yields an immutable value.
  infra::Result<bool> is_immutable_expr(const Expr& e, ResolveCtx& ctx);

  Scope* module_scope();
  // The module scope's `DYNAMIC_NAMES` symbol, bound on first use.
  Symbol* dynamic_names(infra::StableAlloc& arena);

 private:
  Scope(infra::StableAlloc& arena) : defs(arena), children(arena), globals(arena) {}
  // One attribute step of resolve_attr on a resolved base.
  infra::Result<SymbolBinding> attr_step(SymbolBinding base, const Expr& attr, ResolveCtx& ctx);
};

}  // namespace quon::live
