// The graph-stream encoding and schema description of a source-root reference.
//
// In the stream a `SourceRootRef` is a shared reference to its root record
// (record name "SourceRoot"): the first time a session meets a root it writes
// mark 2, the variant number (0 System, 1 DepsDir, 2 Uri, 3 Unknowns) and, for
// `Uri`, the URI as a string; afterwards mark 1 and the root's ordinal. Reading
// rebuilds the writer's ordinals and hands out references interned in the
// global registry, so equal roots read from any number of graphs are one
// reference. Reading needs `SourceRootRegistry::init()` first.
//
// In the schema type hash a reference contributes the text "SourceRoot" and
// nothing else, so adding a variant does not change the fingerprint.
#pragma once

#include "env/roots/source_root.hpp"
#include "graph_serde/graph_serde.hpp"
#include "graph_serde/type_hash.hpp"

namespace quon::graph_serde {

template <>
struct GraphSerde<env::SourceRootRef> {
  static Result<void> serialize(env::SourceRootRef root, SerializeSession& s, Sink& out);
  static Result<env::SourceRootRef> deserialize_raw(DeserializeSession& s, Source& in);
};

template <>
struct TypeHash<env::SourceRootRef> {
  static void hash_type(TypeHasher& h) { h.write_str("SourceRoot"); }
};

}  // namespace quon::graph_serde
