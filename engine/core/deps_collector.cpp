/*
 * Combines, fingerprints and translates the record sets of collectors. Within one graph,
 * `aggregate` inserts the other collector's pointers as they are. Between graphs, `take_from` and
 * `copy_from` send records through the same `map_*` helpers and a `PGraphMap`, which supplies the
 * live counterpart or a miss to log. The two differ in whether the source's sets are emptied on
 * the way. Probe lists follow rules of their own: aggregation appends to them, translation
 * replaces them, `dedup` compacts them, and the fingerprint ignores them.
 */
#include "core/deps_collector.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "core/pgraph_map.hpp"
#include "infra/blake3.hpp"
#include "infra/log.hpp"

namespace quon::core {

namespace {
constexpr std::string_view DEPS_COLLECTOR_LOG_TARGET = "quon_engine::core::deps_collector";

// The leading count marks where one set ends and the next begins. A lone address A in the first of
// two sets feeds 1, A, 0, while A in the second feeds 0, 1, A, so the two cases hash differently.
// Walking `sorted()` keeps the table's own order out of the digest.
template <class T>
void feed_set(infra::Blake3Hasher& h, const AddrSet<T>& set) {
  const uint64_t n = set.size();
  h.update(&n, sizeof n);
  for (const T* p : set.sorted()) {
    const uint64_t addr = reinterpret_cast<uintptr_t>(p);
    h.update(&addr, sizeof addr);
  }
}

// Keeps the first occurrence of each ordinal, in order.
void dedup_list(std::vector<uint32_t>& list) {
  if (list.size() < 2) return;
  const uint32_t max = *std::max_element(list.begin(), list.end());
  // `keep` never overtakes the element being read, so the list can be compacted in place.
  auto keep = list.begin();
  // The bitmap takes about max / 8 bytes and is chosen while that is at most 16 bytes per list
  // entry. For two entries the limit is 32: {5, 200} gives 25 and uses a bitmap of 201 bits, while
  // {5, 300} gives 37 and uses the hash set. One huge ordinal in a short list therefore cannot
  // force a huge bitmap.
  if (max / 8 <= list.size() * 16) {
    // Ordinals are probe numbers of one module: a bitmap over them is small.
    std::vector<bool> seen(size_t{max} + 1);
    for (uint32_t v : list) {
      if (!seen[v]) {
        seen[v] = true;
        *keep++ = v;
      }
    }
  } else {
    std::unordered_set<uint32_t> seen;
    seen.reserve(list.size());
    for (uint32_t v : list) {
      if (seen.insert(v).second) *keep++ = v;
    }
  }
  list.erase(keep, list.end());
}
}  // namespace

void DepsCollector::add_called_span(CoverageSpan* span) {
  // The flag is read at the moment of the call; a span that becomes covered later is not added
  // retroactively.
  if (span->collector.covered) called_spans.insert(span);
}

DepsHash DepsCollector::hash() const {
  // Integers are hashed as their raw memory, so the documented little-endian layout holds only on
  // such a machine.
  static_assert(std::endian::native == std::endian::little);
  infra::Blake3Hasher h;
  feed_set(h, units);
  feed_set(h, units_recursive);
  feed_set(h, symbols);
  feed_set(h, assigns);
  feed_set(h, called_spans);
  const infra::Blake3Digest d = h.finalize();
  DepsHash out;
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

void DepsCollector::dedup() {
  for (auto& entry : file_probe_ordinals) dedup_list(entry.value);
}

void DepsCollector::release() {
  units.release();
  units_recursive.release();
  file_probe_ordinals.release();
  symbols.release();
  assigns.release();
  called_spans.release();
}

infra::Result<void> check_probe_ordinals(const FileProbeOrdinals& probes) {
  for (const auto& entry : probes) {
    const size_t n = entry.key->probe_offsets.size();
    for (uint32_t k : entry.value) {
      // Valid ordinals run from 0 to n - 1: with 3 probes, 2 passes and 3 fails. A module without
      // probes accepts only an empty list.
      if (k < n) continue;
      return std::unexpected(infra::Error::invalid_data(
          fmt::format("Probe ordinal {} out of bounds for module {} ({} probes)", k, entry.key->inner->name, n)));
    }
  }
  return {};
}

// Nothing is translated here, so both collectors must refer to the same graph. `other` must be a
// different object, because a vector cannot insert a range of its own elements.
void DepsCollector::aggregate(const DepsCollector& other) {
  for (CodeUnit* u : other.units) units.insert(u);
  for (CodeUnit* u : other.units_recursive) units_recursive.insert(u);
  for (SymbolCore* s : other.symbols) symbols.insert(s);
  for (SymbolCore* s : other.assigns) assigns.insert(s);
  for (CoverageSpan* s : other.called_spans) called_spans.insert(s);
  for (const auto& entry : other.file_probe_ordinals) {
    std::vector<uint32_t>& list = file_probe_ordinals.get_or_insert(entry.key);
    list.insert(list.end(), entry.value.begin(), entry.value.end());
  }
}

namespace {

// Adds `from`, records of another graph, to `to` through `map`, sizing an
// empty `to` once instead of growing it through every power of two.
void map_units(PGraphMap& map, const AddrSet<CodeUnit>& from, AddrSet<CodeUnit>& to) {
  if (to.empty()) to.reserve(from.size());
  for (CodeUnit* unit : from) {
    // `repeated_miss` takes no argument and so speaks of the map's own state; keep it directly
    // after the `map_unit` call it qualifies.
    if (CodeUnit* live = map.map_unit(unit)) {
      to.insert(live);
    } else if (!map.repeated_miss()) {
      QUON_LOG_ERROR(DEPS_COLLECTOR_LOG_TARGET, "Failed to map used unit during deps copy: {}[{}]",
                     unit->module->inner->name, unit->ordinal);
    }
  }
}

void map_probes(PGraphMap& map, const DepsCollector& source, FileProbeOrdinals& to) {
  for (const auto& entry : source.file_probe_ordinals) {
    if (auto mapped = map.find_source_module(entry.key)) {
      // Replaces a list the live module already has, unlike `aggregate`: [1, 2] translated over by
      // [2, 5] becomes [2, 5].
      to.insert_or_assign(mapped->live, entry.value);
    } else {
      QUON_LOG_WARN(DEPS_COLLECTOR_LOG_TARGET, "Cannot map src module {} in collector {} to dst module",
                    entry.key->inner->name, source.name);
    }
  }
}

void map_symbols(PGraphMap& map, std::string_view source_name, const AddrSet<SymbolCore>& from,
                 AddrSet<SymbolCore>& to) {
  if (to.empty()) to.reserve(from.size());
  for (SymbolCore* symbol : from) {
    // A missed symbol is handed to the map, whose answer decides whether it is logged.
    if (SymbolCore* live = map.find_symbol(symbol)) {
      to.insert(live);
    } else if (map.insert_unmapped_symbol(symbol)) {
      QUON_LOG_ERROR(DEPS_COLLECTOR_LOG_TARGET, "Failed to map used symbol during collector merge: {}.{}", source_name,
                     symbol->name);
    }
  }
}

void map_assigns(PGraphMap& map, std::string_view source_name, const AddrSet<SymbolCore>& from,
                 AddrSet<SymbolCore>& to) {
  for (SymbolCore* symbol : from) {
    if (SymbolCore* live = map.find_symbol(symbol)) {
      to.insert(live);
    } else {
      // Unlike a missed read, a missed assignment is logged each time and is not noted in the map.
      QUON_LOG_ERROR(DEPS_COLLECTOR_LOG_TARGET, "Failed to map assigned symbol during deps copy: {}.{}", source_name,
                     symbol->name);
    }
  }
}

void map_spans(PGraphMap& map, const AddrSet<CoverageSpan>& from, AddrSet<CoverageSpan>& to) {
  if (to.empty()) to.reserve(from.size());
  // There is no miss branch here: whatever `map_span` returns goes into the set.
  for (CoverageSpan* span : from) to.insert(map.map_span(span));
}

}  // namespace

void DepsCollector::take_from(PGraphMap& map, DepsCollector& source) {
  // Each set leaves `source` before it is read: `source` may be this
  // collector.
  map_units(map, std::exchange(source.units, AddrSet<CodeUnit>()), units);
  // The exchange happens before the helper's body runs, and the old set lives on as a temporary
  // until the call ends. If `source` is this collector, the helper thus walks the old table while
  // filling the new, empty one.
  map_units(map, std::exchange(source.units_recursive, AddrSet<CodeUnit>()), units_recursive);
  map_probes(map, source, file_probe_ordinals);
  map_symbols(map, source.name, std::exchange(source.symbols, AddrSet<SymbolCore>()), symbols);
  map_assigns(map, source.name, std::exchange(source.assigns, AddrSet<SymbolCore>()), assigns);
  map_spans(map, std::exchange(source.called_spans, AddrSet<CoverageSpan>()), called_spans);
}

void DepsCollector::copy_from(PGraphMap& map, const DepsCollector& source) {
  copy_sets_from(map, source);
  copy_probes_from(map, source);
}

void DepsCollector::copy_probes_from(PGraphMap& map, const DepsCollector& source) {
  map_probes(map, source, file_probe_ordinals);
}

void DepsCollector::copy_sets_from(PGraphMap& map, const DepsCollector& source) {
  // The source's sets are walked in place, without the exchange of `take_from`; with the same
  // collector on both sides, a table would be inserted into while it is being iterated.
  map_units(map, source.units, units);
  map_units(map, source.units_recursive, units_recursive);
  map_symbols(map, source.name, source.symbols, symbols);
  map_assigns(map, source.name, source.assigns, assigns);
  map_spans(map, source.called_spans, called_spans);
}

}  // namespace quon::core
