#include "core/pgraph.hpp"

#include <fmt/format.h>

namespace quon::core {

PGraph::PGraph(infra::StableAllocHandle arena, scheduler::JobRef job)
    : arena_(std::move(arena)),
      records(*arena_),
      module_envs(*arena_),
      modules(*arena_),
      spans(*arena_),
      bin_modules(*arena_),
      job(records.make<scheduler::JobRef>(std::move(job))) {}

PGraph::PGraph(infra::StableAllocHandle arena, RecordStore records, scheduler::JobRef* job)
    : arena_(std::move(arena)),
      records(std::move(records)),
      module_envs(*arena_),
      modules(*arena_),
      spans(*arena_),
      bin_modules(*arena_),
      job(job) {}

CoverageSpan* PGraph::insert_span(CoverageSpan span) {
  const std::string_view key = arena_->intern_str(span.key());
  return spans.insert_box(key, std::move(span));
}

CoverageSpan* PGraph::find_span(std::string_view key) const {
  const auto* box = spans.get(key);
  return box != nullptr ? box->get() : nullptr;
}

UnitParentMap PGraph::build_unit_parent_map() const {
  UnitParentMap map;
  for (FileModuleCore* module : modules) {
    for (CodeUnit* unit : module->units) add_unit_parents(map, unit);
  }
  return map;
}

void PGraph::add_unit_parents(UnitParentMap& map, CodeUnit* parent) {
  auto children = parent->child_units.borrow();
  for (CodeUnit* child : *children) {
    map.insert_or_assign(child, parent);
    add_unit_parents(map, child);
  }
}

void PGraph::normalize_coverage() {
  for (FileModuleCore* module : modules) {
    for (CodeUnit* unit : module->units) unit->collector.dedup();
  }
  for (auto& entry : spans) entry.value->collector.dedup();
}

namespace {
// Depth-first search for a unit reachable from itself through child_units.
// state: absent = unvisited, 1 = on the current path, 2 = done.
bool child_cycle_from(CodeUnit* unit, AddrMap<CodeUnit, uint8_t>& state, CodeUnit*& found) {
  uint8_t& s = state.get_or_insert(unit);
  if (s == 2) return false;
  if (s == 1) {
    found = unit;
    return true;
  }
  s = 1;
  std::vector<CodeUnit*> children = *unit->child_units.borrow();
  for (CodeUnit* child : children) {
    if (child_cycle_from(child, state, found)) return true;
  }
  state.insert_or_assign(unit, 2);
  return false;
}
}  // namespace

infra::Result<void> PGraph::check_units() const {
  constexpr std::string_view ctx = "check program graph";
  for (const FileModuleCore* module : modules) {
    if (auto ok = module->check_units(); !ok) return std::unexpected(std::move(ok.error()).context(ctx));
  }
  AddrMap<CodeUnit, uint8_t> state;
  for (const FileModuleCore* module : modules) {
    for (CodeUnit* unit : module->units) {
      CodeUnit* found = nullptr;
      if (child_cycle_from(unit, state, found)) {
        return std::unexpected(infra::Error::invalid_data(
                                   fmt::format("Unit {}[{}] is its own descendant through child_units",
                                               found->module->inner->name, found->ordinal))
                                   .context(ctx));
      }
    }
  }
  return {};
}

}  // namespace quon::core
