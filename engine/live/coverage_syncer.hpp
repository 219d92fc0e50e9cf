// CoverageSyncer: the master's side of one client's coverage stream.
//
// A vassal, worker or app process has a live session and graph of its own.
// The master keeps one syncer per client, which reads that client's payloads
// in order with one deserialize session (so later payloads may name records
// of earlier ones by ordinal) and merges what they carry into the master's
// live session: first the client's whole graph (`sync_baseline`), then the
// graph deltas it sends after tests (`sync_delta_buf`), and whole dependency
// collectors of app processes (`add_fat_collector`). Client records find
// their master counterparts through a `PGraphMap` that treats the client's
// graph as its baseline side: source modules by rooted path (loaded in the
// master when needed), binary modules by rooted path, symbols by name, units
// by ordinal, spans by kind and name (coverage mode 3: by collector
// fingerprint). Modules that cannot be mapped are recorded in the map as
// broken or deleted, never returned as errors.
//
//   auto syncer = CoverageSyncer::create(py_session, workspace);
//   if (auto r = syncer->sync_baseline(first_payload, CompressType::Zstd); !r) drop it;
//   syncer->sync_delta_buf(delta_payload, cfg.compress_type);
//
// Single-threaded: the master calls it under the Python-session lock. The
// decoded client records live as long as the syncer, in an arena of its own;
// master records made while merging live in the master session's arena.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/compress.hpp"
#include "core/fat_deps.hpp"
#include "core/pgraph.hpp"
#include "env/workspace.hpp"
#include "graph_serde/serde_session.hpp"
#include "infra/error.hpp"
#include "infra/stable_alloc.hpp"
#include "live/error.hpp"
#include "live/lang_session.hpp"
#include "live/live_pgraph_map.hpp"

namespace quon::live {

class CoverageSyncer {
 public:
  // A syncer over the master's language session: a fresh arena and
  // deserialize session, a map tracking deleted symbols, no baseline.
  static std::unique_ptr<CoverageSyncer> create(LangSession& lang, const env::Workspace& workspace);
  ~CoverageSyncer();
  CoverageSyncer(const CoverageSyncer&) = delete;
  CoverageSyncer& operator=(const CoverageSyncer&) = delete;

  // The client's whole graph; must be the first payload. A decoding error is
  // returned and nothing is merged. A second call is refused (internal).
  infra::Result<void> sync_baseline(std::span<const uint8_t> buf, core::CompressType type);
  // One delta; only after `sync_baseline` succeeded (else refused, internal).
  // A decoding error is returned; a delta failing half way keeps what was
  // merged before the error.
  infra::Result<void> sync_delta_buf(std::span<const uint8_t> buf, core::CompressType type);
  // A fat collector of an app process under the span key "{kind}:{name}"
  // (split at the first ":"); consumed in every case. A key without ":" is
  // the error "Invalid span key format: {}".
  Result<void> add_fat_collector(std::string_view span_key, core::FatDepsCollector collector);

  // The map's view of the client records, for reports and tests.
  PGraphMap& map() { return map_; }
  const graph_serde::DeserializeSession& deser() const { return deser_; }
  // The client's deserialize session, for payloads the caller decodes itself
  // (fat collectors) that may name records of earlier ones.
  graph_serde::DeserializeSession& deser() { return deser_; }
  bool has_baseline() const { return baseline_.has_value(); }

 private:
  CoverageSyncer(LangSession& lang, const env::Workspace& workspace);

  void map_bin_module(core::ModuleCore* b, std::string_view what);
  void source_module_pass(std::span<core::FileModuleCore* const> modules);
  void sync_module_contents(core::FileModuleCore* w, FileModule* l);
  // The client's load time and load flags of `w` into `l`.
  void merge_load(const core::FileModuleCore* w, FileModule* l);
  // Each process numbers a module's probes in the order it made them. The
  // master takes the client's list of `w` where its own (of `l`) is a prefix
  // of it; where the two disagree, the client's probe ordinals of that module
  // would name other probes, and from then on are dropped (logged once).
  void merge_probe_list(core::FileModuleCore* w, core::FileModuleCore* l);
  // Drops from a client collector the probe ordinals of modules whose lists
  // disagree with the master's.
  void drop_unmergeable_probes(core::DepsCollector& c) const;
  void merge_line_probes_from(core::LineProbes probes);
  void sync_span(core::CoverageSpan* s);
  // The master's module record at the rooted path of `m`, or null.
  core::ModuleCore* master_core_at(const core::ModuleCore* m) const;

  Session& session_;
  LangSession& lang_;
  infra::StableAllocHandle arena_;
  graph_serde::DeserializeSession deser_;
  PGraphMap map_;
  std::optional<core::PGraph> baseline_;
  core::AddrSet<core::FileModuleCore> probe_mismatch_;  // client modules
};

}  // namespace quon::live
