// The statement analyzer run over a session's source module: units in the
// session's graph, code objects under the module's own, the location of the
// statement being visited, and the session's analysis hooks: live scopes,
// bindings, imports and the records of the usage resolution.
#include "py/analyze_module.hpp"

#include "core/code_unit.hpp"
#include "infra/log.hpp"
#include "infra/siphash.hpp"
#include "py/analysis_hooks.hpp"
#include "py/ast_analyzer.hpp"
#include "py/bind_scope.hpp"
#include "py/live_expr.hpp"
#include "py/module_record.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace {

using live::SymbolBinding;

// The analyzer's hooks over the session: a stack of live scopes (the module's
// own at the bottom), bindings through `PyBindScope`, imports handled at once
// or queued, and the records the usage resolution consumes.
class SessionAnalysisHooks final : public AnalysisHooks {
 public:
  SessionAnalysisHooks(PySession& session, PySourceModule& module)
      : session_(session), module_(module), arena_(session.arena()) {
    scopes_.push_back(&module.file_module->scope);
    records_.push_back(nullptr);
  }

  // ---- Bindings.
  void bind_definition(std::string_view name, uint32_t offset, bool decorated, const BindContext& ctx) override {
    live::Symbol* sym = bind(cur(), ctx).bind_sym(arena_, false, name, SymbolBinding::value(true), offset);
    sym->definition = true;
    sym->decorated |= decorated;
    last_definition_ = sym;
    // The function a call at import time runs is its outermost unit with
    // every nested body in it, as one unit held them all before.
    AnalysisRecords& records = session_.analysis_records();
    core::CodeUnit* unit = core::outermost_unit(ctx.unit);
    records.definition_units[sym] = unit;
    records.defined_symbols[unit].push_back(sym);
  }
  void bind_global(const ast::Identifier& name, const BindContext& /*ctx*/) override {
    const std::string_view n = arena_.intern_str(name.id);
    live::Symbol* sym =
        module_.file_module->scope.bind_sym(arena_, false, n, SymbolBinding::value(false), name.range.start);
    cur()->globals.insert_check(n, sym);
  }
  void bind_local(std::string_view name, uint32_t offset, bool /*unconditional*/, const BindContext& ctx) override {
    bind(cur(), ctx).after_bind(cur()->bind_sym(arena_, false, name, SymbolBinding::value(false), offset));
  }
  void bind_target(const ast::Expr& target, const ast::Expr* value, bool definition, bool named_expr,
                   const BindContext& ctx) override {
    const auto* n = target.as<ast::Name>();
    if (n == nullptr) return;
    live::Scope* scope = cur();
    // A named expression binds in the scope around its comprehensions.
    for (uint32_t i = 0; named_expr && i < ctx.comprehension_depth && scope->parent != nullptr; ++i)
      scope = scope->parent;
    live::Symbol* sym =
        bind(scope, ctx)
            .bind_sym(arena_, false, arena_.intern_str(n->id), SymbolBinding::value(definition), target.range.start);
    if (definition) sym->definition = true;
    if (value != nullptr) {
      session_.analysis_records().values[sym].push_back(ValueRecord{cur(), to_live_expr(*value)});
      const auto* call = value->as<ast::Call>();
      if (call != nullptr && sym->scope->module_level) {
        // Kept past the module's syntax tree: names interned.
        live::Expr callee = to_live_expr(*call->func);
        for (live::Expr* e = &callee;; e = &e->operands.front()) {
          e->name = arena_.intern_str(e->name);
          if (e->kind != live::Expr::Kind::Attribute || e->operands.empty()) break;
        }
        session_.analysis_records().made_by[sym].push_back(ValueRecord{cur(), std::move(callee)});
      }
    }
  }
  AttrTargetScope attr_target_scope(const ast::Expr& base, const BindContext& /*ctx*/) override {
    live::ResolveCtx rctx{session_.inner(), session_, /*quiet=*/true};
    const live::Expr e = to_live_expr(base);
    std::optional<SymbolBinding> b;
    if (e.kind == live::Expr::Kind::Name) {
      b = cur()->resolve_name(e, rctx);
    } else if (e.kind == live::Expr::Kind::Attribute) {
      auto r = cur()->resolve_attr(e, rctx);
      if (r) b = std::move(*r);
    }
    if (!b) return {};
    live::Scope* target = nullptr;
    if (const auto* a = b->get<SymbolBinding::Alias>()) {
      target = a->symbol->child_scope;
    } else if (const auto* m = b->get<SymbolBinding::Module>()) {
      if (live::FileModule* f = m->module.as_file()) target = &f->scope;
    }
    if (target == nullptr) return {};
    const bool own = target->module == module_.file_module;
    return AttrTargetScope{own ? AttrTargetScope::Kind::ThisModule : AttrTargetScope::Kind::Foreign, target->name,
                           target};
  }
  void bind_attr(void* scope, const ast::Identifier& attr, bool definition, bool /*named_expr*/,
                 const BindContext& ctx) override {
    auto* target = static_cast<live::Scope*>(scope);
    live::Symbol* sym =
        bind(target, ctx)
            .bind_sym(arena_, false, arena_.intern_str(attr.id), SymbolBinding::value(definition), attr.range.start);
    if (definition) sym->definition = true;
  }
  bool is_test_module() const override { return (module_.core()->flags & core::ModuleCore::TEST_FILE) != 0; }
  void registry_element(core::CodeUnit* element, core::CodeUnit* holder, uint32_t offset) override {
    module_.file_module->registry_elements.push(live::RegistryElement{element, holder, offset});
  }
  void all_names(std::span<const std::string_view> names) override {
    const core::ModuleCore* core = module_.core();
    for (std::string_view name : names) {
      if (core::SymbolCore* s = core->symtable.find(name)) {
        s->flags |= core::SymbolCore::EXPORTED;
      } else if (auto child = session_.get_child_module(PyModuleRef::source(&module_), name)) {
        QUON_LOG_DEBUG(ANALYZER_LOG_TARGET, "Eager module load due to __all__: {}", child->name());
        // Loading the child bound its name in this module's scope, as the
        // interpreter sets it on the package; exported, `from pkg import *`
        // binds it, which the interpreter does by importing the child.
        if (core::SymbolCore* s = core->symtable.find(name)) s->flags |= core::SymbolCore::EXPORTED;
      } else if (module_.file_module->core->allow_dyn_attrs) {
        QUON_LOG_DEBUG(ANALYZER_LOG_TARGET, "{}: __all__ contains name '{}' allowed to resolve dynamically",
                       last_statement(), name);
      } else {
        QUON_LOG_WARN(ANALYZER_LOG_TARGET, "{}: __all__ contains name '{}' which is not defined in the module",
                      last_statement(), name);
      }
    }
  }

  // ---- Scopes.
  void enter_scope(ScopeKind kind, std::string_view name, ast::Range /*range*/, bool module_level,
                   const BindContext& /*ctx*/) override {
    live::Scope* parent = cur();
    core::ScopeCore* table = nullptr;
    if (kind == ScopeKind::Class && module_level) {
      table = parent->symtable->own_children.insert_check(arena_.intern_str(name), core::ScopeCore(arena_)).first;
    } else {
      table = session_.inner().graph.records.make<core::ScopeCore>(arena_);
    }
    live::Scope* scope =
        session_.inner().graph.records.make<live::Scope>(live::Scope::nested(arena_, parent, name, table));
    scope->is_class = kind == ScopeKind::Class;
    scope->module_level = kind == ScopeKind::Class && module_level;
    parent->children.push(scope);
    if (kind == ScopeKind::Class && last_definition_ != nullptr && last_definition_->name() == name &&
        last_definition_->scope == parent) {
      last_definition_->child_scope = scope;
    }
    if (kind == ScopeKind::Class || kind == ScopeKind::Function) last_definition_ = nullptr;
    scopes_.push_back(scope);
    records_.push_back(nullptr);
  }
  void exit_scope() override {
    if (scopes_.size() > 1) {
      scopes_.pop_back();
      records_.pop_back();
    }
  }
  void class_bases(ast::List<ast::Expr*> bases) override {
    if (bases.empty()) return;
    if (session_.skip_analysis()) {
      cur_records().bases_unknown = true;
      return;
    }
    ScopeRecords& r = cur_records();
    for (const ast::Expr* b : bases) {
      const ast::Expr* e = b;
      while (const auto* st = e->as<ast::Starred>()) e = st->value;
      const std::string_view src = module_.file_module->source.text();
      const std::string text(e->range.end <= src.size() && e->range.start <= e->range.end
                                 ? src.substr(e->range.start, e->range.end - e->range.start)
                                 : std::string_view{});
      r.bases.push_back(BaseRecord{to_live_expr(*e), text});
    }
    r.bases_pending = true;
  }

  // ---- Imports.
  void handle_import(const ast::Import& stmt, bool deferred, const BindContext& ctx) override {
    ImportStmt copy = ImportStmt::of(stmt, arena_);
    if (deferred) return session_.defer_import(DeferredImport{std::move(copy), bind(cur(), ctx)});
    bind(cur(), ctx).handle_import(arena_, false, copy);
  }
  void handle_import_from(const ast::ImportFrom& stmt, bool deferred, const BindContext& ctx) override {
    ImportFromStmt copy = ImportFromStmt::of(stmt, arena_);
    // In a function body the statement reads each name off the module as
    // it runs, whether or not the body loads the local it binds later:
    // `locals()`, `vars()` and a frame's `f_locals` show the local without
    // a load (`assert locals()["UTC"] is not None`). Each name is a use of
    // what it imports, as a load of the local is.
    if (ctx.mode == BodyMode::FunctionBody) {
      for (const ImportAlias& alias : copy.names) {
        if (alias.name == "*") continue;
        live::Expr local;
        local.kind = live::Expr::Kind::Name;
        local.name = alias.asname.empty() ? alias.name : alias.asname;
        PendingUse use{UseContext::Kind::Value, ctx.unit, std::move(local)};
        use.imported_name = true;
        use.in_body = true;
        cur_records().uses.push_back(std::move(use));
      }
    }
    if (deferred) return session_.defer_import_from(DeferredImportFrom{std::move(copy), bind(cur(), ctx)});
    bind(cur(), ctx).handle_import_from(arena_, false, copy);
  }

  // ---- Uses.
  void record_use(const ast::Expr& expr, const UseContext& use, const BindContext& ctx) override {
    const bool body = ctx.mode == BodyMode::FunctionBody;
    cur_records().uses.push_back(PendingUse{use.kind, ctx.unit, to_live_expr(expr), !body, false, body});
  }
  void record_mutation(const ast::Expr& target, std::string_view attr, const BindContext& ctx) override {
    live::Expr e = to_live_expr(target);
    if (!attr.empty()) e = member(std::move(e), arena_.intern_str(attr));
    // `setattr(obj, "name", v)` is the store `obj.name = v`.
    const UseContext::Kind kind = attr.empty() ? UseContext::Kind::Mutate : UseContext::Kind::Store;
    PendingUse use{kind, ctx.unit, std::move(e)};
    use.in_body = ctx.mode == BodyMode::FunctionBody;
    cur_records().uses.push_back(std::move(use));
  }
  void record_method_call(const ast::Expr& target, const BindContext& ctx) override {
    PendingUse use{UseContext::Kind::Mutate, ctx.unit, to_live_expr(target)};
    use.if_run_at_import = true;
    use.in_body = true;
    cur_records().uses.push_back(std::move(use));
  }
  void record_dynamic_write(const ast::Expr* target, std::string_view name, const BindContext& ctx) override {
    // The names a module binds under computed names are its `DYNAMIC_NAMES`
    // symbol: filled by the unit, as a registry is. Of another module
    // (`setattr(module, name, v)`), reached through `module.<that name>`,
    // which for a value rather than a module is the value itself.
    if (target == nullptr && !name.empty()) {
      // `globals()["NAME"] = v` also rebinds NAME where the text binds it.
      live::Expr n;
      n.kind = live::Expr::Kind::Name;
      n.name = arena_.intern_str(name);
      cur_records().uses.push_back(PendingUse{UseContext::Kind::Store, ctx.unit, std::move(n)});
    }
    PendingUse use{UseContext::Kind::Mutate, ctx.unit, dynamic_names_of(target)};
    use.in_body = ctx.mode == BodyMode::FunctionBody;
    cur_records().uses.push_back(std::move(use));
  }
  void record_process_write(const BindContext& ctx) override {
    flag_lasting_writer(session_.analysis_records(), core::outermost_unit(ctx.unit), core::CodeUnit::PROCESS_WRITES);
  }
  void record_class_store(const BindContext& ctx) override {
    flag_lasting_writer(session_.analysis_records(), core::outermost_unit(ctx.unit), core::CodeUnit::CLASS_WRITES);
  }
  void record_dynamic_read(const ast::Expr* target, const BindContext& ctx) override {
    cur_records().uses.push_back(
        PendingUse{UseContext::Kind::Value, ctx.unit, dynamic_names_of(target), ctx.mode != BodyMode::FunctionBody});
  }

  // ---- Code objects.
  CodeObject* module_code_object() override { return module_.code_object; }
  CodeObject* new_code_object(ast::Range range, bool /*function_body*/, core::CodeUnit* unit) override {
    auto* obj = session_.inner().graph.records.make<CodeObject>(session_.arena(), &module_,
                                                                SourceRange{range.start, range.end});
    ++module_.next_code_object;
    obj->units.borrow_mut()->push_back(unit);
    return obj;
  }
  void attach_code_object(CodeObject* parent, CodeObject* child) override { parent->children.push(child); }
  void add_unit(CodeObject* code_object, core::CodeUnit* unit) override {
    code_object->units.borrow_mut()->push_back(unit);
  }
  void statement(ast::Range range) override { module_.current_range = SourceRange{range.start, range.end}; }
  std::string format_range(ast::Range r) const override { return module_.file_module->format_range(r.start, r.end); }

 private:
  live::Scope* cur() const { return scopes_.back(); }
  // `base.name`.
  static live::Expr member(live::Expr base, std::string_view name) {
    live::Expr link;
    link.kind = live::Expr::Kind::Attribute;
    link.name = name;
    link.start = base.start;
    link.end = base.end;
    link.operands.push_back(std::move(base));
    return link;
  }
  // The `DYNAMIC_NAMES` symbol of what `target` names, or of this module
  // when it is null.
  live::Expr dynamic_names_of(const ast::Expr* target) {
    if (target != nullptr) return member(to_live_expr(*target), live::DYNAMIC_NAMES);
    live::Expr e;
    e.kind = live::Expr::Kind::Name;
    e.name = module_.file_module->scope.dynamic_names(arena_)->name();
    return e;
  }
  // The current scope's records, found once per scope visit (the records
  // stay in place until the module's uses are resolved, after its analysis).
  ScopeRecords& cur_records() {
    if (records_.back() == nullptr) records_.back() = &session_.analysis_records().scopes[cur()];
    return *records_.back();
  }
  PyBindScope bind(live::Scope* scope, const BindContext& ctx) const {
    return PyBindScope{&module_, scope, ctx.unit, ctx.mode};
  }
  std::string last_statement() const {
    return module_.file_module->format_range(module_.current_range.start, module_.current_range.end);
  }

  PySession& session_;
  PySourceModule& module_;
  infra::StableAlloc& arena_;
  std::vector<live::Scope*> scopes_;
  std::vector<ScopeRecords*> records_;  // beside scopes_, null until used
  // The symbol of the last def or class statement, linked to the class scope
  // that follows it.
  live::Symbol* last_definition_ = nullptr;
};

// The analyzer with its hooks, kept between steps.
class SessionAnalysisRun final : public ModuleAnalysisRun {
 public:
  SessionAnalysisRun(PySession& session, PySourceModule& module, const ast::Tree& tree)
      : module_(module),
        tree_(tree),
        hooks_(session, module),
        analyzer_(tree, session.inner().graph.records, *module.file_module->core, hooks_, options(session)) {
    analyzer_.begin();
  }

  const ast::Stmt* next_stmt() const override { return analyzer_.next_stmt(); }
  void step() override { analyzer_.step(); }
  void finish() override {
    auto analysis = analyzer_.finish();
    if (analysis) return;
    // The text could not be hashed faithfully: every unit takes the hash of
    // the whole source, so that any edit changes them all.
    QUON_LOG_ERROR(ANALYZER_LOG_TARGET, "{}: {}", module_.file_module->format_pos(0), analysis.error().to_string());
    core::FileModuleCore* file = module_.file_module->core;
    const infra::u128 whole = infra::siphash24_128(tree_.source());
    for (size_t i = 0; i < file->units.len(); ++i) file->units.at(i)->hash = whole ^ i;
  }

 private:
  static AnalyzerOptions options(const PySession& session) {
    AnalyzerOptions options{.skip_analysis = session.skip_analysis()};
    const auto& version = session.config().venv.python_version;
    if (version[0] != 0) options.python_version = {version[0], version[1]};
    return options;
  }

  PySourceModule& module_;
  const ast::Tree& tree_;
  SessionAnalysisHooks hooks_;
  AstAnalyzer analyzer_;
};

}  // namespace

std::unique_ptr<ModuleAnalysisRun> ModuleAnalysisRun::start(PySession& session, PySourceModule& module,
                                                            const ast::Tree& tree) {
  if (module.file_module->core->units.len() != 0) {
    QUON_LOG_ERROR(ANALYZER_LOG_TARGET, "{}: module analysed twice", module.file_module->format_pos(0));
    return nullptr;
  }
  return std::make_unique<SessionAnalysisRun>(session, module, tree);
}

void analyze_module(PySession& session, PySourceModule& module, const ast::Tree& tree) {
  auto run = ModuleAnalysisRun::start(session, module, tree);
  if (!run) return;
  while (run->next_stmt() != nullptr) run->step();
  run->finish();
}

}  // namespace quon::py
