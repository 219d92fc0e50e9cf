/*
 * Sums up what a program graph has recorded and turns the sums into log text. The constructor does
 * all the counting: it passes the collector of each unit and then of each coverage span to
 * `add_collector`, which updates the totals and the table of registries and hands back that
 * collector's share for the sums per kind. The text methods only read these results, so they can
 * be called in any order.
 */
#include "live/pgraph_report.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/log.hpp"

namespace quon::live {

namespace {

double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Nested scopes are included by recursion, so the result covers the whole tree below `scope`.
uint64_t scope_symbols(const core::ScopeCore& scope) {
  uint64_t n = scope.defs.size();
  for (const auto& child : scope.own_children) n += scope_symbols(child.value);
  return n;
}

}  // namespace

// The totals and the sums per kind are built through this operator alone, so a counter missing
// here would stay 0 in both.
CollectorStats& CollectorStats::operator+=(const CollectorStats& o) {
  count += o.count;
  symbols += o.symbols;
  assigns += o.assigns;
  called_spans += o.called_spans;
  registry_member_hits += o.registry_member_hits;
  registry_parent_hits += o.registry_parent_hits;
  duplicate_registries += o.duplicate_registries;
  units += o.units;
  units_recursive += o.units_recursive;
  elapsed += o.elapsed;
  return *this;
}

// Changes `registries` and `totals` as well as returning the share, so it must run once per
// collector; a second call would count everything twice.
CollectorStats PGraphReport::add_collector(const core::DepsCollector& c, std::chrono::nanoseconds elapsed,
                                           const core::UnitParentMap& parents) {
  CollectorStats s;
  s.count = 1;
  s.symbols = c.symbols.size();
  s.assigns = c.assigns.size();
  s.called_spans = c.called_spans.size();
  s.registry_parent_hits = c.units_recursive.size();
  s.units = c.units.size();
  s.units_recursive = c.units_recursive.size();
  s.elapsed = elapsed;

  struct Hits {
    uint64_t member = 0;
    uint64_t parent = 0;
  };
  // Hits are gathered per holder for this collector alone, because a duplicate means that one
  // collector covers a registry both as a whole and through its members.
  std::unordered_map<const core::CodeUnit*, Hits> scratch;
  std::vector<const core::CodeUnit*> order;  // holders in first-met order
  auto entry = [&](const core::CodeUnit* u) -> Hits& {
    auto [it, inserted] = scratch.try_emplace(u);
    if (inserted) order.push_back(u);
    return it->second;
  };
  for (const core::CodeUnit* u : c.units_recursive) ++entry(u).parent;
  for (const core::CodeUnit* u : c.units) {
    if ((u->flags & core::CodeUnit::REGISTRY_MEMBER) == 0) continue;
    // Counted before the parent lookup, so a member without a parent is in this total but in no
    // row of `registries`.
    ++s.registry_member_hits;
    core::CodeUnit* const* holder = parents.get(u);
    if (holder == nullptr) {
      QUON_LOG_DEBUG(PGRAPH_REPORT_LOG_TARGET, "Registry member unit has no parent");
      continue;
    }
    ++entry(*holder).member;
  }
  for (const core::CodeUnit* h : order) {
    const Hits& hits = scratch[h];
    // A collector with one parent hit and three member hits on the same registry adds one
    // duplicate, not three.
    const bool duplicate = hits.member > 0 && hits.parent > 0;
    s.duplicate_registries += duplicate ? 1 : 0;
    // The key is the module path and the unit's start, so hits from different collectors meet in
    // one row, which starts at zero.
    RegistryStats& r = registries[{h->module->inner->rel_path.native(), h->start.value}];
    r.member_hits += hits.member;
    r.parent_hits += hits.parent;
    r.duplicates += duplicate ? 1 : 0;
  }
  totals += s;
  return s;
}

// `graph.job` must not be null, as it is dereferenced here.
PGraphReport::PGraphReport(const core::PGraph& graph) : job(*graph.job) {
  const core::UnitParentMap parents = graph.build_unit_parent_map();
  CollectorStats top;
  for (const core::FileModuleCore* m : graph.modules) {
    ++source_modules;
    symbols += scope_symbols(m->inner->symtable);
    if ((m->inner->flags & core::ModuleCore::DYNAMIC_IMPORT) != 0) ++dynamic_modules;
    // Units have no elapsed time of their own, so zero is passed. Each unit still adds 1 to
    // `totals.count`, which therefore covers units as well as spans.
    for (const core::CodeUnit* u : m->units) top += add_collector(u->collector, {}, parents);
  }
  kinds[std::string(TOP_LEVEL_KIND)] = top;
  for (const auto& slot : graph.line_probes) line_probe_hits += slot.value.size();

  std::vector<const core::CoverageSpan*> spans;
  for (const auto& e : graph.spans) spans.push_back(e.value.get());
  // A copy is sorted so that `spans` keeps the graph's order for the loop below.
  std::vector<const core::CoverageSpan*> by_time = spans;
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const core::CoverageSpan* a, const core::CoverageSpan* b) { return a->elapsed > b->elapsed; });
  // The check matters because `resize` would fill a shorter list with null pointers.
  if (by_time.size() > LONGEST_SPANS) by_time.resize(LONGEST_SPANS);
  for (const core::CoverageSpan* s : spans) {
    const CollectorStats stats = add_collector(s->collector, s->elapsed, parents);
    if (std::find(by_time.begin(), by_time.end(), s) != by_time.end()) longest.emplace_back(s->key(), stats);
    auto it = kinds.find(s->typ);
    if (it == kinds.end()) it = kinds.emplace(std::string(s->typ), CollectorStats{}).first;
    it->second += stats;
  }
  // The entries were added in graph order, so they need sorting by time here; equal times keep
  // that order.
  std::stable_sort(longest.begin(), longest.end(),
                   [](const auto& a, const auto& b) { return a.second.elapsed > b.second.elapsed; });
}

std::string PGraphReport::sizes_text() const {
  // The shift by 18 reckons four bytes per hit in units of 2^20 bytes: 1,048,576 hits show as 4
  // MB, and fewer than 262,144 show as 0.
  std::string text =
      fmt::format("\n    {:<18} hits={:<10} (module,_) ~{} MB", "line_probes", line_probe_hits, line_probe_hits >> 18);
  std::vector<std::pair<std::string_view, const CollectorStats*>> by_count;
  for (const auto& [kind, stats] : kinds) by_count.emplace_back(kind, &stats);
  // Kinds with the most collectors come first, and equal counts keep the order of `kinds`.
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const auto& a, const auto& b) { return a.second->count > b.second->count; });
  for (const auto& [kind, s] : by_count) {
    text += fmt::format("\n    {:<18} n={:<7} units={:<10} u_rec={:<8} symbols={:<8} assigns={:<6} called={:<8}", kind,
                        s->count, s->units, s->units_recursive, s->symbols, s->assigns, s->called_spans);
  }
  return fmt::format("PGraph sizes: {} modules, {} symbols, {} spans, {} registries{}", source_modules, symbols,
                     totals.count, registries.size(), text);
}

std::string PGraphReport::program_text() const {
  std::string text;
  for (const auto& [kind, s] : kinds) {
    // The top-level kind is present even when the graph has no units, so a count of 0 can occur
    // and must not be divided by.
    const double avg = s.count == 0 ? 0.0 : secs(s.elapsed) / static_cast<double>(s.count);
    text += fmt::format("\n    {}: {} spans, {:.1f}s total, {:.1f}s avg", kind, s.count, secs(s.elapsed), avg);
  }
  text += "\nlongest spans:\n";
  for (const auto& [key, s] : longest) {
    text += fmt::format(
        "    {}: {:.1f}s elapsed, {} dynamic symbol reads, {} called spans, {} globals ambiguous mutations, {} "
        "duplicate "
        "registry coverage, {} registry parent hits\n",
        key, secs(s.elapsed), s.symbols, s.called_spans, s.assigns, s.duplicate_registries, s.registry_parent_hits);
  }
  // The values fill the placeholders by position, so text and arguments must change together.
  // Those from `totals` cover all collectors, not just dynamically loaded modules.
  return fmt::format(
      "\n===== Program {} ======\n{} source modules\n{} registries:\n    {} registries with duplicate coverage\n    {} "
      "registry parent hits\n    {} registry member hits\n{} dynamically loaded modules:\n    {} dynamic symbol "
      "reads\n{} "
      "globals ambiguous mutations\n{} coverage spans:{}",
      job.project_uri, source_modules, registries.size(), totals.duplicate_registries, totals.registry_parent_hits,
      totals.registry_member_hits, dynamic_modules, totals.symbols, totals.assigns, totals.count, text);
}

void PGraphReport::log_sizes() const { QUON_LOG_INFO(PGRAPH_REPORT_LOG_TARGET, "{}", sizes_text()); }

void PGraphReport::log() const {
  log_sizes();
  QUON_LOG_INFO(PGRAPH_REPORT_LOG_TARGET, "{}", program_text());
}

}  // namespace quon::live
