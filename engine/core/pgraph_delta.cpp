/*
 * Writes what a worker added to its graph, reads it back on the other side, and empties the delta
 * between reports. Values are read by position, so `serialize` and `deserialize_raw` must keep the
 * same field order.
 */
#include "core/pgraph_delta.hpp"

namespace quon::core {

namespace gs = graph_serde;

void PGraphDelta::clear() {
  // Collectors are released while `spans` and `modules` still list their owners; once the vectors
  // are cleared, the delta can no longer reach them.
  for (CoverageSpan* span : spans) span->collector.release();
  for (FileModuleCore* module : modules) {
    for (CodeUnit* unit : module->units) unit->collector.release();
  }
  module_envs.clear();
  modules.clear();
  bin_modules.clear();
  spans.clear();
  own_spans.clear();
  probe_lists.clear();
  loads.clear();
  line_probes.clear();
  module_deps.clear();
}

Result<void> PGraphDelta::serialize(gs::SerializeSession& s, gs::Sink& out) const {
  QUON_TRY(gs::write_fields(s, out, module_envs, modules, bin_modules, spans));
  QUON_TRY(out.write_u64(own_spans.size()));
  // The map's iteration order is unspecified, which does no harm because the reader puts the
  // entries back into a map by key.
  for (const auto& [key, span] : own_spans) {
    QUON_TRY(s.write_str(out, key));
    QUON_TRY(write_record(span, s, out));
  }
  QUON_TRY(out.write_u64(probe_lists.size()));
  for (const FileModuleCore* module : probe_lists) {
    QUON_TRY(gs::write_value(s, out, module));
    QUON_TRY(gs::write_value(s, out, module->probe_offsets));
  }
  QUON_TRY(out.write_u64(loads.size()));
  for (const FileModuleCore* module : loads) {
    QUON_TRY(gs::write_fields(s, out, module, module->inner->load_time, module->inner->flags));
  }
  return gs::write_fields(s, out, line_probes, module_deps);
}

Result<PGraphDelta> PGraphDelta::deserialize_raw(gs::DeserializeSession& s, gs::Source& in) {
  ReadCheck check;
  PGraphDelta d;
  QUON_TRY(gs::read_fields(s, in, d.module_envs, d.modules, d.bin_modules, d.spans));
  auto n = QUON_TRY(gs::detail::read_count<CoverageSpan>(in));
  // The count comes from the stream, so the reservation goes through a bound, given an entry size
  // of the span plus three pointers.
  d.own_spans.reserve(gs::reserve_bound(n, sizeof(CoverageSpan) + 3 * sizeof(void*)));
  for (uint64_t i = 0; i < n; ++i) {
    auto key = QUON_TRY(s.read_str(in));
    CoverageSpan span;
    QUON_TRY(read_record(span, s, in));
    d.own_spans.insert_or_assign(key, std::move(span));
  }
  auto lists = QUON_TRY(gs::detail::read_count<FileModuleCore>(in));
  for (uint64_t i = 0; i < lists; ++i) {
    auto module = QUON_TRY(gs::read_value<FileModuleCore*>(s, in));
    auto offsets = QUON_TRY(gs::read_value<std::vector<uint32_t>>(s, in));
    // The list replaces the one in the module record itself, so it takes effect during the read;
    // the delta only notes which module changed.
    module->probe_offsets = std::move(offsets);
    d.probe_lists.insert(module);
  }
  auto loads = QUON_TRY(gs::detail::read_count<FileModuleCore>(in));
  for (uint64_t i = 0; i < loads; ++i) {
    auto module = QUON_TRY(gs::read_value<FileModuleCore*>(s, in));
    // Both values overwrite those in the record; flags are replaced whole, not combined with the
    // bits already there.
    QUON_TRY(gs::read_fields(s, in, module->inner->load_time, module->inner->flags));
    d.loads.insert(module);
  }
  QUON_TRY(gs::read_fields(s, in, d.line_probes, d.module_deps));
  QUON_TRY(check_probe_ordinals(d.line_probes));
  QUON_TRY(check.finish());
  return d;
}

}  // namespace quon::core
