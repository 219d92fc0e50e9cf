// The program graph in the graph stream, and its schema description.
//
// Every record of the program graph has a stream encoding (graph_serde's
// `GraphSerde`, shared records through `SharedRecord`) and a description for
// the schema fingerprint (`TypeHash`). Shared records are written once per
// session, in full, where they are first met, and by ordinal afterwards:
//
//   ImportDir       source_root, rel_path
//   ModuleEnv       import_path: count, ImportDir references
//   ModuleCore      name, root, env, rel_path, hash, flags, symtable (by value),
//                   load_time, imported_mods: count, ModuleCore references
//   FileModuleCore  inner, size, git_hash, probe_offsets, units, allow_dyn_attrs
//   SymbolCore      name, flags
//   CodeUnit        module, ordinal, hash, start, flags, uses, assigns,
//                   collector (by value), static_deps, child_units
//   CoverageSpan    typ, name, flags (8 bytes), elapsed, result, collector
//   JobRef          id, pretty_id, branch, project_uri, git_hash, user_id,
//                   start_time, version
//
// A `DepsCollector` is written by value inside its owner (units,
// units_recursive, file_probe_ordinals, symbols, assigns, called_spans) and
// reads back with an empty name and `covered` false. A `PGraph` is written by
// value: module_envs, modules, spans (key and span reference), bin_modules,
// not_loaded, line_probes, job.
//
//   SerializeSession ws;
//   graph_serde::serialize(graph, ws, sink);
//   DeserializeSession rs(arena);
//   Result<PGraph> back = graph_serde::deserialize<PGraph>(rs, source);
//
// Ownership of what a reader makes: every record read through a deserialize
// session is owned by that session's object table of its type, and its
// destructor runs when the table is dropped (`drop_cached`), with two
// exceptions: a span read as a graph's `spans` entry moves into the graph's
// map, and a value read by value (a collector, a delta's own spans) belongs to
// the value holding it. The owner of a session that read records drops them
// with `drop_pgraph_records` when it discards the session; a graph read
// through a session of its own takes the session over with
// `adopt_session_records`, so that its records go with it.
//
// Checks on reading: paths of `Uri` and `DepsDir` roots must be relative and
// stay below their root; every code unit read must be listed in its module at
// its ordinal, every module's units must fit it, and no unit may be its own
// descendant through `child_units`; span flags must fit 32 bits. A value that
// fails a check is an error of kind invalid data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/addr_table.hpp"
#include "core/code_unit.hpp"
#include "core/deps_collector.hpp"
#include "core/module.hpp"
#include "core/pgraph.hpp"
#include "env/roots/source_root_serde.hpp"
#include "graph_serde/graph_serde.hpp"
#include "graph_serde/identity_hashes.hpp"
#include "graph_serde/type_hash.hpp"
#include "infra/blake3.hpp"
#include "jobs/job_ref.hpp"
#include "tracer/types/span_result.hpp"
#include "tracer/types/span_result_serde.hpp"

namespace quon::graph_serde {

template <>
inline constexpr bool is_uuid_v<jobs::Uuid> = true;

}  // namespace quon::graph_serde

namespace quon::core {

using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::Sink;
using graph_serde::Source;
using infra::Result;

// The fields of each shared record after its mark byte 2 (see the table above).
Result<void> write_record(const ImportDir& v, SerializeSession& s, Sink& out);
Result<void> write_record(const ModuleEnv& v, SerializeSession& s, Sink& out);
Result<void> write_record(const ModuleCore& v, SerializeSession& s, Sink& out);
Result<void> write_record(const FileModuleCore& v, SerializeSession& s, Sink& out);
Result<void> write_record(const SymbolCore& v, SerializeSession& s, Sink& out);
Result<void> write_record(const CodeUnit& v, SerializeSession& s, Sink& out);
Result<void> write_record(const CoverageSpan& v, SerializeSession& s, Sink& out);
Result<void> write_record(const jobs::JobRef& v, SerializeSession& s, Sink& out);

Result<void> read_record(ImportDir& v, DeserializeSession& s, Source& in);
Result<void> read_record(ModuleEnv& v, DeserializeSession& s, Source& in);
Result<void> read_record(ModuleCore& v, DeserializeSession& s, Source& in);
Result<void> read_record(FileModuleCore& v, DeserializeSession& s, Source& in);
Result<void> read_record(SymbolCore& v, DeserializeSession& s, Source& in);
Result<void> read_record(CodeUnit& v, DeserializeSession& s, Source& in);
Result<void> read_record(CoverageSpan& v, DeserializeSession& s, Source& in);
Result<void> read_record(jobs::JobRef& v, DeserializeSession& s, Source& in);

// A scope and a collector, by value.
Result<void> write_scope(const ScopeCore& v, SerializeSession& s, Sink& out);
Result<void> read_scope(ScopeCore& v, DeserializeSession& s, Source& in);
Result<void> write_collector(const DepsCollector& v, SerializeSession& s, Sink& out);
Result<void> read_collector(DepsCollector& v, DeserializeSession& s, Source& in);

// Span references. Spans are read into arena boxes that the session's table
// owns until a graph's `spans` map takes one over; see the header comment.
Result<CoverageSpan*> read_span_ref(DeserializeSession& s, Source& in);

// Drops every table of program-graph records from a session that is being
// discarded, running the destructors of the records it still owns.
void drop_pgraph_records(DeserializeSession& s);

// Makes `graph` the owner of `session` (which read it): the session's records
// are destroyed, through `drop_pgraph_records`, when the graph goes.
void adopt_session_records(PGraph& graph, DeserializeSession session);

// Validation of what one decoded value brought in: while a `ReadCheck` is
// active on a thread, the records read on it are collected, and `finish`
// checks them (units listed in their modules, modules' units consistent, no
// unit its own descendant through `child_units`). The decoders of the graph,
// the delta and the dependency-collector payload use one each.
class ReadCheck {
 public:
  ReadCheck();
  ~ReadCheck();
  ReadCheck(const ReadCheck&) = delete;
  ReadCheck& operator=(const ReadCheck&) = delete;

  Result<void> finish();

  // Whether every one of `modules` was read while this check was active (and
  // so is checked by `finish`, with all of its units).
  bool noted_all(const infra::StableVec<FileModuleCore*>& modules) const;

  // Called by the record readers.
  static void note(CodeUnit* unit);
  static void note(FileModuleCore* module);

 private:
  ReadCheck* outer_;
  std::vector<CodeUnit*> units_;
  std::vector<FileModuleCore*> modules_;
};

// The schema fingerprint of the program graph, computed once per process on
// first use (thread-safe): PROGRAM_TYPE_HASH.
const infra::Blake3Digest& PROGRAM_TYPE_HASH();

namespace schema {
// "The owner through which a record holds another": in the description a
// holder that writes nothing of its own (a `FileModuleCore` holds its
// `ModuleCore`). A description tag only.
template <class T>
struct Held;
}  // namespace schema

}  // namespace quon::core

namespace quon::graph_serde {

namespace core_detail {
template <class T>
struct RecordSerde {
  static Result<void> write_fields(const T& v, SerializeSession& s, Sink& out) { return core::write_record(v, s, out); }
  static T* place(infra::StableAlloc& arena) {
    void* p = arena.allocate(sizeof(T), alignof(T));
    if constexpr (std::is_constructible_v<T, infra::StableAlloc&>) {
      return ::new (p) T(arena);
    } else {
      return ::new (p) T();
    }
  }
  static Result<void> read_fields(T& v, DeserializeSession& s, Source& in) { return core::read_record(v, s, in); }
};
}  // namespace core_detail

template <>
struct SharedRecord<core::ImportDir> : core_detail::RecordSerde<core::ImportDir> {
  static constexpr std::string_view name() { return "ImportDir"; }
};
template <>
struct SharedRecord<core::ModuleEnv> : core_detail::RecordSerde<core::ModuleEnv> {
  static constexpr std::string_view name() { return "ModuleEnv"; }
};
template <>
struct SharedRecord<core::ModuleCore> : core_detail::RecordSerde<core::ModuleCore> {
  static constexpr std::string_view name() { return "ModuleCore"; }
};
template <>
struct SharedRecord<core::FileModuleCore> : core_detail::RecordSerde<core::FileModuleCore> {
  static constexpr std::string_view name() { return "FileModuleCore"; }
};
template <>
struct SharedRecord<core::SymbolCore> : core_detail::RecordSerde<core::SymbolCore> {
  static constexpr std::string_view name() { return "SymbolCore"; }
};
template <>
struct SharedRecord<core::CodeUnit> : core_detail::RecordSerde<core::CodeUnit> {
  static constexpr std::string_view name() { return "CodeUnit"; }
};
template <>
struct SharedRecord<jobs::JobRef> : core_detail::RecordSerde<jobs::JobRef> {
  static constexpr std::string_view name() { return "JobRef"; }
};
// Spans are written through `write_ref`; they are read by `read_span_ref`
// only (no `place`/`read_fields` here, so the generic reader cannot be used).
template <>
struct SharedRecord<core::CoverageSpan> {
  static constexpr std::string_view name() { return "CoverageSpan"; }
  static Result<void> write_fields(const core::CoverageSpan& v, SerializeSession& s, Sink& out) {
    return core::write_record(v, s, out);
  }
};
template <>
struct GraphSerde<const core::CoverageSpan*> {
  static Result<void> serialize(const core::CoverageSpan* v, SerializeSession& s, Sink& out) {
    return write_ref<core::CoverageSpan>(s, out, v);
  }
  static Result<const core::CoverageSpan*> deserialize_raw(DeserializeSession& s, Source& in) {
    auto r = QUON_TRY(core::read_span_ref(s, in));
    return r;
  }
};
template <>
struct GraphSerde<core::CoverageSpan*> {
  static Result<void> serialize(const core::CoverageSpan* v, SerializeSession& s, Sink& out) {
    return write_ref<core::CoverageSpan>(s, out, v);
  }
  static Result<core::CoverageSpan*> deserialize_raw(DeserializeSession& s, Source& in) {
    return core::read_span_ref(s, in);
  }
};

template <>
struct GraphSerde<core::SourceOffset> {
  static Result<void> serialize(core::SourceOffset v, SerializeSession&, Sink& out) { return out.write_u32(v.value); }
  static Result<core::SourceOffset> deserialize_raw(DeserializeSession&, Source& in) {
    auto v = QUON_TRY(in.read_u32());
    return core::SourceOffset{v};
  }
};

// Address-keyed sets and maps: a count, then each record as a reference (and
// each value) in the table's iteration order.
template <class T>
struct GraphSerde<core::AddrSet<T>> {
  static Result<void> serialize(const core::AddrSet<T>& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.size()));
    for (const T* e : v) QUON_TRY(write_value(s, out, e));
    return {};
  }
  static Result<core::AddrSet<T>> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<T>(in));
    core::AddrSet<T> v;
    v.reserve(reserve_bound(n, 2 * sizeof(void*)));
    for (uint64_t i = 0; i < n; ++i) {
      auto e = QUON_TRY(read_value<T*>(s, in));
      v.insert(e);
    }
    return v;
  }
};

template <class K, class V>
struct GraphSerde<core::AddrMap<K, V>> {
  static Result<void> serialize(const core::AddrMap<K, V>& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.size()));
    for (const auto& slot : v) {
      QUON_TRY(write_value(s, out, static_cast<const K*>(slot.key)));
      QUON_TRY(write_value(s, out, slot.value));
    }
    return {};
  }
  static Result<core::AddrMap<K, V>> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<K>(in));
    core::AddrMap<K, V> v;
    v.reserve(reserve_bound(n, sizeof(void*) + sizeof(V)));
    for (uint64_t i = 0; i < n; ++i) {
      auto k = QUON_TRY(read_value<K*>(s, in));
      auto e = QUON_TRY(read_value<V>(s, in));
      v.insert_or_assign(k, std::move(e));
    }
    return v;
  }
};

template <>
struct GraphSerde<core::PGraph> {
  static Result<void> serialize(const core::PGraph& v, SerializeSession& s, Sink& out);
  static Result<core::PGraph> deserialize_raw(DeserializeSession& s, Source& in);
};

// ---------------------------------------------------------------------------
// Schema descriptions. Mutable fields are described as `Cell<...>`, records an
// array holds as `StableBox<...>`, so that the register of described types
// matches the program graph's published description (83 types).

template <class T>
struct TypeHash<core::schema::Held<T>> {
  static void hash_type(TypeHasher& h) { h.write_type<T>(); }
};

template <>
struct TypeHash<core::SourceOffset> {
  static void hash_type(TypeHasher& h) { h.write_str("(quon::SourceOffset)"); }
};

namespace core_detail {
template <class T>
using ByAddr = ByAddress<const T*>;
template <class T>
using AddrSetDesc = Cell<std::unordered_set<ByAddr<T>>>;
using ProbeMapDesc = Cell<std::unordered_map<ByAddr<core::FileModuleCore>, std::vector<uint32_t>>>;
}  // namespace core_detail

template <>
struct TypeHash<core::ImportDir> {
  static void hash_type(TypeHasher& h) {
    h.record("ImportDir").field<env::SourceRootRef>("source_root").field<std::filesystem::path>("rel_path").end();
  }
};

template <>
struct TypeHash<core::ModuleEnv> {
  static void hash_type(TypeHasher& h) {
    h.record("ModuleEnv").field<infra::StableVec<infra::StableBox<core::ImportDir>>>("import_path").end();
  }
};

template <>
struct TypeHash<core::SymbolCore> {
  static void hash_type(TypeHasher& h) {
    h.record("SymbolCore").field<std::string_view>("name").field<Cell<uint16_t>>("flags").end();
  }
};

template <>
struct TypeHash<core::ScopeCore> {
  static void hash_type(TypeHasher& h) {
    h.record("ScopeCore")
        .field<infra::StableSet<const core::SymbolCore*>>("defs")
        .field<infra::StableMap<std::string_view, core::ScopeCore>>("own_children")
        .end();
  }
};

template <>
struct TypeHash<core::ModuleCore> {
  static void hash_type(TypeHasher& h) {
    h.record("ModuleCore")
        .field<std::string_view>("name")
        .field<env::SourceRootRef>("root")
        .field<const core::ModuleEnv*>("env")
        .field<std::filesystem::path>("rel_path")
        .field<ModuleHash>("hash")
        .field<Cell<uint8_t>>("flags")
        .field<core::ScopeCore>("symtable")
        .field<Cell<std::chrono::nanoseconds>>("load_time")
        .field<core_detail::AddrSetDesc<core::ModuleCore>>("imported_mods")
        .end();
  }
};

template <>
struct TypeHash<core::FileModuleCore> {
  static void hash_type(TypeHasher& h) {
    h.record("FileModuleCore")
        .field<core::schema::Held<core::ModuleCore>>("inner")
        .field<Cell<core::SourceOffset>>("size")
        .field<GitHash>("git_hash")
        .field<Cell<std::vector<core::SourceOffset>>>("probe_offsets")
        .field<infra::StableVec<infra::StableBox<core::CodeUnit>>>("units")
        .field<Cell<bool>>("allow_dyn_attrs")
        .end();
  }
};

template <>
struct TypeHash<core::DepsCollector> {
  static void hash_type(TypeHasher& h) {
    using namespace core_detail;
    h.record("DepsCollector")
        .field<AddrSetDesc<core::CodeUnit>>("units")
        .field<AddrSetDesc<core::CodeUnit>>("units_recursive")
        .field<ProbeMapDesc>("file_probe_ordinals")
        .field<AddrSetDesc<core::SymbolCore>>("symbols")
        .field<AddrSetDesc<core::SymbolCore>>("assigns")
        .field<AddrSetDesc<core::CoverageSpan>>("called_spans")
        .end();
  }
};

template <>
struct TypeHash<core::CodeUnit> {
  static void hash_type(TypeHasher& h) {
    using Symbols = infra::StableSet<core_detail::ByAddr<core::SymbolCore>>;
    using Units = Cell<std::vector<const core::CodeUnit*>>;
    h.record("CodeUnit")
        .field<const core::FileModuleCore*>("module")
        .field<uint32_t>("ordinal")
        .field<Cell<infra::u128>>("hash")
        .field<Cell<core::SourceOffset>>("start")
        .field<Cell<uint8_t>>("flags")
        .field<Symbols>("uses")
        .field<Symbols>("assigns")
        .field<core::DepsCollector>("collector")
        .field<Units>("static_deps")
        .field<Units>("child_units")
        .end();
  }
};

template <>
struct TypeHash<core::CoverageSpan> {
  static void hash_type(TypeHasher& h) {
    h.record("CoverageSpan")
        .field<std::string_view>("typ")
        .field<std::string_view>("name")
        .field<Cell<uint64_t>>("flags")
        .field<Cell<std::chrono::nanoseconds>>("elapsed")
        .field<Cell<tracer::SpanResult>>("result")
        .field<core::DepsCollector>("collector")
        .end();
  }
};

template <>
struct TypeHash<core::NotLoadedFile> {
  static void hash_type(TypeHasher& h) {
    h.record("NotLoadedFile")
        .field<env::SourceRootRef>("source_root")
        .field<std::filesystem::path>("rel_path")
        .field<uint32_t>("lines")
        .end();
  }
};

template <>
struct TypeHash<jobs::JobRef> {
  static void hash_type(TypeHasher& h) {
    h.record("JobRef")
        .field<jobs::Uuid>("id")
        .field<std::string>("pretty_id")
        .field<std::string>("branch")
        .field<std::string>("project_uri")
        .field<std::string>("git_hash")
        .field<std::string>("user_id")
        .field<jobs::UtcTime>("start_time")
        .field<std::string>("version")
        .end();
  }
};

template <>
struct TypeHash<core::PGraph> {
  static void hash_type(TypeHasher& h) {
    using infra::StableBox;
    using infra::StableVec;
    h.record("PGraph")
        .field<StableVec<StableBox<core::ModuleEnv>>>("module_envs")
        .field<StableVec<StableBox<core::FileModuleCore>>>("modules")
        .field<infra::StableMap<std::string_view, StableBox<core::CoverageSpan>>>("spans")
        .field<StableVec<StableBox<core::ModuleCore>>>("bin_modules")
        .field<Cell<std::vector<core::NotLoadedFile>>>("not_loaded")
        .field<core_detail::ProbeMapDesc>("line_probes")
        .field<StableBox<jobs::JobRef>>("job")
        .end();
  }
};

}  // namespace quon::graph_serde
