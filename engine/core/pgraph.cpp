/*
 * Sets up a graph's tables on one arena and implements the work that runs over them: span storage,
 * the parent map, removal of repeated coverage and the structural checks. Walks through
 * `child_units` keep an explicit stack instead of recursing. The parent-map walk does not look for
 * cycles and would not end on one, so a graph read from outside must pass `check_units` first.
 */
#include "core/pgraph.hpp"

#include <fmt/format.h>

namespace quon::core {

// Members are initialised in declaration order, which this depends on: `arena_` comes first
// because the tables dereference it, and `records` precedes `job`, which is made through it.
PGraph::PGraph(infra::StableAllocHandle arena, jobs::JobRef job)
    : arena_(std::move(arena)),
      records(*arena_),
      module_envs(*arena_),
      modules(*arena_),
      spans(*arena_),
      bin_modules(*arena_),
      job(records.make<jobs::JobRef>(std::move(job))) {}

PGraph::PGraph(infra::StableAllocHandle arena, RecordStore records, jobs::JobRef* job)
    : arena_(std::move(arena)),
      records(std::move(records)),
      module_envs(*arena_),
      modules(*arena_),
      spans(*arena_),
      bin_modules(*arena_),
      job(job) {}

CoverageSpan* PGraph::insert_span(CoverageSpan span) {
  // The key is built before the span is moved from, and interned because the table keeps only a
  // view of it.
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
    // `top` refers into `stack`, so this must be its last use: the push below may reallocate the
    // vector.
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

CodeUnit* ChildCycleWalk::enter(CodeUnit* unit) {
  auto children = unit->child_units.borrow();
  if (children->empty()) return nullptr;
  uint8_t& st = state_.get_or_insert(unit);
  // State 1 means the unit is still on the path, so meeting it again closes a cycle: with A
  // holding B and B holding A, the second entry of A returns A. State 2 falls through to null, so
  // a unit shared by two parents is neither reported nor walked twice.
  if (st == 1) return unit;
  if (st == 0) {
    st = 1;
    stack_.push_back({unit, &*children, 0});
  }
  return nullptr;
}

CodeUnit* ChildCycleWalk::from(CodeUnit* root) {
  if (CodeUnit* found = enter(root)) return found;
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.children->size()) {
      // A unit is done only after its last child; marking it earlier would hide a cycle that leads
      // back to it.
      state_.insert_or_assign(top.unit, 2);
      stack_.pop_back();
      continue;
    }
    if (CodeUnit* found = enter((*top.children)[top.next++])) {
      stack_.clear();
      return found;
    }
  }
  return nullptr;
}

infra::Result<void> PGraph::check_units() const {
  constexpr std::string_view ctx = "check program graph";
  for (const FileModuleCore* module : modules) {
    QUON_TRY_CTX(module->check_units(), ctx);
  }
  ChildCycleWalk walk;
  for (const FileModuleCore* module : modules) {
    for (CodeUnit* unit : module->units) {
      if (CodeUnit* found = walk.from(unit)) {
        return std::unexpected(
            infra::Error::invalid_data(fmt::format("Unit {}[{}] is its own descendant through child_units",
                                                   found->module->inner->name, found->ordinal))
                .context(ctx));
      }
    }
  }
  return {};
}

}  // namespace quon::core
