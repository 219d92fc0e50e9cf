// The schema type hash: a 32-byte BLAKE3 fingerprint of a type's description,
// field by field down to its primitive values.
//
// The graph stream carries no field names or type tags, so a saved graph is
// read back only by a build whose fingerprint equals the one stored with it.
// The fingerprint changes whenever a record, a field name, a field order, a
// field type or a collection kind changes, and stays the same otherwise.
//
// `TypeHash<T>::hash_type(TypeHasher&)` feeds T's description; it is provided
// here for the primitive values, strings, paths, references, holders and
// collections, and records describe themselves with a static member:
//
//   struct SymbolCore {
//     std::string_view name;
//     Cell<uint16_t> flags;
//     static void hash_type(TypeHasher& h) {
//       h.record("SymbolCore").field<std::string_view>("name").field<Cell<uint16_t>>("flags").end();
//     }
//   };
//   infra::Blake3Digest fp = calc_type_hash<PGraph>();
//
// Every field, element, key and value type goes through `write_type`, which
// describes a type in full the first time and as "reused(" #n ")" afterwards,
// n being its ordinal in the order types were first described; a type enters
// the register before its description, so a type containing itself ends in a
// "reused" entry. Holders (`Cell`, `StableBox`) write no text but take an
// ordinal. A `TypeHasher` may keep a transcript of what it fed (numbers shown
// as "#n"), for tests and for printing a schema.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph_serde/serde_session.hpp"
#include "graph_serde/values.hpp"
#include "infra/blake3.hpp"
#include "infra/siphash.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"

namespace quon::graph_serde {

// The fixed words and texts of the description grammar.
inline constexpr std::string_view ARRAY_WORD = "array";
inline constexpr std::string_view SET_WORD = "set";
inline constexpr std::string_view MAP_WORD = "map";
inline constexpr std::string_view BY_ADDRESS_WORD = "by_address";
inline constexpr std::string_view PATH_WORD = "path";
inline constexpr std::string_view DURATION_TEXT = "(duration)";
inline constexpr std::string_view DATETIME_TEXT = "(utc_datetime)";

template <class T>
struct TypeHash;

class TypeHasher {
 public:
  class RecordDescriber;

  TypeHasher() = default;
  // A hasher that also keeps the text it was fed.
  static TypeHasher with_transcript() {
    TypeHasher h;
    h.transcript_.emplace();
    return h;
  }

  void write_bytes(std::span<const uint8_t> bytes);
  void write_str(std::string_view text);
  // The number as 8 bytes, little-endian.
  void write_usize(uint64_t n);

  // Describes T once: in full the first time, "reused(" #n ")" afterwards.
  template <class T>
  void write_type();

  // "struct <name>(" now; each `field` adds "<name>(" T "),"; `end` adds ")".
  RecordDescriber record(std::string_view name);
  // "enum <name>(" then "<alt>=<i>()" for each alternative, then ")".
  void write_enum(std::string_view name, std::span<const std::string_view> alternatives);

  // The BLAKE3 digest of everything fed so far.
  infra::Blake3Digest finish() const { return hasher_.finalize(); }
  // The text fed so far, when made `with_transcript`.
  const std::optional<std::string>& transcript() const { return transcript_; }
  // Number of types in the register.
  uint64_t registered() const { return register_.size(); }

  // Enters `type` in the register; when it was there already, writes its
  // "reused" entry instead and returns false.
  bool enter(TypeId type);

 private:
  infra::Blake3Hasher hasher_;
  std::unordered_map<TypeId, uint64_t> register_;
  std::optional<std::string> transcript_;
};

class TypeHasher::RecordDescriber {
 public:
  template <class T>
  RecordDescriber& field(std::string_view name) {
    h_->write_str(name);
    h_->write_str("(");
    h_->write_type<T>();
    h_->write_str("),");
    return *this;
  }
  void end() { h_->write_str(")"); }

 private:
  friend class TypeHasher;
  explicit RecordDescriber(TypeHasher& h) : h_(&h) {}
  TypeHasher* h_;
};

// The identity of a type in the register: `T*` and `const T*` are one type.
namespace detail {
template <class T>
struct canonical {
  using type = std::remove_cv_t<T>;
};
template <class T>
struct canonical<T*> {
  using type = const std::remove_cv_t<T>*;
};
template <class T>
using canonical_t = typename canonical<std::remove_cv_t<T>>::type;
}  // namespace detail

template <class T>
void TypeHasher::write_type() {
  using C = detail::canonical_t<T>;
  if (!enter(type_id<C>())) return;
  TypeHash<C>::hash_type(*this);
}

// The fingerprint of a root type: its description through a fresh hasher (the
// root itself takes no ordinal).
template <class T>
infra::Blake3Digest calc_type_hash() {
  TypeHasher h;
  TypeHash<detail::canonical_t<T>>::hash_type(h);
  return h.finish();
}

// The description text of a root type, as `calc_type_hash` feeds it.
template <class T>
std::string type_description() {
  TypeHasher h = TypeHasher::with_transcript();
  TypeHash<detail::canonical_t<T>>::hash_type(h);
  return *h.transcript();
}

// The fingerprint of a root type, computed once per process on first use
// (thread-safe) and kept for the life of the process.
template <class T>
const infra::Blake3Digest& cached_type_hash() {
  static const infra::Blake3Digest hash = calc_type_hash<T>();
  return hash;
}

// ---------------------------------------------------------------------------
// Descriptions

// Records and enumerations that describe themselves.
template <class T>
  requires requires(TypeHasher& h) { T::hash_type(h); }
struct TypeHash<T> {
  static void hash_type(TypeHasher& h) { T::hash_type(h); }
};

#define QUON_PRIMITIVE_TYPE_HASH(Type, Text)                    \
  template <>                                                   \
  struct TypeHash<Type> {                                       \
    static void hash_type(TypeHasher& h) { h.write_str(Text); } \
  };
QUON_PRIMITIVE_TYPE_HASH(uint8_t, "(u8)")
QUON_PRIMITIVE_TYPE_HASH(uint16_t, "(u16)")
QUON_PRIMITIVE_TYPE_HASH(uint32_t, "(u32)")
QUON_PRIMITIVE_TYPE_HASH(uint64_t, "(u64)")
QUON_PRIMITIVE_TYPE_HASH(infra::u128, "(u128)")
QUON_PRIMITIVE_TYPE_HASH(bool, "(bool)")
QUON_PRIMITIVE_TYPE_HASH(std::string_view, "(str)")
QUON_PRIMITIVE_TYPE_HASH(std::string, "(String)")
#undef QUON_PRIMITIVE_TYPE_HASH

template <UuidValue U>
struct TypeHash<U> {
  static void hash_type(TypeHasher& h) { h.write_str("(Uuid)"); }
};

template <>
struct TypeHash<std::filesystem::path> {
  static void hash_type(TypeHasher& h) {
    h.write_str("(");
    h.write_str(PATH_WORD);
    h.write_str(")");
  }
};

template <size_t N>
struct TypeHash<std::array<uint8_t, N>> {
  static void hash_type(TypeHasher& h) {
    h.write_str("([u8;");
    h.write_usize(N);
    h.write_str("])");
  }
};

template <class T>
struct TypeHash<const T*> {
  static void hash_type(TypeHasher& h) {
    h.write_str("&(");
    h.write_type<T>();
    h.write_str(")");
  }
};

template <class P>
struct TypeHash<ByAddress<P>> {
  static void hash_type(TypeHasher& h) {
    h.write_str(BY_ADDRESS_WORD);
    h.write_str("(");
    h.write_type<P>();
    h.write_str(")");
  }
};

// Holders: the content's description only.
template <class T>
struct TypeHash<Cell<T>> {
  static void hash_type(TypeHasher& h) { h.write_type<T>(); }
};
template <class T>
struct TypeHash<infra::StableBox<T>> {
  static void hash_type(TypeHasher& h) { h.write_type<T>(); }
};

template <class E>
  requires(std::is_enum_v<E> && requires { EnumInfo<E>::alternatives; })
struct TypeHash<E> {
  static void hash_type(TypeHasher& h) { h.write_enum(EnumInfo<E>::name, EnumInfo<E>::alternatives); }
};

template <class Rep, class Period>
struct TypeHash<std::chrono::duration<Rep, Period>> {
  static void hash_type(TypeHasher& h) { h.write_str(DURATION_TEXT); }
};
template <class D>
struct TypeHash<std::chrono::sys_time<D>> {
  static void hash_type(TypeHasher& h) { h.write_str(DATETIME_TEXT); }
};

namespace detail {
template <class T>
void describe_one(TypeHasher& h, std::string_view word) {
  h.write_str(word);
  h.write_str("(");
  h.write_type<T>();
  h.write_str(")");
}
template <class K, class V>
void describe_map(TypeHasher& h) {
  h.write_str(MAP_WORD);
  h.write_str("(");
  h.write_type<K>();
  h.write_str(",");
  h.write_type<V>();
  h.write_str(")");
}
}  // namespace detail

template <class T, class A>
struct TypeHash<std::vector<T, A>> {
  static void hash_type(TypeHasher& h) { detail::describe_one<T>(h, ARRAY_WORD); }
};
template <class T>
struct TypeHash<infra::StableVec<T>> {
  static void hash_type(TypeHasher& h) { detail::describe_one<T>(h, ARRAY_WORD); }
};
template <class T, class H, class Eq, class A>
struct TypeHash<std::unordered_set<T, H, Eq, A>> {
  static void hash_type(TypeHasher& h) { detail::describe_one<T>(h, SET_WORD); }
};
template <class K, class Traits>
struct TypeHash<infra::StableSet<K, Traits>> {
  static void hash_type(TypeHasher& h) { detail::describe_one<K>(h, SET_WORD); }
};
template <class K, class V, class H, class Eq, class A>
struct TypeHash<std::unordered_map<K, V, H, Eq, A>> {
  static void hash_type(TypeHasher& h) { detail::describe_map<K, V>(h); }
};
template <class K, class V, class Traits>
struct TypeHash<infra::StableMap<K, V, Traits>> {
  static void hash_type(TypeHasher& h) { detail::describe_map<K, V>(h); }
};

}  // namespace quon::graph_serde
