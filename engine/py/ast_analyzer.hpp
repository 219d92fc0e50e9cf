// AstAnalyzer: the single walk over a parsed module that writes its canonical
// text and cuts it into code units with their hashes.
//
//   core::RecordStore store(*arena);
//   auto result = analyze_tree(tree, store, *file_module, hooks);
//
// Units. The first unit (ordinal 0, start 0) exists before any statement;
// after that, every statement visited at module or class level, outside loop
// and function bodies, starts a unit at the beginning of its line (or just
// after a `;`). A function definition is one unit with its decorators, header
// and whole body; a `for` or `while` statement is one unit with its bodies;
// the bodies of `if`, `try`, `with` and `match` statements at module or class
// level are split statement by statement. Units are appended to the module's
// `units` with `CodeUnit::FUNCTION` on the unit of a `def` and
// `CodeUnit::CLASS` on the unit of a `class`.
//
// Hashes. The units tile the canonical text: unit i owns the text written
// from its start in the text to the start of the next unit not nested in it
// (the last to the end), less the texts of the nested bodies directly inside
// it, so every byte of the text lands in exactly one unit. A unit's hash is the
// SipHash-2-4-128 digest (zero key) of its text, 0 for an empty text. A class
// that starts its own unit then gets a composite hash: the digest of its own
// 16 hash bytes, the hash bytes of its non-function member units in order, and
// the sorted names of its methods (each behind a zero byte). So a class's hash
// follows its header, attributes, nested classes and method names, but not the
// method bodies, which have units of their own.
//
// Nested bodies. The body of a function defined inside another function's
// body is a unit of its own (`CodeUnit::FUNCTION`, `enclosing_unit` set to
// the unit around its `def`), the first unit of the function's code object,
// so that the probes of that code mark it and the parent's probes the
// parent. Its text is the body after the docstring; the decorators, the
// header and the docstring (all evaluated when the parent runs) stay in the
// parent's text, whose hash skips the nested body (a zero byte stands for
// it). The parent's hash therefore follows its own code and the nested
// function's header, the nested unit's hash the nested body. Bodies whose
// edit may change what the parent does without running them stay in the
// parent: async functions, generators (a `yield` or `await` anywhere in the
// function's code), the methods that run when an object is made and the
// functions nested in them, and every
// nested function of a function whose text names `locals` or `vars` (a
// nested body's free names become the parent's). A nested body is not a
// member of a class composite.
//
// Registries. A dict display of at least three items, keyed by anything but
// literals, one item per line, met outside function and loop bodies while no
// comprehension is being written, is a registry: each item starts a
// `REGISTRY_MEMBER` unit (a child of the unit holding the display) and the
// text after the display continues in a unit of its own (a static dependency
// of the holder). These units do not join the code object.
//
// Bindings, imports and uses go through `AnalysisHooks` under the body-mode
// rules (analysis_hooks.hpp). Statements after a `return`, `raise`, `break` or
// `continue` of the same body are written (they still change what the
// function is: a `yield` makes a generator, an assignment makes a name local)
// but bind nothing and record no use.
//
// The canonical text is returned with the starts of the units in it, for the
// dump tool and the tests; a caller that only wants the hashes drops it.
// Single-threaded; one analyzer per module analysis.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "core/record_store.hpp"
#include "infra/error.hpp"
#include "py/analysis_hooks.hpp"
#include "py/ast/ast.hpp"
#include "py/ast/tokenizer.hpp"
#include "py/ast_writer.hpp"

namespace quon::py {

inline constexpr std::string_view ANALYZER_LOG_TARGET = "quon_engine::py::ast_analyzer";

struct AnalyzerOptions {
  // The session's skip flag: no use is recorded, no name bound but by
  // `global`, and imports are not handled; text and units are made as usual.
  bool skip_analysis = false;
  // The interpreter's (major, minor): below 3.12 list, set and dict
  // comprehensions get code objects of their own (generator expressions
  // always do).
  std::array<uint32_t, 2> python_version{3, 12};
};

// The text of an arithmetic or bitwise operator ("+", "//", ...), as binary
// operations and augmented assignments write it.
std::string_view operator_text(ast::Operator op);

// What an analysis leaves besides the units it appended to the module.
struct ModuleAnalysis {
  std::string text;                         // the canonical text
  std::vector<uint32_t> unit_text_starts;   // per unit (by ordinal), its first byte in `text`
  std::vector<std::string_view> all_names;  // of the last `__all__` of constant strings (interned)
  bool has_all = false;                     // whether such an `__all__` assignment was seen

  // The canonical text from the start of the unit at `index` among this
  // analysis' units to the next unit's start (for a unit around a nested
  // body, and for the nested body, not the text its hash covers).
  std::string_view unit_text(size_t index) const;
};

// Analyses `tree` into `module`, which must have no units yet: the units are
// made in `store` (and its arena) and appended to `module.units`. Fails only
// when the canonical text would not fit 32-bit offsets.
infra::Result<ModuleAnalysis> analyze_tree(const ast::Tree& tree, core::RecordStore& store,
                                           core::FileModuleCore& module, AnalysisHooks& hooks,
                                           const AnalyzerOptions& options = {});

// The walker behind `analyze_tree`. Statement visitors live in
// ast_analyzer.cpp and stmt_text.cpp, expression visitors in expr_text.cpp.
class AstAnalyzer {
 public:
  AstAnalyzer(const ast::Tree& tree, core::RecordStore& store, core::FileModuleCore& module, AnalysisHooks& hooks,
              const AnalyzerOptions& options);

  infra::Result<ModuleAnalysis> visit_ast();

  // The same walk in steps, one module-level statement each, for a caller
  // that acts between statements (the session loads what a statement
  // imports before the statement is visited, so that no analysis waits on
  // the native stack meanwhile): begin(), step() while next_stmt() is not
  // null, then finish(). The tree and the hooks must outlive the steps.
  void begin();
  const ast::Stmt* next_stmt() const;
  void step();
  infra::Result<ModuleAnalysis> finish();

  // ---- statements (Parts of this file and stmt_text.cpp)
  void visit_stmt(const ast::Stmt& stmt);
  // With `nested`, its text starts before the statement at `nested_at`.
  void visit_body(ast::List<ast::Stmt*> body, BodyMode requested, core::CodeUnit* nested = nullptr,
                  size_t nested_at = 0);
  // Finishes the current unit's text and opens the next one at `offset`. The
  // unit's text starts at the end of the root writer's text: a unit opened
  // while a child writer is current would take the child's text only once it
  // is pasted.
  // With `joins_code_object` it is also added to the current code object
  // (every unit a statement starts is).
  core::CodeUnit* start_code_unit(uint32_t offset, uint8_t flags, bool joins_code_object);
  // A child writer for text written out of visiting order, and its removal.
  BufAstWriter& push_writer();
  std::unique_ptr<BufAstWriter> pop_writer();

  // ---- expressions (expr_text.cpp)
  // Nested expressions are walked recursively down to MAX_VISIT_DEPTH;
  // deeper ones are written as their source text (visit_deep_expr).
  static constexpr uint32_t MAX_VISIT_DEPTH = 1000;
  void visit_expr(const ast::Expr& e, UseContext ctx);
  void visit_expr_no_parens(const ast::Expr& e, UseContext ctx);
  void visit_arguments(ast::List<ast::Expr*> args, ast::List<ast::Keyword> keywords);
  // Binds an assignment target (through the hooks, when the mode binds).
  void bind_expr(const ast::Expr& target, bool definition, bool named_expr, const ast::Expr* value);

 private:
  BufAstWriter& w() { return *writers_.back(); }
  BindContext ctx() const;
  // Whether names are bound and uses recorded here.
  bool binds() const;
  // Whether scopes and code objects are reported (not in dead code).
  bool makes_scopes() const { return !dead_; }
  // Whether the mode starts units (all but FunctionBody and Loop).
  bool starts_units() const { return mode_ != BodyMode::FunctionBody && mode_ != BodyMode::Loop; }
  // Applies the mode rule of a body; returns the previous mode.
  BodyMode enter_mode(BodyMode requested);
  // Writes an annotation (mode Annotation while it is written).
  void visit_annotation(const ast::Expr& e);
  uint32_t unit_start_offset(uint32_t stmt_start) const;

  void visit_func_def(const ast::FunctionDef& f);
  // The index of the first statement of `f`'s body that a nested unit of its
  // own takes, or none when the body stays in the current unit.
  std::optional<size_t> nested_body_at(const ast::FunctionDef& f);
  void visit_class_def(const ast::ClassDef& c);
  void visit_simple_stmt(const ast::Stmt& stmt);  // stmt_text.cpp: every kind but def and class
  void visit_decorators(ast::List<ast::Expr*> decorators);
  // "a as b, c" and the statement's newline.
  void write_aliases(ast::List<ast::Alias> names);
  void visit_type_params(ast::List<ast::TypeParam> params);
  void visit_parameters(const ast::Arguments& args);
  void visit_param_with_default(const ast::Arg& arg, bool first);
  void visit_param(const ast::Arg& arg, bool first, std::string_view prefix);
  void bind_parameters(const ast::Arguments& args);
  void visit_pattern(const ast::Pattern& p);
  void bind_capture(const ast::Identifier& name);
  bool is_main_test(const ast::Expr& test) const;
  static bool is_typechecking_test(const ast::Expr& test);
  void bind_handler_or_local(std::string_view name, uint32_t offset);

  // expr_text.cpp
  bool visit_attr(const ast::Attribute& a, UseContext ctx);
  void visit_deep_expr(const ast::Expr& e);
  void visit_fstring_part(const ast::StrPart& part);
  void visit_fstring_element(const ast::FStringElement& el);
  void write_bytes_value(std::string_view bytes);
  // A comprehension of any kind: `key` is set for a dict comprehension.
  struct Comprehension {
    std::string_view open, close, scope_name;
    const ast::Expr* key;
    const ast::Expr& elt;
    ast::List<ast::Comprehension> generators;
    bool code_object;  // whether it compiles to a code object of its own
  };
  void visit_comprehension(const Comprehension& c, UseContext ctx);
  // One clause (`for` with its conditions) and, inside its scope, the rest.
  void visit_generators(const Comprehension& c, size_t index, UseContext ctx);
  void visit_lambda(const ast::Lambda& l);
  void visit_dict(const ast::Dict& d);
  bool is_registry(const ast::Dict& d) const;
  void bind_attr_target(const ast::Expr& base, const ast::Identifier& attr, bool definition, bool named_expr);
  void record_use(const ast::Expr& e, UseContext use);
  // The container changes a call makes (`record_mutation` of the hooks), and
  // the reads of names chosen at run time (`record_dynamic_read`); `store`:
  // the call is the base of an assignment target (`globals()[k] = v`).
  void record_call_mutation(const ast::Call& c, bool store);
  // Whether `e` is the module's own namespace (`globals()`, `vars()` at
  // module level, `sys.modules[__name__]`).
  bool is_own_namespace(const ast::Expr& e) const;
  // Whether storing an attribute of `base` here changes a class that every
  // later test of the process sees (`record_class_store`).
  bool stores_on_a_class(const ast::Expr& base) const;
  // Binding under computed names through a subscript target
  // (`globals()[k] = v`, `vars(mod)[k] = v`); false when `target` is none.
  bool record_namespace_item(const ast::Subscript& target);

  // A code object for a function or class: created, attached (or kept back
  // while handlers of a `try` are visited) and made current. Returns the
  // previous state for `leave_code_object`.
  struct CodeObjectState {
    CodeObject* code_object;
    std::optional<std::vector<CodeObject*>> pending;
  };
  CodeObjectState enter_code_object(ast::Range range, bool function_body);
  void leave_code_object(CodeObjectState prev);
  void attach(CodeObject* obj);
  // The `try` statement, whose code objects are ordered as the interpreter
  // compiles them: body, else body, handlers, finally.
  void visit_try(const ast::Try& t);

  // Hashes every unit from its tile of the text, then the class composites.
  void finish_hashes(const std::string& text);

  struct ClassRecord {
    core::CodeUnit* unit;  // the class's own unit
    uint32_t members_end;  // one past the last member unit's ordinal
    bool warn_unbound;     // whether a method without a recorded name is worth a warning
  };

  const ast::Tree& tree_;
  core::RecordStore& store_;
  core::FileModuleCore& module_;
  AnalysisHooks& hooks_;
  infra::StableAlloc& arena_;

  std::vector<std::unique_ptr<BufAstWriter>> writers_;
  CodeObject* code_object_ = nullptr;
  // While present, new code objects are collected here instead of attached.
  std::optional<std::vector<CodeObject*>> pending_objects_;
  core::CodeUnit* unit_ = nullptr;
  core::CodeUnit* class_unit_ = nullptr;
  BodyMode mode_ = BodyMode::TopLevel;
  bool skip_analysis_ = false;
  // Inside the statements after a return, raise, break or continue.
  bool dead_ = false;
  std::array<uint32_t, 2> python_version_;
  // The last unit a statement started (the one added last to a code object).
  core::CodeUnit* last_object_unit_ = nullptr;
  uint32_t comprehension_depth_ = 0;
  uint32_t expr_depth_ = 0;         // visit_expr calls in progress
  uint32_t scope_depth_ = 0;        // 0 at module scope
  bool scope_module_level_ = true;  // the current scope's module-level flag
  bool any_stmt_ = false;
  // The base of the last container-changing method call met
  // (`globals()` of `globals().update(...)`): not a read of it.
  const ast::Expr* namespace_changed_ = nullptr;
  size_t next_top_stmt_ = 0;  // the next module-level statement of a walk in steps
  ast::Range last_stmt_range_{};

  std::vector<uint32_t> unit_text_starts_;  // by ordinal (relative to this analysis)
  // By ordinal: where a nested body's text ends (NO_TEXT_END for other
  // units, whose text runs to the next unit not nested in them).
  static constexpr uint32_t NO_TEXT_END = UINT32_MAX;
  std::vector<uint32_t> unit_text_ends_;
  // The function definitions being visited, innermost last.
  std::vector<const ast::FunctionDef*> functions_;
  // The module's tokens, made when a nested function is first met (empty
  // when the source does not tokenize).
  std::optional<std::vector<ast::Token>> tokens_;
  std::vector<std::string_view> function_names_;  // by ordinal: the function defined in the unit
  std::vector<ClassRecord> classes_;              // in the order the classes ended
  std::vector<std::string_view> all_names_;
  bool has_all_ = false;
};

}  // namespace quon::py
