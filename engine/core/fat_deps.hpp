// FatDepsCollector: one dependency collector shipped to the master together
// with the graph records it depends on.
//
// A plain collector points at code units and symbols of the sender's graph,
// which the master cannot resolve on its own. The fat collector carries, next
// to the collector, the source modules those records live in and the module
// environments of those modules, so that the stream writes them as shared
// records first:
//
//   count, ModuleEnv references; count, FileModuleCore references; the
//   collector by value
//
// A worker sends one per test (a fresh serialize session, the run's
// compression); an app process sends one when it closes (Zstd). The master
// reads them through the client's deserialize session; reading places the
// collector in the session's arena, owned by the value read.
#pragma once

#include <optional>
#include <vector>

#include "core/deps_collector.hpp"
#include "core/module.hpp"
#include "core/pgraph.hpp"
#include "core/pgraph_serde.hpp"
#include "infra/stable_alloc.hpp"

namespace quon::core {

// The source module a symbol is bound in, as the sender's session knows it
// (its symbol map), or null for a symbol it does not hold.
class SymbolModules {
 public:
  virtual ~SymbolModules() = default;
  virtual FileModuleCore* module_of(const SymbolCore* symbol) const = 0;
};

// A symbol map built from a graph: every symbol of every source module's
// scopes, nested scopes included, mapped to its module.
class GraphSymbolModules final : public SymbolModules {
 public:
  explicit GraphSymbolModules(const PGraph& graph);
  FileModuleCore* module_of(const SymbolCore* symbol) const override;

 private:
  AddrMap<SymbolCore, FileModuleCore*> map_;
};

struct FatDepsCollector {
  std::vector<ModuleEnv*> module_envs;   // each once
  std::vector<FileModuleCore*> modules;  // each once
  DepsCollector* collector = nullptr;    // the collector shipped
  // The collector read from a stream, which this value owns.
  std::optional<infra::StableBox<DepsCollector>> owned;

  // The fat collector of `collector`: the modules it reaches
  // (`collect_modules`) and their distinct environments. Logs
  // "FatDepsCollector collected {} modules, {} envs" at info level.
  static FatDepsCollector create(const SymbolModules& symbols, DepsCollector& collector);

  // The distinct source modules of the collector's units, then of its
  // recursive units, then of the symbols it read and assigned that `symbols`
  // knows. Probe ordinals and called spans contribute none.
  static std::vector<FileModuleCore*> collect_modules(const SymbolModules& symbols, const DepsCollector& collector);

  // Drops the source modules and module environments a client's session read
  // (running their destructors), for a session that is being discarded.
  static void drop_from_session(graph_serde::DeserializeSession& s);

  Result<void> serialize(graph_serde::SerializeSession& s, graph_serde::Sink& out) const;
  static Result<FatDepsCollector> deserialize_raw(graph_serde::DeserializeSession& s, graph_serde::Source& in);
};

}  // namespace quon::core
