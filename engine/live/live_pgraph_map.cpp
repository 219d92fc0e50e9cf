/*
 * Maps each baseline source module to a live one, then serves lookups from the tables that this
 * fills. try_map_module comes first: it finds the live module by rooted path or has it loaded, and
 * only then do set_ordinals and find_source_module have an entry to work on. Symbols are not
 * matched by that step; sync_sym_map does it in a call of its own. The deleted and broken sets
 * also serve as the record of what was logged, because a message is written only when the insert
 * is new.
 */
#include "live/live_pgraph_map.hpp"

#include <filesystem>
#include <system_error>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "live/file_module.hpp"

namespace quon::live {

namespace {

// Scopes are walked with an explicit stack so that deep nesting in a graph
// read from outside cannot exhaust the call stack.
struct ScopePair {
  // The pointers lead into the caller's scope trees and the name is only a view, so neither tree
  // may change while pairs are pending.
  const core::ScopeCore* baseline;
  const core::ScopeCore* live;
  std::string_view name;
};
}  // namespace

// In the initializer list `lang` is the parameter, so `session` can be set from it before the
// member `lang` is bound.
PGraphMap::PGraphMap(LangSession& lang, const env::Workspace& workspace, bool track_deleted_symbols)
    : session(lang.inner()), lang(lang), workspace(workspace), track_deleted_symbols(track_deleted_symbols) {}

FileModule* PGraphMap::try_map_module(core::FileModuleCore* m) {
  // Only successes are remembered here. A module that failed before is looked up again on each
  // call, and just its message is held back by deleted_modules.
  if (modules.contains(m)) return nullptr;
  const env::RootedPath path = m->inner->location();
  std::optional<ModuleRef> found;
  {
    // The block ends the borrow before get_module_by_path runs, since loading may enter the new
    // module in this same table.
    auto by_path = session.modules_by_path.borrow();
    auto it = by_path->find(path.to_owned());
    if (it != by_path->end()) found = it->second;
  }
  FileModule* live = nullptr;
  if (found) {
    live = found->as_file();
    if (live == nullptr) {
      add_broken_module(m, "trying to access binary module as source");
      return nullptr;
    }
  } else {
    std::error_code ec;
    auto abs = env::abs_path(path, workspace);
    // The error_code form reports a failed status call without throwing. An unresolvable path, an
    // unreadable status and a missing file all count as absent.
    const bool present = abs && std::filesystem::exists(std::filesystem::status(*abs, ec)) && !ec;
    if (!present) {
      if (deleted_modules.insert(m)) {
        QUON_LOG_INFO(PGRAPH_MAP_LOG_TARGET, "Module file not found in worktree: {}", m->path_text());
        add_deleted_syms(m->inner->symtable);
      }
      return nullptr;
    }
    // A baseline module without an environment of its own is loaded under the session's root
    // environment.
    core::ModuleEnv* env = m->inner->env != nullptr ? map_module_env(m->inner->env) : session.root_env;
    auto init = core::ModuleInit::create(m->inner->name, env);
    if (!init) {
      add_broken_module(m, "loading module by path");
      return nullptr;
    }
    // The flags are set before the load so that the loader sees them. A module found already live
    // keeps its own flags, apart from the entrypoint flag handled below.
    init->flags = m->inner->flags;
    auto loaded = lang.get_module_by_path(path, *init);
    if (!loaded) {
      add_broken_module(m, "loading module by path");
      return nullptr;
    }
    live = loaded->as_file();
    if (live == nullptr) {
      add_broken_module(m, "loading module by path found binary module");
      return nullptr;
    }
  }
  // The flag is only added: a live entrypoint whose baseline is not one stays an entrypoint.
  if ((m->inner->flags & core::ModuleCore::ENTRYPOINT) != 0 &&
      (live->core->inner->flags & core::ModuleCore::ENTRYPOINT) == 0) {
    QUON_LOG_WARN(PGRAPH_MAP_LOG_TARGET, "Entrypoint module already loaded as non-entrypoint {}", path.to_string());
    live->core->inner->flags |= core::ModuleCore::ENTRYPOINT;
  }
  // The ordinal table starts empty, so units map to the same ordinal until set_ordinals is called.
  modules.insert_or_assign(m, ModuleEntry{{}, live});
  return live;
}

core::ModuleEnv* PGraphMap::map_module_env(core::ModuleEnv* e) {
  // The hash is taken from the full baseline environment, before any directory is dropped.
  const core::EnvHash hash = e->hash();
  {
    auto by_hash = session.envs_by_hash.borrow();
    auto it = by_hash->find(hash);
    if (it != by_hash->end()) {
      envs.insert_or_assign(e, it->second);
      return it->second;
    }
  }
  core::ModuleEnv env(*session.arena);
  for (const core::ImportDir* dir : e->import_path) {
    // With directories of roots A and B, where only A is known here, the live environment holds A
    // alone. If no root is known it is empty, but it is still created.
    if (workspace.get_root_path(dir->source_root) == nullptr) {
      QUON_LOG_WARN(PGRAPH_MAP_LOG_TARGET, "Dropping ImportDir from baseline with unresolvable source root: {}:{}",
                    dir->source_root->to_string(), infra::from_utf8_lossy(dir->rel_path.native()));
      continue;
    }
    // Each directory is copied into the session's records, so the live environment does not point
    // into the baseline's graph.
    env.import_path.push(session.graph.records.make<core::ImportDir>(*dir));
  }
  core::ModuleEnv* live = session.add_module_env(std::move(env));
  // Entered under the baseline's hash, so later baseline environments of the
  // same hash find it.
  session.envs_by_hash.borrow_mut()->emplace(hash, live);
  return live;
}

core::ModuleCore* PGraphMap::map_binary_module(core::ModuleCore* b) {
  if (core::ModuleCore* const* known = bin_modules.get(b)) return *known;
  std::optional<ModuleRef> found;
  {
    auto by_path = session.modules_by_path.borrow();
    auto it = by_path->find(b->location().to_owned());
    if (it != by_path->end()) found = it->second;
  }
  // A miss is not stored, so a later call can still find the module once it is live.
  if (!found) return nullptr;
  core::ModuleCore* live = found->core();
  bin_modules.insert_or_assign(b, live);
  return live;
}

void PGraphMap::sync_sym_map(const core::ScopeCore& baseline, const core::ScopeCore& live,
                             std::string_view scope_name) {
  std::vector<ScopePair> pending{{&baseline, &live, scope_name}};
  while (!pending.empty()) {
    // The pair is copied because pop_back ends the life of the element that back() refers to.
    const ScopePair p = pending.back();
    pending.pop_back();
    for (core::SymbolCore* s : p.baseline->defs) {
      if (core::SymbolCore* l = p.live->find(s->name)) {
        symbols.insert_or_assign(s, l);
      } else if (deleted_symbols.insert(s)) {
        // Only the innermost scope is named: an unmatched c in child scope C of module m is
        // reported as C.c.
        QUON_LOG_ERROR(PGRAPH_MAP_LOG_TARGET, "Cannot map symbol {}.{} to dest symbol", p.name, s->name);
      }
    }
    std::vector<ScopePair> children;
    for (const auto& child : p.baseline->own_children) {
      if (const core::ScopeCore* live_child = p.live->own_children.get(child.key)) {
        children.push_back({&child.value, live_child, child.key});
      }
    }
    // In order: the first child is expanded first.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

void PGraphMap::add_deleted_syms(const core::ScopeCore& baseline) {
  // Single symbols still reach deleted_symbols through sync_sym_map and insert_unmapped_symbol
  // when tracking is off.
  if (!track_deleted_symbols) return;
  std::vector<const core::ScopeCore*> pending{&baseline};
  while (!pending.empty()) {
    const core::ScopeCore* s = pending.back();
    pending.pop_back();
    for (core::SymbolCore* sym : s->defs) deleted_symbols.insert(sym);
    for (const auto& child : s->own_children) pending.push_back(&child.value);
  }
}

void PGraphMap::add_broken_module(core::FileModuleCore* m, std::string_view what) {
  if (!deleted_modules.insert(m)) return;
  QUON_LOG_ERROR(PGRAPH_MAP_LOG_TARGET, "Module not found when {}: {}", what, m->path_text());
  add_deleted_syms(m->inner->symtable);
}

void PGraphMap::add_broken_mod(core::ModuleCore* c, std::string_view what) {
  // The insert comes first, so a module outside the project is recorded even though nothing is
  // logged for it. The root is tested for null before its kind is read.
  if (broken_modules.insert(c) && c->root.get() != nullptr && c->root.kind() == env::SourceRoot::Kind::Uri) {
    QUON_LOG_ERROR(PGRAPH_MAP_LOG_TARGET, "Module not found when {}: {}", what, c->name);
  }
}

void PGraphMap::set_ordinals(const core::FileModuleCore* baseline, const std::vector<int32_t>& b2l) {
  ModuleEntry* e = modules.get(baseline);
  // A table for a module that was not mapped is dropped. An empty table for a mapped one means
  // that ordinals carry over.
  if (e == nullptr) return;
  e->ordinals.assign(b2l.begin(), b2l.end());  // -1 becomes 0xFFFFFFFF, past every live unit
}

std::optional<core::PGraphMap::SourceModuleMapping> PGraphMap::find_source_module(
    const core::FileModuleCore* baseline) const {
  const ModuleEntry* e = modules.get(baseline);
  if (e == nullptr) return std::nullopt;
  return SourceModuleMapping{e->live->core, e->ordinals};
}

core::SymbolCore* PGraphMap::find_symbol(const core::SymbolCore* baseline) const {
  core::SymbolCore* const* s = symbols.get(baseline);
  return s != nullptr ? *s : nullptr;
}

bool PGraphMap::insert_unmapped_symbol(core::SymbolCore* baseline) { return deleted_symbols.insert(baseline); }

core::CoverageSpan* PGraphMap::get_span(std::string_view typ, std::string_view name, tracer::SpanFlags flags) {
  return session.get_span(typ, name, flags);
}

core::CoverageSpan* PGraphMap::find_span_by_fingerprint(const core::DepsHash& fingerprint) const {
  // The session's own mode 3 spans are entered in this same table by finish_provisional_span, so a
  // baseline span can resolve to one recorded live.
  auto it = session.anonymous_spans.find(fingerprint);
  return it != session.anonymous_spans.end() ? it->second : nullptr;
}

void PGraphMap::register_span_fingerprint(const core::DepsHash& fingerprint, core::CoverageSpan* live) {
  session.anonymous_spans.insert_or_assign(fingerprint, live);
}

}  // namespace quon::live
