/*
 * Turns the records of a program graph into a byte stream and back. A shared record is written in
 * full where a session first meets it and as a table index afterwards, so each read function must
 * take its fields in exactly the order its write function put them, or both the values and the
 * indexes go wrong. Spans have a table of their own, whose slots also hold ownership until a
 * graph's map takes it. Records may point at others that are still being read, so ReadCheck
 * collects modules and units on the way and checks how they fit together at the end.
 */
#include "core/pgraph_serde.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace quon::core {

namespace gs = graph_serde;
using gs::read_value;
using gs::write_value;
using infra::Error;

namespace {

// A path of `root` read from the stream, refused when it is absolute or climbs
// above a root that must contain it.
Result<std::filesystem::path> read_rel_path(DeserializeSession& s, Source& in, env::SourceRootRef root) {
  auto text = QUON_TRY(s.read_str(in));
  // The check depends on the root, so callers read the root field before they come here, and the
  // stream keeps that order.
  QUON_TRY(env::check_rel_path(root, text));
  return std::filesystem::path(text);
}

// The value is read into a temporary first, so a failed read leaves the field as it was.
template <class T>
Result<void> read_into(DeserializeSession& s, Source& in, T& field) {
  auto v = QUON_TRY(read_value<T>(s, in));
  field = std::move(v);
  return {};
}

// A code-unit list held in a borrow-tracked cell; read into the list's own
// (arena) storage, sized once.
Result<void> write_units(const BorrowCell<UnitList>& cell, SerializeSession& s, Sink& out) {
  auto units = cell.borrow();
  return write_value(s, out, *units);
}
Result<void> read_units(BorrowCell<UnitList>& cell, DeserializeSession& s, Source& in) {
  auto n = QUON_TRY(gs::detail::read_count<CodeUnit*>(in));
  // The borrow lasts for the whole loop, while read_ref may read further units in full and fill
  // their lists. A reference back to the unit being read is only an index, so it does not come
  // back to this cell.
  auto list = cell.borrow_mut();
  list->clear();
  list->reserve(gs::reserve_bound(n, sizeof(CodeUnit*)));
  for (uint64_t i = 0; i < n; ++i) {
    auto u = QUON_TRY(gs::read_ref<CodeUnit>(s, in));
    list->push_back(u);
  }
  return {};
}

// The object table of spans holds one slot per span read: the span's address
// and, until a graph's map takes it over, the box that owns it.
struct SpanSlot {
  // Stays usable after the owner has moved out, so later references by index still find the span.
  CoverageSpan* span;
  // Empty once a graph's map holds the span; while it is set, destroying the slot destroys the
  // span too.
  infra::StableBox<CoverageSpan> owner;
};
// Runs the destructor only, as the slot's memory belongs to the arena.
void destroy_span_slot(void* p) { static_cast<SpanSlot*>(p)->~SpanSlot(); }

// The entries of this table are SpanSlot pointers, not CoverageSpan pointers. Code that looks one
// up has to cast it to SpanSlot, and the destroy function passed here matches that type.
DeserializeSession::ObjTable& span_table(DeserializeSession& s) {
  return s.get_cache(gs::type_id<CoverageSpan>(), gs::SharedRecord<CoverageSpan>::name(), &destroy_span_slot);
}

// Mark 1 is followed by a 64-bit index of a span already met, mark 2 by the span itself, and other
// marks are an error. With three spans in the table, index 2 resolves and index 3 gives the
// missing reference error.
Result<SpanSlot*> read_span_slot(DeserializeSession& s, Source& in) {
  auto mark = QUON_TRY(in.read_u8());
  if (mark == 1) {
    auto k = QUON_TRY(in.read_u64());
    DeserializeSession::ObjTable& table = span_table(s);
    if (k < table.records.size()) return static_cast<SpanSlot*>(table.records[k]);
    return std::unexpected(gs::detail::missing_ref(gs::SharedRecord<CoverageSpan>::name(), k, table.records.size()));
  }
  if (mark != 2) return std::unexpected(gs::detail::bad_ref_mark(mark));
  // A span's collector can hold called spans that are read in full inside it, so the nesting depth
  // is set by the stream and is checked before each new level.
  QUON_TRY(gs::check_stack_depth());
  infra::StableAlloc& arena = s.arena();
  auto box = infra::StableBox<CoverageSpan>::make(arena);
  CoverageSpan* span = box.get();
  auto* slot = ::new (arena.allocate(sizeof(SpanSlot), alignof(SpanSlot))) SpanSlot{span, std::move(box)};
  // The slot joins the table before its record is read. Spans nested in the record then get later
  // indexes, and one that leads back to this span finds it by index. It also gives the table
  // ownership of a half-read span if the read fails.
  span_table(s).records.push_back(slot);
  QUON_TRY(read_record(*span, s, in));
  return slot;
}

// The innermost live ReadCheck of this thread; null when there is none, and then notes are
// dropped.
thread_local ReadCheck* g_read_check = nullptr;

// Keeps a session alive inside a graph's record store. The destructor body runs before the session
// member is destroyed, so the tables are emptied in the order drop_pgraph_records sets.
struct SessionRecords {
  explicit SessionRecords(DeserializeSession s) : session(std::move(s)) {}
  SessionRecords(const SessionRecords&) = delete;
  SessionRecords& operator=(const SessionRecords&) = delete;
  ~SessionRecords() { drop_pgraph_records(session); }
  DeserializeSession session;
};

}  // namespace

// ---------------------------------------------------------------------------
// Module records

// The stream forms below cover every field of their records. A field added to
// a record must join its stream form here, its description in
// pgraph_serde.hpp and so the schema fingerprint (whose golden value sits in
// pgraph_serde_test.cpp); until then the record's size check fails the build,
// and an old baseline can never decode as garbage under an unchanged
// fingerprint. The sizes are those of x86-64 with libstdc++.
#define QUON_STREAM_FORM_COVERS(T, size) \
  static_assert(sizeof(T) == (size), #T " changed: update its stream form, its TypeHash and the schema fingerprint")

QUON_STREAM_FORM_COVERS(ImportDir, 48);
Result<void> write_record(const ImportDir& v, SerializeSession& s, Sink& out) {
  return gs::write_fields(s, out, v.source_root, v.rel_path);
}

Result<void> read_record(ImportDir& v, DeserializeSession& s, Source& in) {
  QUON_TRY(read_into(s, in, v.source_root));
  auto path = QUON_TRY(read_rel_path(s, in, v.source_root));
  v.rel_path = std::move(path);
  return {};
}

QUON_STREAM_FORM_COVERS(ModuleEnv, 40);
Result<void> write_record(const ModuleEnv& v, SerializeSession& s, Sink& out) {
  return write_value(s, out, v.import_path);
}

Result<void> read_record(ModuleEnv& v, DeserializeSession& s, Source& in) { return read_into(s, in, v.import_path); }

QUON_STREAM_FORM_COVERS(ScopeCore, 176);
// Child scopes are written in place, not by reference: definitions, child count, then each name
// followed by its whole scope. A scope with one childless child "f" gives its definitions, 1, "f",
// the definitions of f, and 0.
Result<void> write_scope(const ScopeCore& v, SerializeSession& s, Sink& out) {
  QUON_TRY(write_value(s, out, v.defs));
  QUON_TRY(out.write_u64(v.own_children.len()));
  for (const auto& entry : v.own_children) {
    QUON_TRY(s.write_str(out, entry.key));
    QUON_TRY(write_scope(entry.value, s, out));
  }
  return {};
}

Result<void> read_scope(ScopeCore& v, DeserializeSession& s, Source& in) {
  QUON_TRY(gs::check_stack_depth());
  QUON_TRY(read_into(s, in, v.defs));
  auto n = QUON_TRY(gs::detail::read_count<ScopeCore>(in));
  infra::StableAlloc& arena = s.arena();
  // The children gather in a local map that replaces v.own_children only when all of them have
  // been read, so an error on the way does not leave a partial map in v.
  auto children = infra::StableMap<std::string_view, ScopeCore>::with_capacity(
      arena, gs::reserve_bound(n, sizeof(std::string_view) + sizeof(ScopeCore)));
  for (uint64_t i = 0; i < n; ++i) {
    auto name = QUON_TRY(s.read_str(in));
    ScopeCore child(arena);
    QUON_TRY(read_scope(child, s, in));
    children.insert_check(name, std::move(child));
  }
  v.own_children = std::move(children);
  return {};
}

QUON_STREAM_FORM_COVERS(ModuleCore, 312);
// The reader splits this list at rel_path to check it against the root, but takes the same byte
// order.
Result<void> write_record(const ModuleCore& v, SerializeSession& s, Sink& out) {
  QUON_TRY(gs::write_fields(s, out, v.name, v.root, static_cast<const ModuleEnv*>(v.env), v.rel_path, v.hash, v.flags));
  QUON_TRY(write_scope(v.symtable, s, out));
  return gs::write_fields(s, out, v.load_time, v.imported_mods);
}

Result<void> read_record(ModuleCore& v, DeserializeSession& s, Source& in) {
  QUON_TRY(read_into(s, in, v.name));
  QUON_TRY(read_into(s, in, v.root));
  QUON_TRY(read_into(s, in, v.env));
  auto path = QUON_TRY(read_rel_path(s, in, v.root));
  v.rel_path = std::move(path);
  QUON_TRY(gs::read_fields(s, in, v.hash, v.flags));
  QUON_TRY(read_scope(v.symtable, s, in));
  return gs::read_fields(s, in, v.load_time, v.imported_mods);
}

QUON_STREAM_FORM_COVERS(FileModuleCore, 104);
Result<void> write_record(const FileModuleCore& v, SerializeSession& s, Sink& out) {
  return gs::write_fields(s, out, static_cast<const ModuleCore*>(v.inner), v.size, v.git_hash, v.probe_offsets, v.units,
                          v.allow_dyn_attrs);
}

Result<void> read_record(FileModuleCore& v, DeserializeSession& s, Source& in) {
  // Only the address is noted, because the fields are still empty; ReadCheck::finish looks at them
  // later.
  ReadCheck::note(&v);
  QUON_TRY(read_into(s, in, v.inner));
  // The probe offsets come before the units for a reason: a unit's collector may hold probe
  // ordinals of this same module, and read_collector checks them while this read is still open.
  return gs::read_fields(s, in, v.size, v.git_hash, v.probe_offsets, v.units, v.allow_dyn_attrs);
}

QUON_STREAM_FORM_COVERS(SymbolCore, 24);
Result<void> write_record(const SymbolCore& v, SerializeSession& s, Sink& out) {
  return gs::write_fields(s, out, v.name, v.flags);
}

Result<void> read_record(SymbolCore& v, DeserializeSession& s, Source& in) {
  return gs::read_fields(s, in, v.name, v.flags);
}

// ---------------------------------------------------------------------------
// Collectors, code units, spans

QUON_STREAM_FORM_COVERS(DepsCollector, 216);
Result<void> write_collector(const DepsCollector& v, SerializeSession& s, Sink& out) {
  return gs::write_fields(s, out, v.units, v.units_recursive, v.file_probe_ordinals, v.symbols, v.assigns,
                          v.called_spans);
}

Result<void> read_collector(DepsCollector& v, DeserializeSession& s, Source& in) {
  QUON_TRY(
      gs::read_fields(s, in, v.units, v.units_recursive, v.file_probe_ordinals, v.symbols, v.assigns, v.called_spans));
  return check_probe_ordinals(v.file_probe_ordinals);
}

QUON_STREAM_FORM_COVERS(CodeUnit, 528);
Result<void> write_record(const CodeUnit& v, SerializeSession& s, Sink& out) {
  QUON_TRY(gs::write_fields(s, out, static_cast<const FileModuleCore*>(v.module), v.ordinal, v.hash, v.start, v.flags,
                            v.uses, v.assigns));
  QUON_TRY(write_collector(v.collector, s, out));
  QUON_TRY(write_units(v.static_deps, s, out));
  return write_units(v.child_units, s, out);
}

Result<void> read_record(CodeUnit& v, DeserializeSession& s, Source& in) {
  ReadCheck::note(&v);
  // When the unit is reached through its module's unit list, this is an index to a module that is
  // not complete yet. Whether the module really lists the unit can therefore be tested only in
  // ReadCheck::finish.
  QUON_TRY(read_into(s, in, v.module));
  QUON_TRY(gs::read_fields(s, in, v.ordinal, v.hash, v.start, v.flags, v.uses, v.assigns));
  QUON_TRY(read_collector(v.collector, s, in));
  QUON_TRY(read_units(v.static_deps, s, in));
  return read_units(v.child_units, s, in);
}

QUON_STREAM_FORM_COVERS(CoverageSpan, 272);
Result<void> write_record(const CoverageSpan& v, SerializeSession& s, Sink& out) {
  QUON_TRY(gs::write_fields(s, out, v.typ, v.name, uint64_t{v.flags.bits()}, v.elapsed, v.result));
  return write_collector(v.collector, s, out);
}

Result<void> read_record(CoverageSpan& v, DeserializeSession& s, Source& in) {
  uint64_t flags = 0;
  QUON_TRY(gs::read_fields(s, in, v.typ, v.name, flags));
  // The stream holds the flags as 64 bits while the record keeps 32. Without this test 0x100000003
  // would be cut to 3 and pass as a valid set of flags.
  if (flags > UINT32_MAX) {
    return std::unexpected(Error::invalid_data(fmt::format("Span flags out of range: {:#x}", flags)));
  }
  v.flags = tracer::SpanFlags(static_cast<uint32_t>(flags));
  QUON_TRY(gs::read_fields(s, in, v.elapsed, v.result));
  return read_collector(v.collector, s, in);
}

// Gives the span without its ownership. The box stays in the slot, so a span first met as a called
// span can still be taken over by a graph's map later in the stream.
Result<CoverageSpan*> read_span_ref(DeserializeSession& s, Source& in) {
  auto slot = QUON_TRY(read_span_slot(s, in));
  return slot->span;
}

QUON_STREAM_FORM_COVERS(jobs::JobRef, 216);
Result<void> write_record(const jobs::JobRef& v, SerializeSession& s, Sink& out) {
  return gs::write_fields(s, out, v.id, v.pretty_id, v.branch, v.project_uri, v.git_hash, v.user_id, v.start_time,
                          v.version);
}

Result<void> read_record(jobs::JobRef& v, DeserializeSession& s, Source& in) {
  return gs::read_fields(s, in, v.id, v.pretty_id, v.branch, v.project_uri, v.git_hash, v.user_id, v.start_time,
                         v.version);
}

// ---------------------------------------------------------------------------
// Ownership and checks

void drop_pgraph_records(DeserializeSession& s) {
  // Spans go before the units and modules their collectors name, units before file modules, those
  // before their inner modules, and environments before import directories. Spans already moved
  // into a graph are not destroyed here, as their slots own nothing any more.
  s.drop_cached(gs::type_id<CoverageSpan>());
  s.drop_cached(gs::type_id<CodeUnit>());
  s.drop_cached(gs::type_id<FileModuleCore>());
  s.drop_cached(gs::type_id<ModuleCore>());
  s.drop_cached(gs::type_id<SymbolCore>());
  s.drop_cached(gs::type_id<ModuleEnv>());
  s.drop_cached(gs::type_id<ImportDir>());
  s.drop_cached(gs::type_id<jobs::JobRef>());
}

// Ties the lifetime of the records read to the graph that points at them. The session is moved in,
// so the caller cannot read further payloads through it.
void adopt_session_records(PGraph& graph, DeserializeSession session) {
  graph.records.make<SessionRecords>(std::move(session));
}

// Checks nest: a new one takes over the notes and hands them back to the outer one when it is
// destroyed. They must therefore end in reverse order on the thread that made them, as local
// variables do.
ReadCheck::ReadCheck() : outer_(g_read_check) { g_read_check = this; }
ReadCheck::~ReadCheck() { g_read_check = outer_; }

void ReadCheck::note(CodeUnit* unit) {
  if (g_read_check != nullptr) g_read_check->units_.push_back(unit);
}
void ReadCheck::note(FileModuleCore* module) {
  if (g_read_check != nullptr) g_read_check->modules_.push_back(module);
}

bool ReadCheck::noted_all(const infra::StableVec<FileModuleCore*>& modules) const {
  // A sorted copy allows a binary search for each module. An empty module list counts as fully
  // noted.
  std::vector<const FileModuleCore*> noted(modules_.begin(), modules_.end());
  std::sort(noted.begin(), noted.end());
  for (const FileModuleCore* m : modules) {
    if (!std::binary_search(noted.begin(), noted.end(), m)) return false;
  }
  return true;
}

Result<void> ReadCheck::finish() {
  for (const FileModuleCore* m : modules_) QUON_TRY(m->check_units());
  for (const CodeUnit* u : units_) {
    // The link has to hold in both directions. If a unit says ordinal 3 but its module has another
    // unit there, or none, the pointers differ and the payload is refused.
    if (u->module->unit(u->ordinal) != u) {
      return std::unexpected(Error::invalid_data(fmt::format(
          "Unit {}[{}] is not listed in its module {}", u->module->inner->name, u->ordinal, u->module->path_text())));
    }
  }
  ChildCycleWalk walk;
  for (CodeUnit* root : units_) {
    CodeUnit* u = walk.from(root);
    if (u == nullptr) continue;
    return std::unexpected(Error::invalid_data(
        fmt::format("Unit {}[{}] is its own descendant through child_units", u->module->inner->name, u->ordinal)));
  }
  // Reached only on success; the check can then be used again for further records.
  units_.clear();
  modules_.clear();
  return {};
}

const infra::Blake3Digest& PROGRAM_TYPE_HASH() { return gs::cached_type_hash<PGraph>(); }

}  // namespace quon::core

// ---------------------------------------------------------------------------
// The graph

namespace quon::graph_serde {

using core::PGraph;

QUON_STREAM_FORM_COVERS(PGraph, 312);
Result<void> GraphSerde<PGraph>::serialize(const PGraph& v, SerializeSession& s, Sink& out) {
  // Every module and unit of the graph is written once: size their tables now.
  uint64_t units = 0;
  for (const core::FileModuleCore* m : v.modules) units += m->units.len();
  s.get_cache(type_id<core::CodeUnit>()).reserve(units);
  s.get_cache(type_id<core::FileModuleCore>()).reserve(v.modules.len());
  // Each file module brings one inner module and the binary modules come on top: 10 file modules
  // and 4 binary ones reserve 14 places.
  s.get_cache(type_id<core::ModuleCore>()).reserve(v.modules.len() + v.bin_modules.len());
  QUON_TRY(write_fields(s, out, v.module_envs, v.modules));
  QUON_TRY(out.write_u64(v.spans.len()));
  for (const auto& entry : v.spans) {
    QUON_TRY(s.write_str(out, entry.key));
    // A span that a collector named earlier in the stream is written here as an index; otherwise
    // its full record follows.
    QUON_TRY(write_ref<core::CoverageSpan>(s, out, entry.value.get()));
  }
  QUON_TRY(write_value(s, out, v.bin_modules));
  {
    auto not_loaded = v.not_loaded.borrow();
    QUON_TRY(out.write_u64(not_loaded->size()));
    for (const core::NotLoadedFile& f : *not_loaded) QUON_TRY(write_fields(s, out, f.source_root, f.rel_path, f.lines));
  }
  QUON_TRY(write_value(s, out, v.line_probes));
  return write_ref<jobs::JobRef>(s, out, v.job);
}

Result<PGraph> GraphSerde<PGraph>::deserialize_raw(DeserializeSession& s, Source& in) {
  // Has to exist before the first read, or the modules and units read until then would go unnoted.
  // An early error return destroys it and restores the outer check.
  core::ReadCheck check;
  infra::StableAlloc& arena = s.arena();
  PGraph g(s.arena_handle(), core::RecordStore(arena), nullptr);
  QUON_TRY(read_fields(s, in, g.module_envs, g.modules));

  auto n = QUON_TRY(detail::read_count<core::CoverageSpan>(in));
  using Spans = decltype(g.spans);
  g.spans = Spans::with_capacity(arena, reserve_bound(n, sizeof(Spans::Entry)));
  for (uint64_t i = 0; i < n; ++i) {
    auto key = QUON_TRY(s.read_str(in));
    auto slot = QUON_TRY(core::read_span_slot(s, in));
    // Tested before ownership moves, so a repeated key cannot disturb the span already stored
    // under it.
    if (g.spans.contains(key)) {
      return std::unexpected(infra::Error::invalid_data(fmt::format("Span key {} occurs twice in the graph", key)));
    }
    // An empty owner means a map has already taken this span. If the keys "test:a" and "test:b"
    // both lead to slot 0, the first takes the box and the second ends here, so no span gets two
    // owners.
    if (slot->owner.get() == nullptr) {
      return std::unexpected(
          infra::Error::invalid_data(fmt::format("Span {} is held under two keys of the graph", slot->span->key())));
    }
    g.spans.insert_check(key, std::move(slot->owner));
  }

  QUON_TRY(read_fields(s, in, g.bin_modules));
  {
    auto count = QUON_TRY(detail::read_count<core::NotLoadedFile>(in));
    auto not_loaded = g.not_loaded.borrow_mut();
    not_loaded->reserve(reserve_bound(count, sizeof(core::NotLoadedFile)));
    for (uint64_t i = 0; i < count; ++i) {
      core::NotLoadedFile f;
      QUON_TRY(read_fields(s, in, f.source_root));
      auto path = QUON_TRY(core::read_rel_path(s, in, f.source_root));
      f.rel_path = std::move(path);
      QUON_TRY(read_fields(s, in, f.lines));
      not_loaded->push_back(std::move(f));
    }
  }
  QUON_TRY(read_fields(s, in, g.line_probes));
  // Comes after the modules have been read, since the ordinals are compared with their probe
  // counts.
  QUON_TRY(core::check_probe_ordinals(g.line_probes));
  auto job = QUON_TRY(read_ref<jobs::JobRef>(s, in));
  g.job = job;

  // A graph made only of modules read here (every baseline) is checked whole
  // by `finish`; one that names modules of earlier payloads is checked again.
  const bool all_new = check.noted_all(g.modules);
  // The value of all_new has to be taken before this call: finish clears the noted modules, and
  // noted_all would then be false for any graph that has modules.
  QUON_TRY(check.finish());
  if (!all_new) QUON_TRY(g.check_units());
  return g;
}

}  // namespace quon::graph_serde
