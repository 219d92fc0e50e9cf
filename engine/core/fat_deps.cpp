/*
 * Bundles a collector with the modules and environments its records live in, and writes and reads
 * that bundle as a stream. Creation goes from units and symbols to modules, and from modules to
 * environments, dropping repeats by address at each step. On the sending side the bundle points at
 * the caller's collector, while on the reading side it owns the one it has read.
 */
#include "core/fat_deps.hpp"

#include "infra/log.hpp"

namespace quon::core {

namespace gs = graph_serde;

namespace {
constexpr std::string_view FAT_DEPS_LOG_TARGET = "quon_engine::run::fat_deps";

void index_scope(AddrMap<SymbolCore, FileModuleCore*>& map, const ScopeCore& scope, FileModuleCore* module) {
  for (SymbolCore* s : scope.defs) map.insert_or_assign(s, module);
  for (const auto& child : scope.own_children) index_scope(map, child.value, module);
}

// Appends `p` unless `seen` holds it.
template <class T>
void add_once(std::vector<T*>& out, AddrSet<T>& seen, T* p) {
  if (p != nullptr && seen.insert(p)) out.push_back(p);
}
}  // namespace

GraphSymbolModules::GraphSymbolModules(const PGraph& graph) {
  for (FileModuleCore* m : graph.modules) index_scope(map_, m->inner->symtable, m);
}

FileModuleCore* GraphSymbolModules::module_of(const SymbolCore* symbol) const {
  FileModuleCore* const* m = map_.get(symbol);
  return m != nullptr ? *m : nullptr;
}

std::vector<FileModuleCore*> FatDepsCollector::collect_modules(const SymbolModules& symbols,
                                                               const DepsCollector& collector) {
  std::vector<FileModuleCore*> out;
  AddrSet<FileModuleCore> seen;
  for (const CodeUnit* u : collector.units) add_once(out, seen, u->module);
  for (const CodeUnit* u : collector.units_recursive) add_once(out, seen, u->module);
  for (const SymbolCore* s : collector.symbols) add_once(out, seen, symbols.module_of(s));
  for (const SymbolCore* s : collector.assigns) add_once(out, seen, symbols.module_of(s));
  return out;
}

FatDepsCollector FatDepsCollector::create(const SymbolModules& symbols, DepsCollector& collector) {
  FatDepsCollector fat;
  fat.modules = collect_modules(symbols, collector);
  AddrSet<ModuleEnv> seen;
  for (FileModuleCore* m : fat.modules) add_once(fat.module_envs, seen, m->inner->env);
  // Only borrowed: the caller's collector must outlive the bundle, and `owned` stays empty.
  fat.collector = &collector;
  QUON_LOG_INFO(FAT_DEPS_LOG_TARGET, "FatDepsCollector collected {} modules, {} envs", fat.modules.size(),
                fat.module_envs.size());
  return fat;
}

void FatDepsCollector::drop_from_session(gs::DeserializeSession& s) {
  s.drop_cached(gs::type_id<FileModuleCore>());
  s.drop_cached(gs::type_id<ModuleEnv>());
}

Result<void> FatDepsCollector::serialize(gs::SerializeSession& s, gs::Sink& out) const {
  if (collector == nullptr) return std::unexpected(infra::Error::other("FatDepsCollector without a collector"));
  // The order of fields here must match read_fields in deserialize_raw, with the collector last in
  // both.
  QUON_TRY(gs::write_fields(s, out, module_envs, modules));
  return write_collector(*collector, s, out);
}

Result<FatDepsCollector> FatDepsCollector::deserialize_raw(gs::DeserializeSession& s, gs::Source& in) {
  ReadCheck check;
  FatDepsCollector fat;
  QUON_TRY(gs::read_fields(s, in, fat.module_envs, fat.modules));
  fat.owned.emplace(infra::StableBox<DepsCollector>::make(s.arena()));
  // Points into the arena-held box, not into `fat` itself, so the pointer stays valid when `fat`
  // is returned by value.
  fat.collector = fat.owned->get();
  QUON_TRY(read_collector(*fat.collector, s, in));
  QUON_TRY(check.finish());
  return fat;
}

}  // namespace quon::core
