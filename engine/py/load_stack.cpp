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
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/log.hpp"
#include "py/session.hpp"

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

  // Nothing is borrowed while the module is analysed: its imports re-enter.
  ++session_->parse_depth;
  if (kind == LoadStackEntry::Kind::Source) {
    module.as_source()->parse_source();
  } else {
    std::unique_ptr<CythonAst> scan = std::move(module.as_binary()->cython_ast);
    if (!scan) infra::fatal("internal error: cython tarjan node requires precomputed AST on PyBinaryModule");
    scan->visit_imports(*this, module);
  }
  --session_->parse_depth;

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
    if (members.size() > 5)
      QUON_LOG_WARN(PY_SESSION_LOG_TARGET, "Circular imports: {} modules in SCC", members.size());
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
