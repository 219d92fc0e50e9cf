/*
 * Builds code units and coverage spans with their names interned in the arena, and works out where
 * a unit's text ends. A unit stores only its start; its end is read from the next unit in the
 * module's list, so ordinals must match list positions.
 */
#include "core/code_unit.hpp"

#include "core/record_store.hpp"

namespace quon::core {

CodeUnit CodeUnit::create(infra::StableAlloc& arena, FileModuleCore* module, SourceOffset start, uint32_t ordinal,
                          uint8_t flags) {
  CodeUnit u(arena);
  u.module = module;
  u.ordinal = ordinal;
  u.start = start;
  u.flags = flags;
  u.collector.name = arena.intern_str(fmt::format("{}[{}]", module->inner->name, ordinal));
  return u;
}

infra::Result<SourceOffset> CodeUnit::end() const {
  const uint64_t n = module->units.len();
  // Widened before adding, so the largest 32-bit ordinal cannot wrap to 0. With 3 units, ordinal 1
  // ends at the start of unit 2, ordinal 2 at the module's size, and ordinal 3 is an error.
  const uint64_t k = uint64_t{ordinal} + 1;
  if (k == n) return module->size;
  if (k < n) return module->units.at(k)->start;
  return std::unexpected(infra::Error::invalid_data(
      fmt::format("Invalid unit ordinal in {}: {} of {} units", module->path_text(), ordinal, n)));
}

infra::Result<std::pair<SourceOffset, SourceOffset>> CodeUnit::range() const {
  auto e = QUON_TRY(end());
  // An end equal to the start passes as an empty range.
  if (e < start) {
    return std::unexpected(
        infra::Error::invalid_data(fmt::format("Invalid range in {}: {}:{}", module->path_text(), start, e)));
  }
  return std::pair{start, e};
}

CodeUnit* append_unit(RecordStore& store, FileModuleCore* module, SourceOffset start, uint8_t flags) {
  // Read before the push, while the count is still the new unit's index.
  const auto ordinal = static_cast<uint32_t>(module->units.len());
  CodeUnit* u = store.make<CodeUnit>(CodeUnit::create(store.arena(), module, start, ordinal, flags));
  module->units.push(u);
  return u;
}

UnitKindText unit_kind_text(uint8_t flags) {
  // The first match wins: flags 0x09, a function that is also a registry member, give "function".
  if (flags & CodeUnit::FUNCTION) return {"", "function"};
  if (flags & CodeUnit::CLASS) return {"constructing ", "class"};
  if (flags & CodeUnit::REGISTRY_MEMBER) return {"using ", "registry-member"};
  if (flags & CodeUnit::DICT_DISPLAY) return {"", "registry"};
  return {"", "global"};
}

CoverageSpan CoverageSpan::create(infra::StableAlloc& arena, std::string_view typ, std::string_view name,
                                  tracer::SpanFlags flags, std::string_view collector_name) {
  CoverageSpan s;
  s.typ = arena.intern_str(typ);
  s.name = arena.intern_str(name);
  s.flags = flags;
  s.collector.name = arena.intern_str(collector_name);
  return s;
}

}  // namespace quon::core
