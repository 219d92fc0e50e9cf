// PGraphMap: translates records of another program graph (a baseline loaded
// from the KV store, or a worker's graph) into records of the live session's
// graph.
//
// Baseline source modules are found in the session by rooted path or loaded
// through the language session; import environments are matched by hash or
// rebuilt from the directories whose source roots this workspace knows;
// symbols are matched by name scope by scope; binary modules by rooted path;
// code units through per-module ordinal tables that the baseline diff fills;
// spans by kind and name (coverage mode 3: by collector fingerprint). What
// cannot be mapped is recorded: deleted modules (file gone, or not loadable
// as source), broken binary modules reported by a caller, and symbols without
// a live counterpart. Every failure is logged once and absorbed; nothing is
// returned as an error.
//
// All keys are records by address; the map owns no graph record. The session
// and workspace must outlive the map. Single-threaded, on the thread that
// owns the live session; no borrow of the session's tables is held while the
// language session is called.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/addr_table.hpp"
#include "core/pgraph_map.hpp"
#include "env/workspace.hpp"
#include "live/lang_session.hpp"
#include "live/live_session.hpp"

namespace quon::live {

inline constexpr std::string_view PGRAPH_MAP_LOG_TARGET = "quon_engine::live::pgraph_map";

class PGraphMap : public core::PGraphMap {
 public:
  struct ModuleEntry {
    // Per baseline unit: its live ordinal, or -1 (stored as 0xFFFFFFFF) when
    // it has no unchanged live counterpart. Empty: ordinals carry over.
    std::vector<uint32_t> ordinals;
    FileModule* live = nullptr;
  };

  // The workspace resolves source roots and the absolute paths of baseline
  // files; the live session is `lang.inner()`.
  PGraphMap(LangSession& lang, const env::Workspace& workspace, bool track_deleted_symbols);

  Session& session;
  LangSession& lang;
  const env::Workspace& workspace;
  core::AddrMap<core::FileModuleCore, ModuleEntry> modules;
  core::AddrMap<core::ModuleEnv, core::ModuleEnv*> envs;
  core::AddrMap<core::SymbolCore, core::SymbolCore*> symbols;
  core::AddrSet<core::FileModuleCore> deleted_modules;
  core::AddrMap<core::ModuleCore, core::ModuleCore*> bin_modules;
  core::AddrSet<core::ModuleCore> broken_modules;
  core::AddrSet<core::SymbolCore> deleted_symbols;
  bool track_deleted_symbols;

  // The live module of a baseline source module, loading it when needed;
  // null for a module mapped before (callers treat it as done), a deleted or
  // broken one, and one that is binary now.
  FileModule* try_map_module(core::FileModuleCore* baseline);
  // Never null.
  core::ModuleEnv* map_module_env(core::ModuleEnv* baseline);
  // The live core at the same rooted path, or null (nothing is loaded).
  core::ModuleCore* map_binary_module(core::ModuleCore* baseline);
  // Matches the symbols of a scope tree by name; `scope_name` names the scope
  // in the message about a symbol without a live counterpart.
  void sync_sym_map(const core::ScopeCore& baseline, const core::ScopeCore& live, std::string_view scope_name);
  // With `track_deleted_symbols`: every symbol of the scope tree is deleted.
  void add_deleted_syms(const core::ScopeCore& baseline);
  // Records a source module as deleted; `what` says what failed.
  void add_broken_module(core::FileModuleCore* baseline, std::string_view what);
  // Records a module as broken; logged only for project modules.
  void add_broken_mod(core::ModuleCore* baseline, std::string_view what);
  // Stores the baseline-to-live ordinal table of a mapped module.
  void set_ordinals(const core::FileModuleCore* baseline, const std::vector<int32_t>& b2l);

  // core::PGraphMap
  std::optional<SourceModuleMapping> find_source_module(const core::FileModuleCore* baseline) const override;
  core::SymbolCore* find_symbol(const core::SymbolCore* baseline) const override;
  bool insert_unmapped_symbol(core::SymbolCore* baseline) override;
  core::CoverageSpan* get_span(std::string_view typ, std::string_view name, tracer::SpanFlags flags) override;
  core::CoverageSpan* find_span_by_fingerprint(const core::DepsHash& fingerprint) const override;
  void register_span_fingerprint(const core::DepsHash& fingerprint, core::CoverageSpan* live) override;
};

}  // namespace quon::live
