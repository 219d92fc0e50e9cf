#include "core/pgraph_map.hpp"

#include "core/code_unit.hpp"
#include "infra/log.hpp"

namespace quon::core {

namespace {
constexpr std::string_view PGRAPH_MAP_LOG_TARGET = "quon_engine::core::pgraph_map";
}

CodeUnit* PGraphMap::map_unit(const CodeUnit* baseline) const {
  const FileModuleCore* module = baseline->module;
  const auto mapped = find_source_module(module);
  repeated_miss_ = false;
  if (!mapped) {
    // Every collector that used the module holds its units: a deleted
    // module used by thousands of tests not run would log each of them.
    if (missing_modules_.insert(module).second) {
      QUON_LOG_ERROR(PGRAPH_MAP_LOG_TARGET, "cannot map unit, module not found: {}", module->path_text());
    } else {
      repeated_miss_ = true;
    }
    return nullptr;
  }
  uint32_t live_ordinal = baseline->ordinal;
  if (!mapped->ordinals.empty()) {
    // A baseline ordinal beyond the table (a table that does not fit the
    // baseline module) maps nowhere.
    if (baseline->ordinal >= mapped->ordinals.size()) {
      QUON_LOG_ERROR(PGRAPH_MAP_LOG_TARGET, "Cannot map unit ordinal {} in module {}", baseline->ordinal,
                     module->path_text());
      return nullptr;
    }
    live_ordinal = mapped->ordinals[baseline->ordinal];
  }
  CodeUnit* live = mapped->live->unit(live_ordinal);
  if (live == nullptr) {
    QUON_LOG_ERROR(PGRAPH_MAP_LOG_TARGET, "Cannot map unit ordinal {} in module {}", live_ordinal, module->path_text());
  }
  return live;
}

CoverageSpan* PGraphMap::map_span(CoverageSpan* baseline) {
  const auto mode = baseline->flags.coverage();
  if (mode && *mode == 3) {
    const DepsHash fingerprint = baseline->collector.hash();
    if (CoverageSpan* live = find_span_by_fingerprint(fingerprint)) return live;
    CoverageSpan* live = get_span(baseline->typ, baseline->name, baseline->flags);
    register_span_fingerprint(fingerprint, live);
    return live;
  }
  return get_span(baseline->typ, baseline->name, baseline->flags);
}

}  // namespace quon::core
