// What the statement analyzer asks of the Python session while it walks a
// module: the bindings, imports, scopes and recorded uses that outlive the
// walk.
//
// The analyzer (py/ast_analyzer.hpp) decides everything that depends on the
// kind of code being visited (the body mode): whether a name is bound at all,
// whether an import is handled now or queued, whether a use is recorded. It
// calls these hooks only when the answer is yes; an implementation performs
// the operation against its own records (live scopes, the session's import
// queues, the program graph's symbols). Every hook has an empty default, so
// an analysis that only wants canonical text and unit hashes passes the base
// class itself.
//
// Hooks run on the analyzing thread, between two steps of the walk; they must
// not call back into the analyzer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/code_unit.hpp"
#include "py/ast/ast.hpp"

namespace quon::py {

// What kind of code the analyzer is visiting. It decides where code units
// start, whether names are bound and whether imports are deferred.
enum class BodyMode : uint8_t {
  TopLevel = 0,          // module level and unconditional class level
  TryBody = 1,           // the body of a `try`
  Branch = 2,            // if/elif/else bodies, handlers, try-else, match cases, loop else
  FunctionBody = 3,      // function and lambda bodies
  Loop = 4,              // `for` and `while`, comprehension clauses
  MainBlock = 5,         // the body of `if __name__ == "__main__":`
  TypeCheckingOnly = 6,  // `if TYPE_CHECKING:` and classes decorated `type_check_only`
  Annotation = 7,        // while an annotation is written
};
std::string_view to_string(BodyMode mode);

// How an expression is used where the analyzer meets it.
struct UseContext {
  enum class Kind : uint8_t {
    Store = 0,     // assignment, deletion and augmented-assignment targets
    Target = 1,    // targets of `for`, with-items, named expressions, comprehensions
    Protocol = 2,  // used through an operation named by `protocol`
    Call = 3,      // callee, decorator, raised exception
    Value = 4,
    Annotation = 5,
    Iter = 6,           // iterable of a `for` statement
    Statement = 7,      // the expression of an expression statement
    StatementCall = 8,  // the callee of a call that is itself an expression statement
    Mutate = 9,         // changed in place without being assigned (see `record_mutation`)
  };
  Kind kind = Kind::Value;
  // For Protocol: "bool", "mathop", "unary", "cmp", "enter", "trycheck",
  // "str", "eq", "index", "typeParam", "int", "await", "yield".
  std::string_view protocol;

  static UseContext of(Kind k) { return UseContext{k, {}}; }
  static UseContext proto(std::string_view p) { return UseContext{Kind::Protocol, p}; }
  bool is(Kind k) const { return kind == k; }
};
std::string to_string(const UseContext& ctx);

// Where a binding or use happens.
struct BindContext {
  core::CodeUnit* unit = nullptr;  // the current code unit
  BodyMode mode = BodyMode::TopLevel;
  // Whether the current scope is a module-level one (the module, or a class
  // defined outside function bodies).
  bool module_level_scope = true;
  // How many comprehension scopes enclose the current point, innermost
  // first: a named expression's name binds that many scopes further out.
  uint32_t comprehension_depth = 0;
};

// Where an assignment to an attribute lands (`obj.attr = v`), as the hooks
// resolve the base `obj` from the current scope.
struct AttrTargetScope {
  enum class Kind : uint8_t {
    None,        // unresolved, a value, a binary module: nothing is bound
    ThisModule,  // a scope of the module being analysed (one of its classes)
    Foreign,     // the scope of another source module, or of one of its classes
  };
  Kind kind = Kind::None;
  std::string_view name;  // the scope's name, for messages
  void* scope = nullptr;  // the implementation's scope, handed back to `bind_attr`
};

class CodeObject;  // the session's record of one code object (py/module_record.hpp)

// The scopes the analyzer opens.
enum class ScopeKind : uint8_t { Class, Function, Lambda, Comprehension };

class AnalysisHooks {
 public:
  virtual ~AnalysisHooks() = default;

  // A `def` or `class` name, bound as a definition at `offset` (the
  // statement's start); `decorated`: the statement has decorators, so the
  // name holds what they returned.
  virtual void bind_definition(std::string_view /*name*/, uint32_t /*offset*/, bool /*decorated*/,
                               const BindContext& /*ctx*/) {}
  // A scope for a class, function, lambda or comprehension opens (and the
  // matching `exit_scope` closes it). `module_level` is set only for a class
  // scope created outside function bodies.
  virtual void enter_scope(ScopeKind /*kind*/, std::string_view /*name*/, ast::Range /*range*/, bool /*module_level*/,
                           const BindContext& /*ctx*/) {}
  virtual void exit_scope() {}
  // The positional bases of the class whose scope was just entered (keyword
  // arguments such as `metaclass=` are not bases).
  virtual void class_bases(ast::List<ast::Expr*> /*bases*/) {}
  // An `import` or `from`-`import` statement, handled now or queued.
  virtual void handle_import(const ast::Import& /*stmt*/, bool /*deferred*/, const BindContext& /*ctx*/) {}
  virtual void handle_import_from(const ast::ImportFrom& /*stmt*/, bool /*deferred*/, const BindContext& /*ctx*/) {}
  // A name of a `global` statement: bound in the module's scope and recorded
  // among the current scope's global names.
  virtual void bind_global(const ast::Identifier& /*name*/, const BindContext& /*ctx*/) {}
  // A plain value binding in the current scope: `nonlocal` names, except-as
  // names, parameters and match captures. `unconditional` is false outside
  // TopLevel.
  virtual void bind_local(std::string_view /*name*/, uint32_t /*offset*/, bool /*unconditional*/,
                          const BindContext& /*ctx*/) {}
  // A name assigned to (`target` is a `Name`: the analyzer strips starred
  // layers and walks tuples and lists), with the assigned value if any. A
  // named expression (`named_expr`) binds `ctx.comprehension_depth` scopes
  // out, in the scope enclosing its comprehensions.
  virtual void bind_target(const ast::Expr& /*target*/, const ast::Expr* /*value*/, bool /*definition*/,
                           bool /*named_expr*/, const BindContext& /*ctx*/) {}
  // The scope an attribute assignment's base (a `Name` or an `Attribute`)
  // leads to, resolved from the current scope.
  virtual AttrTargetScope attr_target_scope(const ast::Expr& /*base*/, const BindContext& /*ctx*/) { return {}; }
  // Binds `attr` in a scope that `attr_target_scope` returned.
  virtual void bind_attr(void* /*scope*/, const ast::Identifier& /*attr*/, bool /*definition*/, bool /*named_expr*/,
                         const BindContext& /*ctx*/) {}
  // Whether the module being analysed is a test module (foreign assignments
  // are then only reported at debug level).
  virtual bool is_test_module() const { return false; }
  // One element unit of a registry dict: `holder` is the unit that holds the
  // display, `offset` the item's start in the source.
  virtual void registry_element(core::CodeUnit* /*element*/, core::CodeUnit* /*holder*/, uint32_t /*offset*/) {}
  // A use of a name or of an attribute chain on a name.
  virtual void record_use(const ast::Expr& /*expr*/, const UseContext& /*use*/, const BindContext& /*ctx*/) {}
  // A change made in place to what `target` (a `Name`, or an attribute chain
  // on a name) refers to, without assigning the name: a method that changes a
  // container called on it (`REG.append(x)`, `REG.setdefault(k, [])`), any
  // method called on it by code that runs at import time (module and class
  // level, decorators, defaults), or `setattr`/`delattr` on it. A non-empty
  // `attr` names the attribute that changes (`setattr(obj, "name", v)`). The
  // session counts the change as an assignment by the current unit, so that
  // an edit of the code that fills a registry reaches whoever reads it.
  virtual void record_mutation(const ast::Expr& /*target*/, std::string_view /*attr*/, const BindContext& /*ctx*/) {}
  // A method called on `target` (a `Name`, or an attribute chain on a name)
  // in a function body, other than the methods that change containers
  // (`BUS.subscribe(fn)`): a registry object filled when the function runs
  // at import time (as a decorator, or called at module level).
  virtual void record_method_call(const ast::Expr& /*target*/, const BindContext& /*ctx*/) {}
  // Code that binds names the analysis cannot know, under a computed name:
  // `setattr(target, name, v)`, `vars(target)[key] = v`; with a null `target`
  // the module's own namespace (`globals()[key] = v`, `globals().update(...)`,
  // `vars()[key] = v` at module level, `setattr(sys.modules[__name__], ...)`),
  // where a non-empty `name` is the key as the text spells it. The session
  // counts it as an assignment, by the current unit, of every name of that
  // module that is bound nowhere in the module's text.
  virtual void record_dynamic_write(const ast::Expr* /*target*/, std::string_view /*name*/,
                                    const BindContext& /*ctx*/) {}
  // A read of names of `target` the analysis cannot know: `getattr(target,
  // name)` and `hasattr` with a computed name, `vars(target)`, `dir(target)`;
  // with a null `target` the module's own namespace (`globals()`, `vars()` at
  // module level, `getattr(sys.modules[__name__], name)`).
  virtual void record_dynamic_read(const ast::Expr* /*target*/, const BindContext& /*ctx*/) {}
  // A function's body changing what the whole process keeps, in a way the
  // names it uses do not show: a logger's level or handlers
  // (`logging.getLogger(name).setLevel(level)`).
  virtual void record_process_write(const BindContext& /*ctx*/) {}
  // An attribute of a class bound in a function's body through a reference
  // to the class (`cls.count += 1`, `type(self).mode = m`,
  // `self.__class__.seen = True`, `setattr(cls, "x", v)`).
  virtual void record_class_store(const BindContext& /*ctx*/) {}
  // An `if` statement whose test is a main test opens a main block.
  virtual void main_block(ast::Range /*test*/) {}
  // The names of the module's last `__all__` assignment of constant strings,
  // given once after the walk (not called when there was none): the session
  // marks those it defines as exported and looks the others up as child
  // modules.
  virtual void all_names(std::span<const std::string_view> /*names*/) {}

  // Code objects, one per code object the interpreter will create: the
  // module's own, then one per function and class (the analyzer decides their
  // order; the records are the implementation's). Without a module code object
  // (null, the default) none is made.
  virtual CodeObject* module_code_object() { return nullptr; }
  // A new code object for `range`, whose unit list starts with `unit`;
  // `function_body` tells whether its body is visited as a function body.
  virtual CodeObject* new_code_object(ast::Range /*range*/, bool /*function_body*/, core::CodeUnit* /*unit*/) {
    return nullptr;
  }
  // Appends `child` to the children of `parent`.
  virtual void attach_code_object(CodeObject* /*parent*/, CodeObject* /*child*/) {}
  // Appends a unit that a statement started to the current code object.
  virtual void add_unit(CodeObject* /*code_object*/, core::CodeUnit* /*unit*/) {}
  // The statement the analyzer is about to visit.
  virtual void statement(ast::Range /*range*/) {}

  // The source location text of a range, for messages.
  virtual std::string format_range(ast::Range r) const { return fmt::format("bytes {}..{}", r.start, r.end); }
};

}  // namespace quon::py
