// The component walk: modules are analysed in the order in which Tarjan's
// strongly-connected-components algorithm visits the import graph, so that a
// group of mutually importing modules is complete before any of them is
// resolved.
//
// A module is visited when it is created: it goes on the load stack, its
// source is parsed and analysed, and every import met on the way creates and
// visits further modules recursively. An import of a module still on the
// stack folds that module's low link into the top entry (the entries above
// the importer all belong to its open component). When a visit ends with the
// top entry's low link equal to the module's own index, the module is the
// root of a complete component: its entries are popped and its source modules
// wait in `pending_modules` for the work done per complete component.
//
// A source module's analysis runs in the load loop as a frame, one
// module-level statement per step. Before a statement is visited, the module
// it imports first is created; its visit pushes a frame that the loop runs
// (to its end) before the statement, which then finds the module loaded. So
// the usual import chain (a imports b imports c ...) keeps the native stack
// flat, whatever its length, and the order in which modules are visited,
// bound and completed is that of the plain recursion. Imports met elsewhere
// (deeper in a statement, the deferred queues, lazy child lookups) visit
// their module where they are met, with a loop of its own.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/log.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace {

void set_stack_pos(PyModuleRef m, std::optional<uint32_t> pos) {
  if (PySourceModule* s = m.as_source()) {
    s->stack_pos = pos;
  } else {
    m.as_binary()->stack_pos = pos;
  }
}

std::optional<uint32_t> stack_pos(PyModuleRef m) {
  return m.is_source() ? m.as_source()->stack_pos : m.as_binary()->stack_pos;
}

std::string abs_text(const PySession& s, PyModuleRef m) {
  auto abs = env::abs_path(m.core()->location(), s.workspace());
  return abs ? abs->native() : m.core()->location().to_string();
}

}  // namespace

void PySession::visit_tarjan_node(LoadStackEntry::Kind kind, PyModuleRef module) {
  const bool top_level = load_stack_.borrow()->empty() && pending_modules_.borrow()->empty();
  const uint32_t index = next_tarjan_index_++;
  {
    auto stack = load_stack_.borrow_mut();
    set_stack_pos(module, static_cast<uint32_t>(stack->size()));
    stack->push_back(LoadStackEntry{kind, module, index, index});
  }

  if (kind == LoadStackEntry::Kind::Cython) {
    // Nothing is borrowed while the imports are visited: they re-enter.
    ++session_->parse_depth;
    std::unique_ptr<CythonAst> scan = std::move(module.as_binary()->cython_ast);
    if (!scan) infra::fatal("internal error: cython tarjan node requires precomputed AST on PyBinaryModule");
    scan->visit_imports(*this, module);
    --session_->parse_depth;
    end_visit(module, index, top_level);
    return;
  }
  auto frame = std::make_unique<LoadFrame>();
  frame->module = module.as_source();
  frame->index = index;
  frame->top_level = top_level;
  load_frames_.push_back(std::move(frame));
  // Loaded ahead of a statement: the loop below, which asked for it, runs it.
  if (!load_ahead_name_.empty() && module.name() == load_ahead_name_) {
    load_ahead_name_ = {};
    return;
  }
  run_load_frames(load_frames_.size() - 1);
}

void PySession::run_load_frames(size_t base) {
  while (load_frames_.size() > base) {
    // Frames are heap records: `f` stays valid while others are pushed.
    LoadFrame& f = *load_frames_.back();
    if (!f.started) {
      f.started = true;
      ++session_->parse_depth;
      f.tree = f.module->parse_source();
      if (f.tree) f.run = ModuleAnalysisRun::start(*this, *f.module, *f.tree);
      continue;
    }
    if (f.run != nullptr && f.run->next_stmt() != nullptr) {
      if (!load_ahead(f)) f.run->step();
      continue;
    }
    const std::unique_ptr<LoadFrame> done = std::move(load_frames_.back());
    load_frames_.pop_back();
    if (done->run != nullptr) {
      done->run->finish();
      done->run.reset();
    }
    if (done->tree) {
      if (on_analyzed) on_analyzed(*done->module);
      *done->module->parsed.borrow_mut() = std::move(*done->tree);
    }
    --session_->parse_depth;
    end_visit(PyModuleRef::source(done->module), done->index, done->top_level);
  }
}

// The module a statement imports first is loaded before the statement is
// visited, one new module per step: the prefixes of its dotted name (a, a.b,
// a.b.c: each package is analysed before its children are looked up, as the
// import itself would), then, for `from m import n`, the child module m.n
// when m has no name n. This is what the statement's own import would do
// first, before it binds anything, so the order of the whole walk stays as
// it was. The child is only loaded ahead when m is off the load stack: an
// import of m folds m's low link first, which loading ahead cannot do in the
// same order. Any other import (the later names of the statement, one met
// deeper inside it) loads its module where it is met.
bool PySession::load_ahead(LoadFrame& f) {
  const ast::Stmt* next = f.run->next_stmt();
  if (f.ahead_of != next) {
    f.ahead_of = next;
    f.ahead_steps = 0;
  }
  if (skip_analysis_) return false;
  const ast::Stmt* s = next;
  while (s->kind == ast::StmtKind::Try && !s->as<ast::Try>()->body.empty()) s = s->as<ast::Try>()->body[0];
  std::optional<std::string> target;
  const ast::ImportFrom* from = nullptr;
  if (const auto* im = s->as<ast::Import>(); im != nullptr && !im->names.empty()) {
    target = std::string(im->names[0].name);
  } else if ((from = s->as<ast::ImportFrom>()) != nullptr && !from->names.empty()) {
    target = PyBindScope::absolute_from_name(*f.module, from->module, from->level);
  }
  if (!target || target->empty()) return false;

  // Runs one lookup with the visit of `name` left to the loop; true when a
  // frame was pushed, false when the module was not found (which ends the
  // steps: the statement's import meets the same failure).
  bool pushed = false;
  auto lookup = [&](std::string_view name, auto&& find) {
    f.module->current_range = SourceRange{s->range.start, s->range.end};
    load_ahead_name_ = arena().intern_str(name);
    const size_t before = load_frames_.size();
    const bool found = find().has_value();
    load_ahead_name_ = {};
    pushed = load_frames_.size() > before;
    return found;
  };

  const std::string_view name = *target;
  std::vector<size_t> ends;
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] == '.') ends.push_back(i);
  ends.push_back(name.size());
  constexpr uint32_t DONE = UINT32_MAX;
  for (uint32_t k = f.ahead_steps; k < ends.size(); ++k) {
    f.ahead_steps = k + 1;
    const std::string_view prefix = arena().intern_str(name.substr(0, ends[k]));
    if (find_module(prefix)) continue;
    auto init = core::ModuleInit::create(prefix, f.module->core()->env);
    const bool failed_before = failed_lookups_.borrow()->contains(prefix);
    if (!init || failed_before || !lookup(prefix, [&] { return get_module_by_name(*init); })) {
      f.ahead_steps = DONE;
      return pushed;
    }
    if (pushed) return true;
  }
  if (f.ahead_steps != ends.size() || from == nullptr || from->names[0].name == "*") return false;
  f.ahead_steps = DONE;

  const std::optional<PyModuleRef> m = find_module(name);
  if (!m || stack_pos(*m) || !is_project_root(m->core()->root)) return false;
  const std::string_view child = arena().intern_str(from->names[0].name);
  if (const PySourceModule* src = m->as_source()) {
    if (src->file_module->scope.defs.get(child) != nullptr) return false;
  } else if (m->as_binary()->module->members.get(child) != nullptr) {
    return false;
  }
  lookup(fmt::format("{}.{}", m->name(), child), [&] { return get_child_module(*m, child); });
  return pushed;
}

void PySession::end_visit(PyModuleRef module, uint32_t index, bool top_level) {
  std::vector<LoadStackEntry> members;
  {
    auto stack = load_stack_.borrow_mut();
    if (!stack->empty() && stack->back().lowlink == index) {
      const uint32_t own = *stack_pos(module);
      while (stack->size() > own) {
        members.push_back(stack->back());
        set_stack_pos(stack->back().module, std::nullopt);
        stack->pop_back();
      }
    }
  }
  if (!members.empty()) {
    if (on_component) on_component(members);
    if (members.size() > 5) QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Circular imports: {} modules in SCC", members.size());
    if (members.size() > 1 && log::enabled(log::DEBUG)) {
      std::vector<std::string> texts;
      size_t k = 0;
      for (auto it = members.rbegin(); it != members.rend(); ++it, ++k) {
        if (it->kind == LoadStackEntry::Kind::Cython) {
          texts.push_back(fmt::format("  [cython] {}", abs_text(*this, it->module)));
        } else {
          texts.push_back(fmt::format("{} {}", std::string(2 * k, ' '), it->module.name()));
        }
      }
      QUON_LOG_DEBUG(PY_SESSION_LOG_TARGET, "Circular imports resolved ({} nodes): {}", members.size(),
                     fmt::join(texts, "\n  "));
    }
    auto pending = pending_modules_.borrow_mut();
    for (const LoadStackEntry& e : members) {
      if (PySourceModule* s = e.module.as_source()) {
        s->file_module->state = live::ModuleState::CodeLoaded;
        pending->push_back(s);
      }
    }
  }
  if (top_level) finalize_pending_analysis();
}

void PySession::fold_lowlink(PyModuleRef target) {
  const std::optional<uint32_t> pos = stack_pos(target);
  if (!pos) return;
  auto stack = load_stack_.borrow_mut();
  stack->back().lowlink = std::min(stack->back().lowlink, (*stack)[*pos].lowlink);
}

void PySession::finalize_pending_analysis() {
  if (deferred_analysis_blocked_) return;
  {
    auto stack = load_stack_.borrow();
    if (!stack->empty()) {
      QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Module load stack not empty after loading:");
      if (log::enabled(log::INFO)) {
        for (const LoadStackEntry& e : *stack) {
          if (e.kind == LoadStackEntry::Kind::Cython) {
            QUON_LOG_INFO(PY_SESSION_LOG_TARGET, "  [cython] {}", abs_text(*this, e.module));
          } else {
            const PySourceModule* s = e.module.as_source();
            QUON_LOG_INFO(PY_SESSION_LOG_TARGET, "  {}",
                          s->file_module->format_range(s->current_range.start, s->current_range.end));
          }
        }
      }
    }
  }
  if (skip_analysis_) {
    if (!deferred_imports_.borrow()->empty())
      infra::fatal("internal error: deferred_imports should be empty in skip_analysis mode");
    if (!deferred_import_froms_.borrow()->empty())
      infra::fatal("internal error: deferred_import_froms should be empty in skip_analysis mode");
    std::vector<PySourceModule*> pending = std::exchange(*pending_modules_.borrow_mut(), {});
    for (PySourceModule* m : pending) m->parsed.borrow_mut()->reset();
    return;
  }
  // Binding an import may load modules whose own imports queue more: pass
  // after pass until a pass finds both queues empty.
  for (;;) {
    std::vector<DeferredImport> imports = std::exchange(*deferred_imports_.borrow_mut(), {});
    std::vector<DeferredImportFrom> froms = std::exchange(*deferred_import_froms_.borrow_mut(), {});
    if (imports.empty() && froms.empty()) break;
    for (const DeferredImport& d : imports) d.ctx.handle_import(arena(), true, d.stmt);
    for (const DeferredImportFrom& d : froms) d.ctx.handle_import_from(arena(), true, d.stmt);
  }
  // Taken before resolving: a module loaded by a lazy child import starts
  // its own walk and finishes its own pending work.
  std::vector<PySourceModule*> pending = std::exchange(*pending_modules_.borrow_mut(), {});
  for (PySourceModule* m : pending) {
    UsageAnalyzer(*this, *m).resolve_pending(m->file_module->scope);
    m->parsed.borrow_mut()->reset();
  }
}

void PySession::block_deferred_analysis(bool blocked) {
  deferred_analysis_blocked_ = blocked;
  if (!blocked) finalize_pending_analysis();
}

}  // namespace quon::py
