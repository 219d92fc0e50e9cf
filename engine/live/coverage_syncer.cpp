#include "live/coverage_syncer.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/pgraph_delta.hpp"
#include "core/pgraph_serde.hpp"
#include "infra/log.hpp"
#include "live/live_session.hpp"

namespace quon::live {

namespace {

constexpr std::string_view COVERAGE_SYNCER_LOG_TARGET = "quon_engine::live::coverage_syncer";

bool is_fixture_scope(uint8_t scope) { return scope >= 16 && scope <= 20; }

// Whether `path` names something inside one of `env`'s import directories:
// the directory's source root, its components (a system path's root among
// them) as a proper prefix, and no ".." that could lead out of it.
bool inside_import_dir(const core::ModuleEnv& env, env::RootedPath path) {
  const std::filesystem::path rel(path.rel_path);
  std::vector<std::filesystem::path> parts;
  for (const auto& part : rel) {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  for (const core::ImportDir* dir : env.import_path) {
    if (dir->source_root != path.root) continue;
    size_t i = 0;
    bool prefix = true;
    for (const auto& d : dir->rel_path) {
      if (d.empty() || d == ".") continue;
      if (i == parts.size() || parts[i] != d) {
        prefix = false;
        break;
      }
      ++i;
    }
    if (prefix && i < parts.size()) return true;
  }
  return false;
}

// A module compiled into the interpreter (sys, _io, builtins) has no file: the
// loader records it under the system root by its name, where every other
// system path is absolute.
bool is_built_in(env::RootedPath path) {
  return path.root.kind() == env::SourceRoot::Kind::System && !std::string_view(path.rel_path).starts_with('/');
}

// Every client names the same modules: a module outside the import
// directories is reported once per process, not once per client and report.
bool first_report_of(const std::string& location) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard lock(mutex);
  return reported.insert(location).second;
}

}  // namespace

std::unique_ptr<CoverageSyncer> CoverageSyncer::create(LangSession& lang, const env::Workspace& workspace) {
  return std::unique_ptr<CoverageSyncer>(new CoverageSyncer(lang, workspace));
}

CoverageSyncer::CoverageSyncer(LangSession& lang, const env::Workspace& workspace)
    : session_(lang.inner()),
      lang_(lang),
      arena_(infra::StableAlloc::create()),
      deser_(arena_),
      map_(lang, workspace, true) {}

CoverageSyncer::~CoverageSyncer() {
  baseline_.reset();
  core::drop_pgraph_records(deser_);
}

core::ModuleCore* CoverageSyncer::master_core_at(const core::ModuleCore* m) const {
  auto found = session_.find_by_path(m->location());
  return found ? found->core() : nullptr;
}

void CoverageSyncer::map_bin_module(core::ModuleCore* b, std::string_view what) {
  if (b->root.kind() == env::SourceRoot::Kind::Unknowns) {
    map_.add_broken_mod(b, "mapping bin modules");
    return;
  }
  if (session_.find_by_path(b->location())) return;
  // The path comes from the client: loading a binary module may import native
  // code, so only what the master's own import directories hold is loaded.
  if (!inside_import_dir(*session_.root_env, b->location())) {
    // Built-in modules are in every session's interpreter and never under an
    // import directory: nothing to warn about.
    if (!is_built_in(b->location())) {
      const std::string location = b->location().to_string();
      if (first_report_of(location)) {
        QUON_LOG_WARN(COVERAGE_SYNCER_LOG_TARGET,
                      "{}: not under the session's import directories, recorded as unknown: {}", what, location);
      }
    }
    map_.add_broken_mod(b, what);
    return;
  }
  core::ModuleEnv* env = map_.map_module_env(b->env);
  auto init = core::ModuleInit::create(b->name, env);
  if (!init) {
    // Outside input: a record without a name cannot be loaded.
    QUON_LOG_ERROR(COVERAGE_SYNCER_LOG_TARGET, "{}: {}", what, init.error().to_string());
    map_.add_broken_mod(b, what);
    return;
  }
  init->flags = b->flags;
  if (!lang_.get_module_by_path(b->location(), *init)) map_.add_broken_mod(b, what);
}

void CoverageSyncer::source_module_pass(std::span<core::FileModuleCore* const> modules) {
  std::vector<std::pair<core::FileModuleCore*, FileModule*>> kept;
  for (core::FileModuleCore* m : modules) {
    if (FileModule* l = map_.try_map_module(m)) kept.emplace_back(m, l);
  }
  for (auto [m, l] : kept) map_.sync_sym_map(m->inner->symtable, l->core->inner->symtable, m->inner->name);
  for (auto [m, l] : kept) sync_module_contents(m, l);
}

void CoverageSyncer::merge_load(const core::FileModuleCore* w, FileModule* l) {
  if (w->inner->load_time != decltype(w->inner->load_time){}) l->core->inner->load_time = w->inner->load_time;
  // A client that ran the module without the sensor's records, or loaded it
  // while a test ran, says so once.
  l->core->inner->flags |= w->inner->flags & (core::ModuleCore::UNTRACED | core::ModuleCore::LOADED_IN_TEST);
}

void CoverageSyncer::sync_module_contents(core::FileModuleCore* w, FileModule* l) {
  merge_load(w, l);
  merge_probe_list(w, l->core);
  for (core::ModuleCore* c : w->inner->imported_mods) {
    if (core::ModuleCore* mc = master_core_at(c)) {
      session_.add_import(l->core->inner, mc);
    } else {
      map_.add_broken_mod(c, "bin_mod dep");
    }
  }
  if (l->units_synced) return;
  l->units_synced = true;
  for (core::CodeUnit* u : l->core->units) {
    core::CodeUnit* const* wu = w->units.get(u->ordinal);
    if (wu == nullptr) continue;
    drop_unmergeable_probes((*wu)->collector);
    u->collector.take_from(map_, (*wu)->collector);
  }
}

void CoverageSyncer::merge_probe_list(core::FileModuleCore* w, core::FileModuleCore* l) {
  if (probe_mismatch_.contains(w)) return;
  auto& own = l->probe_offsets;
  const auto& theirs = w->probe_offsets;
  const size_t common = std::min(own.size(), theirs.size());
  if (!std::equal(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(common), theirs.begin())) {
    probe_mismatch_.insert(w);
    QUON_LOG_WARN(COVERAGE_SYNCER_LOG_TARGET,
                  "Probes of module {} differ from the master's ({} against {}), dropping this client's hits",
                  l->inner->name, theirs.size(), own.size());
    return;
  }
  if (theirs.size() <= own.size()) return;
  own = theirs;
  if (std::vector<bool>* bits = session_.probe_hits.get(l)) bits->resize(own.size(), false);
}

void CoverageSyncer::drop_unmergeable_probes(core::DepsCollector& c) const {
  if (probe_mismatch_.empty()) return;
  bool any = false;
  for (const auto& entry : c.file_probe_ordinals) any |= probe_mismatch_.contains(entry.key);
  if (!any) return;
  core::FileProbeOrdinals kept;
  for (auto& entry : c.file_probe_ordinals) {
    if (!probe_mismatch_.contains(entry.key)) kept.insert_or_assign(entry.key, std::move(entry.value));
  }
  c.file_probe_ordinals = std::move(kept);
}

void CoverageSyncer::merge_line_probes_from(core::LineProbes probes) {
  for (auto& slot : probes) {
    if (slot.key == nullptr || probe_mismatch_.contains(slot.key)) continue;
    const PGraphMap::ModuleEntry* entry = map_.modules.get(slot.key);
    if (entry == nullptr || entry->live == nullptr) continue;
    core::FileModuleCore* c = entry->live->core;
    std::vector<bool>* bits = session_.probe_hits.get(c);
    if (bits == nullptr) {
      bits = &session_.probe_hits.get_or_insert(c);
      bits->assign(c->probe_offsets.size(), false);
    }
    std::vector<uint32_t>& list = session_.graph.line_probes.get_or_insert(c);
    for (uint32_t k : slot.value) {
      // The record never outgrows the module's probe list: a saved graph is
      // checked against it when loaded.
      if (k >= c->probe_offsets.size()) continue;
      if (k >= bits->size()) bits->resize(c->probe_offsets.size(), false);
      if ((*bits)[k]) continue;
      (*bits)[k] = true;
      list.push_back(k);
    }
  }
}

void CoverageSyncer::sync_span(core::CoverageSpan* s) {
  const auto mode = s->flags.coverage();
  core::CoverageSpan* master = nullptr;
  if (mode && *mode == 3) {
    const core::DepsHash fp = s->collector.hash();
    auto it = session_.anonymous_spans.find(fp);
    if (it != session_.anonymous_spans.end()) {
      master = it->second;
    } else {
      master = session_.get_span(s->typ, s->name, s->flags);
      session_.anonymous_spans.emplace(fp, master);
    }
  } else {
    master = session_.get_span(s->typ, s->name, s->flags);
  }
  master->result = s->result;
  // A record that adds to a span already sent (a test's late teardown error,
  // a fixture's teardown) has no time of its own.
  if (s->elapsed.count() != 0 || master->elapsed.count() == 0) master->elapsed = s->elapsed;
  if (is_fixture_scope(s->flags.fixture_scope())) {
    master->flags = master->flags.with_fixture_scope(s->flags.fixture_scope());
  }
  if (mode && *mode != 0) master->flags = master->flags.with_coverage(*mode);
  drop_unmergeable_probes(s->collector);
  master->collector.take_from(map_, s->collector);
}

infra::Result<void> CoverageSyncer::sync_baseline(std::span<const uint8_t> buf, core::CompressType type) {
  if (baseline_) return std::unexpected(infra::Error::other("internal error: sync_baseline called twice"));
  auto graph = QUON_TRY(core::decompress<core::PGraph>(deser_, buf, type));
  for (core::ModuleCore* b : graph.bin_modules) map_bin_module(b, "baseline bin module");
  std::vector<core::FileModuleCore*> modules(graph.modules.begin(), graph.modules.end());
  source_module_pass(modules);
  for (auto& entry : graph.spans) sync_span(entry.value.get());
  merge_line_probes_from(std::exchange(graph.line_probes, core::LineProbes{}));
  baseline_.emplace(std::move(graph));
  return {};
}

infra::Result<void> CoverageSyncer::sync_delta_buf(std::span<const uint8_t> buf, core::CompressType type) {
  if (!baseline_) return std::unexpected(infra::Error::other("internal error: sync_delta_buf before sync_baseline"));
  auto delta = QUON_TRY(core::decompress<core::PGraphDelta>(deser_, buf, type));
  for (core::ModuleCore* b : delta.bin_modules) map_bin_module(b, "delta bin module");
  source_module_pass(delta.modules);
  // Modules the client sent before their code ran, with no probes yet.
  for (core::FileModuleCore* m : delta.probe_lists) {
    const PGraphMap::ModuleEntry* entry = map_.modules.get(m);
    if (entry == nullptr || entry->live == nullptr) continue;
    merge_probe_list(m, entry->live->core);
  }
  // Modules the client sent before their load ended.
  for (core::FileModuleCore* m : delta.loads) {
    const PGraphMap::ModuleEntry* entry = map_.modules.get(m);
    if (entry == nullptr || entry->live == nullptr) continue;
    merge_load(m, entry->live);
  }
  for (auto& slot : delta.module_deps) {
    if (slot.key == nullptr) continue;
    core::ModuleCore* importer = master_core_at(slot.key);
    if (importer == nullptr) {
      map_.add_broken_mod(slot.key, "module_deps importer");
      continue;
    }
    for (core::ModuleCore* d : slot.value) {
      if (d == slot.key) {
        importer->flags |= core::ModuleCore::UNTRACED;  // the client ran it without the sensor
        continue;
      }
      if (core::ModuleCore* imported = master_core_at(d)) {
        session_.add_import(importer, imported);
      } else {
        map_.add_broken_mod(d, "module_deps dep");
      }
    }
  }
  for (core::CoverageSpan* s : delta.spans) sync_span(s);
  for (auto& [key, span] : delta.own_spans) sync_span(&span);
  merge_line_probes_from(std::move(delta.line_probes));
  return {};
}

Result<void> CoverageSyncer::add_fat_collector(std::string_view span_key, core::FatDepsCollector collector) {
  source_module_pass(collector.modules);
  const auto colon = span_key.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error::other(fmt::format("Invalid span key format: {}", span_key)));
  }
  core::CoverageSpan* master = session_.get_span(span_key.substr(0, colon), span_key.substr(colon + 1), {});
  if (collector.collector != nullptr) master->collector.take_from(map_, *collector.collector);
  return {};
}

}  // namespace quon::live
