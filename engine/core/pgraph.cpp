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
  // Depth first, children in order, with an explicit stack: a stored graph
  // may hold child chains far deeper than the thread's stack.
  struct Frame {
    CodeUnit* unit;
    const UnitList* children;  // nothing changes child lists during the walk
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({parent, &*parent->child_units.borrow()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children->size()) {
      stack.pop_back();
      continue;
    }
    CodeUnit* child = (*top.children)[top.next++];
    map.insert_or_assign(child, top.unit);
    stack.push_back({child, &*child->child_units.borrow()});
  }
}

void PGraph::normalize_coverage() {
  for (FileModuleCore* module : modules) {
    for (CodeUnit* unit : module->units) unit->collector.dedup();
  }
  for (auto& entry : spans) entry.value->collector.dedup();
}

namespace {
// Depth-first search for a unit reachable from itself through child_units,
// with an explicit stack (stored chains can be deeper than the thread's stack).
// state: absent = unvisited, 1 = on the current path, 2 = done.
bool child_cycle_from(CodeUnit* root, AddrMap<CodeUnit, uint8_t>& state, CodeUnit*& found) {
  struct Frame {
    CodeUnit* unit;
    const UnitList* children;  // nothing changes child lists during the walk
    size_t next = 0;
  };
  auto enter = [&](CodeUnit* unit, std::vector<Frame>& stack) -> bool {
    uint8_t& s = state.get_or_insert(unit);
    if (s == 2) return false;
    if (s == 1) {
      found = unit;
      return true;
    }
    s = 1;
    stack.push_back({unit, &*unit->child_units.borrow()});
    return false;
  };
  std::vector<Frame> stack;
  if (enter(root, stack)) return true;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children->size()) {
      state.insert_or_assign(top.unit, 2);
      stack.pop_back();
      continue;
    }
    CodeUnit* child = (*top.children)[top.next++];
    if (enter(child, stack)) return true;
  }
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
