#include "env/roots/source_root_serde.hpp"

namespace quon::graph_serde {

namespace {
constexpr std::string_view RECORD_NAME = "SourceRoot";

// The session's table of roots read so far. It holds registry records, which
// the session must never destroy: the table is registered without a
// destructor.
DeserializeSession::ObjTable& root_table(DeserializeSession& s) {
  return s.get_cache(type_id<env::SourceRoot>(), RECORD_NAME, nullptr);
}
}  // namespace

Result<void> GraphSerde<env::SourceRootRef>::serialize(env::SourceRootRef root, SerializeSession& s, Sink& out) {
  ObjCache& cache = s.get_cache(type_id<env::SourceRoot>());
  if (auto ordinal = cache.get(root.get())) {
    QUON_TRY(out.write_u8(1));
    return out.write_u64(*ordinal);
  }
  cache.insert_next(root.get());
  QUON_TRY(out.write_u8(2));
  QUON_TRY(out.write_u8(static_cast<uint8_t>(root.kind())));
  if (root.kind() == env::SourceRoot::Kind::Uri) return s.write_str(out, root->uri_text());
  return {};
}

Result<env::SourceRootRef> GraphSerde<env::SourceRootRef>::deserialize_raw(DeserializeSession& s, Source& in) {
  env::SourceRootRegistry& registry = env::SourceRootRegistry::global();
  auto mark = QUON_TRY(in.read_u8());
  DeserializeSession::ObjTable& table = root_table(s);
  if (mark == 1) {
    auto k = QUON_TRY(in.read_u64());
    if (k >= table.records.size()) return std::unexpected(detail::missing_ref(RECORD_NAME, k, table.records.size()));
    return env::SourceRootRef(static_cast<const env::SourceRoot*>(table.records[k]));
  }
  if (mark != 2) return std::unexpected(detail::bad_ref_mark(mark));
  // Take the slot first, so that the writer's ordinals are reproduced; it
  // holds the fixed Unknowns record until the root is known.
  const size_t slot = table.records.size();
  table.records.push_back(const_cast<env::SourceRoot*>(registry.unknowns().get()));
  auto variant = QUON_TRY(in.read_u8());
  env::SourceRootRef root;
  switch (variant) {
    case 0: root = registry.system(); break;
    case 1: root = registry.deps_dir(); break;
    case 2: {
      const auto uri = QUON_TRY(s.read_str(in));
      root = registry.intern(env::SourceRoot::uri(std::string(uri)));
      break;
    }
    case 3: root = registry.unknowns(); break;
    default: return std::unexpected(detail::bad_enum_mark(variant));
  }
  table.records[slot] = const_cast<env::SourceRoot*>(root.get());
  return root;
}

}  // namespace quon::graph_serde
