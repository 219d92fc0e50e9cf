// The module walk: unit boundaries, body modes, function and class
// definitions, and the unit hashes with the class composites.
#include "py/ast_analyzer.hpp"

#include <algorithm>
#include <cstring>

#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "infra/siphash.hpp"
#include "py/ast/tokenizer.hpp"

namespace quon::py {

std::string_view to_string(BodyMode mode) {
  static constexpr std::string_view names[] = {"TopLevel", "TryBody",   "Branch",           "FunctionBody",
                                               "Loop",     "MainBlock", "TypeCheckingOnly", "Annotation"};
  return names[static_cast<size_t>(mode)];
}

std::string to_string(const UseContext& ctx) {
  static constexpr std::string_view names[] = {"Store",      "Target", "Protocol",  "Call",          "Value",
                                               "Annotation", "Iter",   "Statement", "StatementCall", "Mutate"};
  std::string out(names[static_cast<size_t>(ctx.kind)]);
  if (ctx.kind == UseContext::Kind::Protocol) out += fmt::format("({})", ctx.protocol);
  return out;
}

std::string_view ModuleAnalysis::unit_text(size_t index) const {
  const size_t start = unit_text_starts.at(index);
  const size_t end = index + 1 < unit_text_starts.size() ? unit_text_starts[index + 1] : text.size();
  return std::string_view(text).substr(start, end - start);
}

infra::Result<ModuleAnalysis> analyze_tree(const ast::Tree& tree, core::RecordStore& store,
                                           core::FileModuleCore& module, AnalysisHooks& hooks,
                                           const AnalyzerOptions& options) {
  if (module.units.len() != 0) {
    return std::unexpected(infra::Error::invalid_input(
        fmt::format("analyse {}: the module already has {} units", module.path_text(), module.units.len())));
  }
  AstAnalyzer analyzer(tree, store, module, hooks, options);
  return analyzer.visit_ast();
}

AstAnalyzer::AstAnalyzer(const ast::Tree& tree, core::RecordStore& store, core::FileModuleCore& module,
                         AnalysisHooks& hooks, const AnalyzerOptions& options)
    : tree_(tree),
      store_(store),
      module_(module),
      hooks_(hooks),
      arena_(store.arena()),
      skip_analysis_(options.skip_analysis),
      python_version_(options.python_version) {}

BindContext AstAnalyzer::ctx() const { return BindContext{unit_, mode_, scope_module_level_, comprehension_depth_}; }

bool AstAnalyzer::binds() const {
  return !skip_analysis_ && !dead_ && mode_ != BodyMode::TypeCheckingOnly && mode_ != BodyMode::Annotation;
}

BodyMode AstAnalyzer::enter_mode(BodyMode requested) {
  const BodyMode prev = mode_;
  switch (requested) {
    case BodyMode::TopLevel: break;
    case BodyMode::TryBody:
    case BodyMode::Branch:
      if (mode_ == BodyMode::TopLevel) mode_ = requested;
      break;
    case BodyMode::FunctionBody:
    case BodyMode::Loop:
    case BodyMode::MainBlock:
      if (mode_ != BodyMode::FunctionBody && mode_ != BodyMode::Loop && mode_ != BodyMode::MainBlock) {
        mode_ = requested;
      }
      break;
    case BodyMode::TypeCheckingOnly:
    case BodyMode::Annotation: mode_ = requested; break;
  }
  return prev;
}

void AstAnalyzer::visit_annotation(const ast::Expr& e) {
  const BodyMode prev = mode_;
  mode_ = BodyMode::Annotation;
  visit_expr(e, UseContext::of(UseContext::Kind::Annotation));
  mode_ = prev;
}

BufAstWriter& AstAnalyzer::push_writer() {
  writers_.push_back(std::make_unique<BufAstWriter>(writers_.back().get()));
  return *writers_.back();
}

std::unique_ptr<BufAstWriter> AstAnalyzer::pop_writer() {
  if (writers_.size() < 2) infra::fatal("canonical text: pop from a writer stack of one writer");
  std::unique_ptr<BufAstWriter> top = std::move(writers_.back());
  writers_.pop_back();
  return top;
}

core::CodeUnit* AstAnalyzer::start_code_unit(uint32_t offset, uint8_t flags, bool joins_code_object) {
  // Units tile the root writer's text: the previous unit ends where this one
  // begins, and the hashes are taken from the tiles when the walk ends.
  unit_ = core::append_unit(store_, &module_, core::SourceOffset{offset}, flags);
  unit_text_starts_.push_back(static_cast<uint32_t>(writers_.front()->buf().size()));
  unit_text_ends_.push_back(NO_TEXT_END);
  function_names_.emplace_back();
  if (joins_code_object) {
    if (code_object_ != nullptr) hooks_.add_unit(code_object_, unit_);
    last_object_unit_ = unit_;
  }
  return unit_;
}

void AstAnalyzer::attach(CodeObject* obj) {
  if (obj == nullptr) return;
  if (pending_objects_) {
    pending_objects_->push_back(obj);
  } else {
    hooks_.attach_code_object(code_object_, obj);
  }
}

AstAnalyzer::CodeObjectState AstAnalyzer::enter_code_object(ast::Range range, bool function_body) {
  CodeObject* obj = nullptr;
  if (code_object_ != nullptr && makes_scopes()) obj = hooks_.new_code_object(range, function_body, unit_);
  attach(obj);
  // While the new object's body is visited nothing is kept back.
  CodeObjectState prev{code_object_, std::move(pending_objects_)};
  pending_objects_.reset();
  if (obj != nullptr) code_object_ = obj;
  return prev;
}

void AstAnalyzer::leave_code_object(CodeObjectState prev) {
  code_object_ = prev.code_object;
  pending_objects_ = std::move(prev.pending);
}

uint32_t AstAnalyzer::unit_start_offset(uint32_t stmt_start) const {
  const std::string_view src = tree_.source();
  uint32_t s = std::min<uint32_t>(stmt_start, static_cast<uint32_t>(src.size()));
  while (s > 0 && (src[s - 1] == ' ' || src[s - 1] == '\t')) --s;
  return s;
}

infra::Result<ModuleAnalysis> AstAnalyzer::visit_ast() {
  begin();
  while (next_stmt() != nullptr) step();
  return finish();
}

void AstAnalyzer::begin() {
  writers_.push_back(std::make_unique<BufAstWriter>());
  code_object_ = hooks_.module_code_object();
  start_code_unit(0, 0, true);
}

const ast::Stmt* AstAnalyzer::next_stmt() const {
  const auto body = tree_.module().body;
  return next_top_stmt_ < body.size() ? body[next_top_stmt_] : nullptr;
}

void AstAnalyzer::step() {
  if (const ast::Stmt* s = next_stmt()) {
    ++next_top_stmt_;
    visit_stmt(*s);
  }
}

infra::Result<ModuleAnalysis> AstAnalyzer::finish() {
  BufAstWriter& root = *writers_.front();
  if (root.overflowed()) {
    return std::unexpected(
        infra::Error::invalid_data(fmt::format("analyse {}: the canonical text passes 4 GiB", module_.path_text())));
  }
  finish_hashes(root.buf());

  if (has_all_) hooks_.all_names(all_names_);

  ModuleAnalysis out;
  out.text = writers_.front()->release_text();
  out.unit_text_starts = std::move(unit_text_starts_);
  out.all_names = std::move(all_names_);
  out.has_all = has_all_;
  return out;
}

void AstAnalyzer::finish_hashes(const std::string& text) {
  const size_t n = unit_text_starts_.size();
  // Whether unit `k` is a nested body inside unit `i`.
  auto inside = [&](size_t k, size_t i) {
    for (const core::CodeUnit* e = module_.units.at(k)->enclosing_unit; e != nullptr; e = e->enclosing_unit) {
      if (e->ordinal == i) return true;
    }
    return false;
  };
  for (size_t i = 0; i < n; ++i) {
    const size_t start = unit_text_starts_[i];
    size_t end = unit_text_ends_[i];
    size_t next = i + 1;
    while (next < n && inside(next, i)) ++next;
    if (end == NO_TEXT_END) end = next < n ? unit_text_starts_[next] : text.size();
    core::CodeUnit* u = module_.units.at(i);
    if (next == i + 1) {
      u->hash = end > start ? infra::siphash24_128(text.data() + start, end - start) : 0;
      continue;
    }
    // The unit's text without the nested bodies directly inside it, each
    // replaced by a zero byte (deeper ones lie inside those).
    infra::SipHasher24_128 h;
    size_t at = start;
    for (size_t k = i + 1; k < next; ++k) {
      if (module_.units.at(k)->enclosing_unit != u) continue;
      h.write(text.data() + at, unit_text_starts_[k] - at);
      h.write("\0", 1);
      at = unit_text_ends_[k];
    }
    h.write(text.data() + at, end - at);
    u->hash = h.finish();
  }
  // Inner classes ended first, so an outer composite sees its nested classes'
  // composites.
  std::string buf;
  std::vector<std::string_view> names;
  for (const ClassRecord& c : classes_) {
    buf.clear();
    names.clear();
    for (uint32_t o = c.unit->ordinal + 1; o < c.members_end; ++o) {
      const core::CodeUnit* m = module_.units.at(o);
      // A method's nested body is summarised by the method's own unit.
      if (m->enclosing_unit != nullptr) continue;
      if ((m->flags & core::CodeUnit::FUNCTION) != 0) {
        if (!function_names_[o].empty()) {
          names.push_back(function_names_[o]);
        } else if (c.warn_unbound) {
          const auto range = m->range();
          const ast::Range r = range ? ast::Range{range->first.value, range->second.value} : ast::Range{};
          QUON_LOG_WARN(ANALYZER_LOG_TARGET, "{}: function at code unit #{} not bound to a symbol",
                        hooks_.format_range(r), o);
        }
        continue;
      }
      char bytes[16];
      std::memcpy(bytes, &m->hash, 16);  // little-endian: the reference digest's byte order
      buf.append(bytes, 16);
    }
    std::stable_sort(names.begin(), names.end());
    for (std::string_view name : names) {
      buf.push_back('\0');
      buf.append(name);
    }
    infra::SipHasher24_128 h;
    h.write_u128(c.unit->hash);
    h.write(buf.data(), buf.size());
    c.unit->hash = h.finish();
  }
}

void AstAnalyzer::visit_body(ast::List<ast::Stmt*> body, BodyMode requested, core::CodeUnit* nested, size_t nested_at) {
  w().indent_in();
  const BodyMode prev = enter_mode(requested);
  const bool prev_dead = dead_;
  for (size_t i = 0; i < body.size(); ++i) {
    const ast::Stmt* s = body[i];
    if (nested != nullptr && i == nested_at) {
      unit_text_starts_[nested->ordinal] = static_cast<uint32_t>(writers_.front()->buf().size());
    }
    visit_stmt(*s);
    switch (s->kind) {
      case ast::StmtKind::Return:
      case ast::StmtKind::Raise:
      case ast::StmtKind::Break:
      case ast::StmtKind::Continue: dead_ = true; break;
      default: break;
    }
  }
  dead_ = prev_dead;
  mode_ = prev;
  w().indent_out();
}

void AstAnalyzer::visit_stmt(const ast::Stmt& stmt) {
  const bool is_def = stmt.kind == ast::StmtKind::FunctionDef;
  if (starts_units() && any_stmt_) {
    start_code_unit(unit_start_offset(stmt.range.start), is_def ? core::CodeUnit::FUNCTION : 0, true);
  } else if (is_def) {
    unit_->flags |= core::CodeUnit::FUNCTION;
  }
  any_stmt_ = true;
  last_stmt_range_ = stmt.range;
  hooks_.statement(stmt.range);
  w().write("");
  switch (stmt.kind) {
    case ast::StmtKind::FunctionDef: visit_func_def(*stmt.as<ast::FunctionDef>()); break;
    case ast::StmtKind::ClassDef: visit_class_def(*stmt.as<ast::ClassDef>()); break;
    default: visit_simple_stmt(stmt); break;
  }
}

void AstAnalyzer::visit_func_def(const ast::FunctionDef& f) {
  const std::string_view name = arena_.intern_str(f.name.id);
  const bool may_bind = !skip_analysis_ && mode_ != BodyMode::TypeCheckingOnly && mode_ != BodyMode::Annotation;
  if (may_bind) {
    if (binds()) hooks_.bind_definition(name, f.range.start, !f.decorator_list.empty(), ctx());
    // The unit's function is the first one defined in it: a nested `def`
    // must not take the place of the method whose unit it shares.
    std::string_view& slot = function_names_[unit_->ordinal];
    if (slot.empty()) slot = name;
  }
  if (scope_depth_ == 0 && name == "__getattr__") module_.allow_dyn_attrs = true;

  visit_decorators(f.decorator_list);
  w().write(f.is_async ? "async def " : "def ");
  w().write(f.name.id);
  visit_type_params(f.type_params);
  w().write("(");
  visit_parameters(*f.args);
  w().write(")");
  if (f.returns != nullptr) {
    w().write(" -> ");
    visit_annotation(*f.returns);
  }
  w().write(":");
  w().write_nl();

  if (mode_ != BodyMode::FunctionBody && class_unit_ != nullptr && class_unit_ != unit_)
    unit_->class_unit = class_unit_;
  // A function defined in a function body: its body gets a unit of its own,
  // current from here (the code object's first unit, the scope's bindings
  // and uses) to the end of the body. Its text starts after the docstring.
  core::CodeUnit* const outer_unit = unit_;
  const std::optional<size_t> nested_at = nested_body_at(f);
  core::CodeUnit* nested = nullptr;
  if (nested_at) {
    nested = core::append_unit(store_, &module_, core::SourceOffset{unit_start_offset(f.body[*nested_at]->range.start)},
                               core::CodeUnit::FUNCTION);
    nested->enclosing_unit = outer_unit;
    unit_text_starts_.push_back(static_cast<uint32_t>(writers_.front()->buf().size()));
    unit_text_ends_.push_back(NO_TEXT_END);
    function_names_.emplace_back();
    unit_ = nested;
  }
  functions_.push_back(&f);
  const BodyMode prev_mode = enter_mode(BodyMode::FunctionBody);
  const bool prev_module_level = scope_module_level_;
  const bool scoped = makes_scopes();
  if (scoped) hooks_.enter_scope(ScopeKind::Function, name, f.range, false, ctx());
  ++scope_depth_;
  scope_module_level_ = false;
  const CodeObjectState prev_code = enter_code_object(f.range, mode_ == BodyMode::FunctionBody);
  bind_parameters(*f.args);
  visit_body(f.body, BodyMode::TopLevel, nested, nested_at.value_or(0));
  if (nested != nullptr) {
    unit_text_ends_[nested->ordinal] = static_cast<uint32_t>(writers_.front()->buf().size());
    unit_ = outer_unit;
  }
  w().write_nl();
  leave_code_object(std::move(prev_code));
  --scope_depth_;
  scope_module_level_ = prev_module_level;
  if (scoped) hooks_.exit_scope();
  mode_ = prev_mode;
  functions_.pop_back();
}

std::optional<size_t> AstAnalyzer::nested_body_at(const ast::FunctionDef& f) {
  if (mode_ != BodyMode::FunctionBody || dead_ || functions_.empty() || f.is_async) return std::nullopt;
  // What a construction method made may be kept and handed to code that
  // never runs it: its nested bodies stay with the code that defines them.
  auto constructs = [](const ast::FunctionDef* d) { return core::is_construction_hook(d->name.id); };
  if (constructs(&f) || std::any_of(functions_.begin(), functions_.end(), constructs)) return std::nullopt;
  // The names and keywords of the function's text (comments and string
  // literals are no tokens, so layout and docstrings decide nothing). A
  // `yield` or an `await` anywhere in it: its own body's makes it a
  // generator or a coroutine, whose call runs none of its body.
  if (!tokens_) {
    tokens_.emplace();
    const std::string_view src = tree_.source();
    const uint32_t bom = src.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const ast::Version version{std::clamp(static_cast<int>(python_version_[1]), 10, 13)};
    if (!ast::tokenize(src, bom, version, *tokens_)) tokens_->clear();
  }
  if (tokens_->empty()) return std::nullopt;
  const std::string_view src = tree_.source();
  auto names_in = [&](ast::Range r, auto&& pred) {
    auto it = std::lower_bound(tokens_->begin(), tokens_->end(), r.start,
                               [](const ast::Token& t, uint32_t at) { return t.start < at; });
    for (; it != tokens_->end() && it->start < r.end; ++it) {
      if (it->kind == ast::Tok::Name && pred(*it, src.substr(it->start, it->end - it->start))) return true;
    }
    return false;
  };
  if (names_in(f.range, [](const ast::Token& t, std::string_view) {
        return t.kw() == ast::Kw::Yield || t.kw() == ast::Kw::Await;
      })) {
    return std::nullopt;
  }
  // A nested body's free names are cells of the functions around it, which
  // `locals()`, `vars()` and a frame's `f_locals` of those show.
  if (names_in(functions_.front()->range, [](const ast::Token&, std::string_view name) {
        return name == "vars" || name.find("locals") != std::string_view::npos;
      })) {
    return std::nullopt;
  }
  size_t at = 0;
  if (!f.body.empty() && f.body[0]->kind == ast::StmtKind::Expr) {
    const ast::Expr* v = f.body[0]->as<ast::ExprStmt>()->value;
    if (v != nullptr && (v->kind == ast::ExprKind::StringLit || v->kind == ast::ExprKind::JoinedStr)) at = 1;
  }
  if (at >= f.body.size()) return std::nullopt;
  return at;
}

namespace {

// `type_check_only` or `typing.type_check_only`.
bool is_type_check_only(const ast::Expr& e) {
  if (const auto* n = e.as<ast::Name>()) return n->id == "type_check_only";
  if (const auto* a = e.as<ast::Attribute>()) {
    const auto* base = a->value->as<ast::Name>();
    return a->attr.id == "type_check_only" && base != nullptr && base->id == "typing";
  }
  return false;
}

}  // namespace

void AstAnalyzer::visit_class_def(const ast::ClassDef& c) {
  const std::string_view name = arena_.intern_str(c.name.id);
  if (binds()) hooks_.bind_definition(name, c.range.start, !c.decorator_list.empty(), ctx());

  visit_decorators(c.decorator_list);
  w().write("class ");
  w().write(c.name.id);
  visit_type_params(c.type_params);
  if (c.has_parens) {
    w().write("(");
    visit_arguments(c.bases, c.keywords);
    w().write(")");
  }
  w().write(":");
  w().write_nl();

  // A class in a function or loop body shares the enclosing unit; only a
  // class with a unit of its own is finished and summarised at its end.
  const bool own_unit = starts_units();
  unit_->flags |= core::CodeUnit::CLASS;
  core::CodeUnit* const prev_class_unit = class_unit_;
  class_unit_ = unit_;
  core::CodeUnit* const class_unit = unit_;
  const BodyMode prev_mode = mode_;
  if (std::any_of(c.decorator_list.begin(), c.decorator_list.end(),
                  [](const ast::Expr* d) { return is_type_check_only(*d); })) {
    mode_ = BodyMode::TypeCheckingOnly;
  }
  const bool module_level = mode_ != BodyMode::FunctionBody;
  const bool scoped = makes_scopes();
  if (scoped) {
    hooks_.enter_scope(ScopeKind::Class, name, c.range, module_level, ctx());
    hooks_.class_bases(c.bases);
  }
  const bool prev_module_level = scope_module_level_;
  scope_module_level_ = module_level;
  ++scope_depth_;
  CodeObjectState prev_code = enter_code_object(c.range, mode_ == BodyMode::FunctionBody);
  visit_body(c.body, BodyMode::TopLevel);
  leave_code_object(std::move(prev_code));
  --scope_depth_;
  scope_module_level_ = prev_module_level;
  if (scoped) hooks_.exit_scope();
  w().write_nl();

  if (own_unit) {
    const bool warn = !skip_analysis_ && mode_ != BodyMode::TypeCheckingOnly && mode_ != BodyMode::Annotation;
    const auto members_end = static_cast<uint32_t>(module_.units.len());
    classes_.push_back(ClassRecord{class_unit, members_end, warn});
    // The class object holds what its attribute statements and nested
    // classes made: whatever reaches one of them reaches the class. Methods
    // are reached through their own calls, and a registry's entries through
    // the accesses recorded one by one.
    auto deps = class_unit->static_deps.borrow_mut();
    for (uint32_t o = class_unit->ordinal + 1; o < members_end; ++o) {
      core::CodeUnit* m = module_.units.at(o);
      if ((m->flags & (core::CodeUnit::FUNCTION | core::CodeUnit::REGISTRY_MEMBER)) == 0) deps->push_back(m);
    }
  }
  class_unit_ = prev_class_unit;
  mode_ = prev_mode;
}

}  // namespace quon::py
