#include "live/walker.hpp"

#include <fmt/format.h>

#include "infra/datetime_fmt.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::live {

namespace {

constexpr std::string_view TARGET = WALKER_LOG_TARGET;
using tracer::SpanResult;

bool is_test(const core::CoverageSpan* s) { return s->typ == "test"; }

bool ok_like(SpanResult r) {
  return r == SpanResult::OK || r == SpanResult::XPASS || r == SpanResult::XFAIL || r == SpanResult::OK_FLAKY;
}
bool skipped(SpanResult r) {
  return r == SpanResult::SKIPPED_IN_CODE || r == SpanResult::SKIPPED_BY_CONFIG || r == SpanResult::SKIPPED_REDUNDANT ||
         r == SpanResult::SKIPPED_AFTER_ERROR;
}
bool failing(SpanResult r) {
  return r == SpanResult::FAILED || r == SpanResult::ERROR || r == SpanResult::INTERNAL_ERROR;
}
bool reusable(SpanResult r) { return ok_like(r) || skipped(r); }
bool failed_for_rerun(SpanResult r) {
  return failing(r) || r == SpanResult::XPASS || r == SpanResult::OK_FLAKY;
}

template <class K, class V>
const std::vector<V*>* find(const UsageIndex::Table<K, V>& t, const K* key) {
  return t.get(key);
}

std::string module_display(const core::ModuleCore& m) {
  return fmt::format("{}:{}", m.name, infra::from_utf8_lossy(m.rel_path.native()));
}

}  // namespace

struct PGraphWalker::Ctx {
  TestSelection& registry;
  PGraphDiff& diff;
  UsageIndex index;
  std::optional<infra::Error> error;  // the first internal error; stops the walk
  // Spans already descended: a cycle among called spans ends there.
  core::AddrSet<core::CoverageSpan> descended_spans;
};

PGraphWalker::PGraphWalker(const env::Workspace& workspace, BaselineStats stats)
    : workspace(workspace), stats(stats) {}

void PGraphWalker::push(WalkFrame::Kind kind, const void* record) { stack.borrow_mut()->push_back({kind, record}); }
void PGraphWalker::pop() { stack.borrow_mut()->pop_back(); }

void PGraphWalker::init_results(Ctx& c) {
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (is_test(s)) {
      if (!c.registry.find_test(s->name)) {
        ++stats.tests_unknown;
        continue;
      }
      ++stats.tests_known;
      if (ok_like(s->result)) ++stats.tests_ok;
      if (failing(s->result)) ++stats.tests_failed;
    }
    if (reusable(s->result)) result.reusable_spans.insert(s);
  }
}

void PGraphWalker::mark_unit(Ctx& c, core::CodeUnit* u) {
  if (c.error || !visited_units.insert(u)) return;
  result.reached_modules.insert(u->module);
  push(WalkFrame::Kind::Unit, u);
  if (const auto* users = find(c.index.unit_users, u)) {
    for (core::CodeUnit* user : *users) mark_unit(c, user);
  }
  if (const auto* spans = find(c.index.unit_spans, u)) {
    for (core::CoverageSpan* s : *spans) mark_span(c, s);
  }
  for (core::SymbolCore* x : u->assigns) mark_symbol(c, x);
  for (core::SymbolCore* x : u->collector.assigns) mark_symbol(c, x);
  pop();
}

void PGraphWalker::mark_span(Ctx& c, core::CoverageSpan* s) {
  if (c.error || !visited_spans.insert(s)) return;
  result.reusable_spans.erase(s);
  push(WalkFrame::Kind::Span, s);
  if (const auto* callers = find(c.index.span_callers, s)) {
    for (core::CoverageSpan* caller : *callers) mark_span(c, caller);
  }
  if (is_test(s)) select_test(c, s->name, DisplayStack{*this, c.diff}.to_string());
  pop();
}

void PGraphWalker::mark_symbol(Ctx& c, core::SymbolCore* x) {
  if (c.error || !visited_symbols.insert(x)) return;
  const auto* writers = find(c.index.symbol_writers, x);
  std::string_view module = "<unknown>";
  if (writers != nullptr && !writers->empty()) {
    module = writers->front()->module->inner->name;
  } else {
    QUON_LOG_DEBUG(TARGET, "Cannot find symbol writer module for symbol {}, might be a module symbol", x->name);
  }
  QUON_LOG_TRACE(TARGET, "Symbol marked: {}.{}", module, x->name);
  if (const auto* readers = find(c.index.symbol_readers, x)) {
    push(WalkFrame::Kind::Symbol, x);
    for (core::CodeUnit* u : *readers) mark_unit(c, u);
    pop();
  }
  if (const auto* readers = find(c.index.symbol_span_readers, x)) {
    push(WalkFrame::Kind::Symbol, x);
    for (core::CoverageSpan* s : *readers) mark_span(c, s);
    pop();
  }
}

void PGraphWalker::mark_binary_module(Ctx& c, core::ModuleCore* b) {
  if (c.error || !visited_bin_modules.insert(b)) return;
  push(WalkFrame::Kind::BinaryModule, b);
  if (const auto* importers = find(c.index.module_importers, b)) {
    for (core::FileModuleCore* m : *importers) {
      for (core::CodeUnit* u : m->units) mark_unit(c, u);
    }
  }
  if (const auto* importers = find(c.index.module_bin_importers, b)) {
    for (core::ModuleCore* i : *importers) mark_binary_module(c, i);
  }
  pop();
}

void PGraphWalker::select_test(Ctx& c, std::string_view name, std::string reason) {
  std::optional<SelectableTest> test = c.registry.find_test(name);
  if (!test) return;
  scheduler::SelectResult& select = test->def->select;
  uint32_t hits = 0;
  {
    auto table = test->baseline_hits->borrow_mut();
    auto it = table->find(c.diff.baseline_job);
    if (it == table->end()) {
      c.error = infra::Error::other("baseline_hits missing for job");
      return;
    }
    if (it->second.hits == 0) {
      select.reasons.push_back(std::move(reason));
      ++select.selected_count;
      it->second.hits = 1;
    } else {
      ++it->second.hits;
    }
    hits = it->second.hits;
  }
  if (hits > select.change_count) select.change_count = hits;
}

void PGraphWalker::descend_span(Ctx& c, core::CoverageSpan* s) {
  if (c.error || !c.descended_spans.insert(s)) return;
  descend_collector(c, s->collector);
  for (core::CoverageSpan* callee : s->collector.called_spans) descend_span(c, callee);
}

void PGraphWalker::descend_symbol(Ctx& c, core::SymbolCore* x) {
  if (!visited_symbols.insert(x)) return;
  if (const auto* writers = find(c.index.symbol_writers, x)) {
    for (core::CodeUnit* u : *writers) descend_unit(c, u);
  }
}

void PGraphWalker::descend_collector(Ctx& c, const core::DepsCollector& col) {
  for (core::CodeUnit* u : col.units) descend_unit(c, u);
  for (core::CodeUnit* u : col.units_recursive) descend_unit_recursive(c, u);
  for (core::SymbolCore* x : col.symbols) descend_symbol(c, x);
}

bool PGraphWalker::descend_unit(Ctx& c, core::CodeUnit* u) {
  if (!visited_units.insert(u)) return false;
  result.reached_modules.insert(u->module);
  for (core::SymbolCore* x : u->uses) descend_symbol(c, x);
  {
    auto deps = u->static_deps.borrow();
    for (core::CodeUnit* d : *deps) descend_unit(c, d);
  }
  descend_collector(c, u->collector);
  return true;
}

void PGraphWalker::descend_unit_recursive(Ctx& c, core::CodeUnit* u) {
  if (!descend_unit(c, u)) return;
  auto children = u->child_units.borrow();
  for (core::CodeUnit* child : *children) descend_unit_recursive(c, child);
}

void PGraphWalker::select_baseline_failures(Ctx& c, bool rerun) {
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (!is_test(s) || !(rerun ? failed_for_rerun(s->result) : failing(s->result))) continue;
    select_test(c, s->name, "Test failed in baseline");
    descend_span(c, s);
    if (c.error) return;
  }
}

infra::Result<void> PGraphWalker::mark_modified(TestSelection& registry, PGraphDiff& diff) {
  Ctx c{registry, diff, {}, std::nullopt, {}};
  init_results(c);
  c.index = UsageIndex::build(diff.baseline);

  for (core::FileModuleCore* m : diff.map.deleted_modules) {
    push(WalkFrame::Kind::DeletedModule, m);
    for (core::CodeUnit* u : m->units) mark_unit(c, u);
    pop();
  }

  for (auto& [m, unit_diff] : diff.module_diffs) {
    const PGraphMap::ModuleEntry* entry = diff.map.modules.get(m);
    if (entry == nullptr) return std::unexpected(infra::Error::other("Modified module not found in diff"));
    for (const Hunk& h : unit_diff.hunks) {
      visited_units.clear();
      visited_symbols.clear();
      visited_spans.clear();
      for (uint32_t i = h.old_start; i < h.old_end; ++i) mark_unit(c, m->unit(i));
      if (c.error) return std::unexpected(*c.error);
      if (log::enabled(log::DEBUG)) {
        uint64_t count = 0;
        int64_t elapsed = 0;
        for (const core::CoverageSpan* s : visited_spans) {
          if (!is_test(s)) continue;
          ++count;
          if (__builtin_add_overflow(elapsed, s->elapsed.count(), &elapsed)) {
            return std::unexpected(infra::Error::other("overflow when adding durations"));
          }
        }
        QUON_LOG_DEBUG(TARGET, "Code diff affects {} tests, {}: {} ({}->{} units)", count, infra::fmt_secs(std::chrono::nanoseconds(elapsed)),
                       live_units_location(*entry->live, h.new_start, h.new_end), h.removed(), h.added());
      }
    }
  }

  for (auto& [live, l2b] : diff.live_ordinals) {
    for (size_t j = 0; j < l2b.size(); ++j) {
      if (l2b[j] != -1) continue;
      core::CodeUnit* u = live->core->unit(static_cast<uint32_t>(j));
      if (u == nullptr) return std::unexpected(infra::Error::other("Unexpected new unit ordinal"));
      for (core::SymbolCore* s : u->assigns) {
        if (core::SymbolCore* const* old = diff.live_to_baseline_symbols.get(s)) mark_symbol(c, *old);
      }
    }
  }

  for (core::ModuleCore* b : diff.changed_bin_modules) mark_binary_module(c, b);
  select_baseline_failures(c, false);
  if (c.error) return std::unexpected(*c.error);

  uint32_t reusable_tests = 0;
  for (const core::CoverageSpan* s : result.reusable_spans) reusable_tests += is_test(s) ? 1 : 0;
  stats.tests_reusable = reusable_tests;
  return {};
}

infra::Result<void> PGraphWalker::select_failed_tests(TestSelection& registry, PGraphDiff& diff) {
  Ctx c{registry, diff, {}, std::nullopt, {}};
  init_results(c);
  c.index = UsageIndex::build(diff.baseline);
  select_baseline_failures(c, true);
  if (c.error) return std::unexpected(*c.error);
  return {};
}

std::string DisplayStack::to_string() const {
  auto frames = walker.stack.borrow();
  std::string out;
  const size_t n = frames->size();
  for (size_t idx = n; idx-- > 0;) {
    const WalkFrame& f = (*frames)[idx];
    const bool top = idx + 1 == n;
    const bool bottom = idx == 0;
    std::string_view verb = top ? "" : ((*frames)[idx + 1].kind == WalkFrame::Kind::Symbol ? "assigned by " : "calling ");
    switch (f.kind) {
      case WalkFrame::Kind::Unit: {
        const auto* u = static_cast<const core::CodeUnit*>(f.record);
        const PGraphMap::ModuleEntry* entry = diff.map.modules.get(u->module);
        if (entry == nullptr) {
          out += fmt::format("  {}deleted code unit: {}[{}]\n", verb, u->module->inner->name, u->ordinal);
          break;
        }
        std::string_view kind = "global";
        if ((u->flags & core::CodeUnit::FUNCTION) != 0) {
          kind = "function";
        } else if ((u->flags & core::CodeUnit::CLASS) != 0) {
          kind = "class";
          if (!top) verb = "constructing ";
        } else if ((u->flags & core::CodeUnit::REGISTRY_MEMBER) != 0) {
          kind = "registry-member";
          if (!top) verb = "using ";
        } else if ((u->flags & core::CodeUnit::DICT_DISPLAY) != 0) {
          kind = "registry";
        }
        const auto range = u->range();
        const uint32_t start = u->start.value;
        const uint32_t end = range ? range->second.value : start;
        out += fmt::format("  {}{}{} code unit: {}\n", verb, bottom ? "modified " : "", kind,
                           entry->live->format_range(start, end));
        break;
      }
      case WalkFrame::Kind::Span: {
        const auto* s = static_cast<const core::CoverageSpan*>(f.record);
        out += fmt::format("  {}{} span {}\n", verb, s->typ, s->name);
        break;
      }
      case WalkFrame::Kind::Symbol:
        out += fmt::format("  using symbol {}\n", static_cast<const core::SymbolCore*>(f.record)->name);
        break;
      case WalkFrame::Kind::DeletedModule: {
        const auto* m = static_cast<const core::FileModuleCore*>(f.record);
        auto abs = env::abs_path(m->inner->location(), walker.workspace);
        const std::string path = abs ? infra::from_utf8_lossy(abs->native()) : m->path_text();
        out += fmt::format("  deleted module {}, File: \"{}\", line 1\n", m->inner->name, path);
        break;
      }
      case WalkFrame::Kind::BinaryModule:
        out += fmt::format("  modified binary module {}\n",
                           module_display(*static_cast<const core::ModuleCore*>(f.record)));
        break;
    }
  }
  return out;
}

}  // namespace quon::live
