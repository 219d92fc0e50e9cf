// GraphSerde: the graph stream encoding of every persisted type.
//
// `GraphSerde<T>` offers
//   static Result<void> serialize(const T&, SerializeSession&, Sink&);
//   static Result<T> deserialize_raw(DeserializeSession&, Source&);
// and is provided here for the value kinds of the stream:
//
//   unsigned 8/16/32/64-bit, u128      1/2/4/8/16 bytes, little-endian
//   bool                                1 byte; reads 1 as true, anything else false
//   std::array<uint8_t, N>              the N bytes as they are
//   std::string_view                    string-table form; reading gives arena text
//   std::string, std::filesystem::path  string-table form (paths written as UTF-8,
//                                       invalid bytes replaced by U+FFFD)
//   const T*, T*                        shared-reference form (`SharedRecord<T>`)
//   enumerations (`EnumInfo<E>`)        1 byte, the alternative's position
//   std::vector, std::unordered_set/map 8-byte count, then the elements
//   infra::StableVec/StableSet/StableMap  8-byte count, then the elements in order
//   Cell<T>                             the content
//   ByAddress<P>                        the reference it holds
//   UUIDs (`is_uuid_v`)                 16 bytes in canonical text order
//   std::chrono::duration               8-byte seconds, 4-byte nanoseconds
//   std::chrono::sys_time<D>            signed 64-bit nanoseconds since the epoch
//
// A record written by value implements, as members,
//   Result<void> serialize(SerializeSession&, Sink&) const;      // its fields in order
//   Result<void> deserialize_fields(DeserializeSession&, Source&);  // reads them back
// (or a static `deserialize_raw` in place of `deserialize_fields`). Reading
// default-constructs the record first, from the session's arena when it takes
// a `StableAlloc&`. `write_fields` and `read_fields` write and read a list of
// fields in order:
//
//   struct ImportDir {
//     static constexpr std::string_view record_name = "ImportDir";
//     SourceRootRef source_root;
//     std::filesystem::path rel_path;
//     Result<void> serialize(SerializeSession& s, Sink& out) const {
//       return write_fields(s, out, source_root, rel_path);
//     }
//     Result<void> deserialize_fields(DeserializeSession& s, Source& in) {
//       return read_fields(s, in, source_root, rel_path);
//     }
//   };
//
// A record written through references (`const ImportDir*` fields) also names
// itself with `record_name`; `SharedRecord<T>` may be specialised for a type
// that cannot carry these members. Reading a reference places the record in
// the session's arena in its default state and registers it before its fields
// are read, so references back to it from inside resolve; when the read fails
// the record stays registered, valid, and is destroyed by `drop_cached`.
//
// The entry points `serialize` and `deserialize` also mark the session spent
// when they fail and refuse a spent session.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph_serde/serde_session.hpp"
#include "graph_serde/stream_io.hpp"
#include "graph_serde/values.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/result.hpp"
#include "infra/siphash.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"

namespace quon::graph_serde {

using infra::u128;

template <class T>
struct GraphSerde;

namespace detail {
Error bad_ref_mark(uint8_t mark);
Error bad_enum_mark(uint8_t mark);
Error missing_ref(std::string_view name, uint64_t ordinal, uint64_t len);
Error null_ref(std::string_view name);
Error spent_session();
Error duration_overflow();
Error negative_duration();
Error datetime_out_of_range();

template <class T>
void destroy_record(void* p) {
  static_cast<T*>(p)->~T();
}

// A T in its default state, from the arena when T takes one.
template <class T>
T make_default(infra::StableAlloc& arena) {
  if constexpr (std::is_constructible_v<T, infra::StableAlloc&>) {
    return T(arena);
  } else {
    return T();
  }
}
}  // namespace detail

template <class T>
Result<void> write_value(SerializeSession& s, Sink& out, const T& v) {
  return GraphSerde<T>::serialize(v, s, out);
}
template <class T>
Result<T> read_value(DeserializeSession& s, Source& in) {
  return GraphSerde<T>::deserialize_raw(s, in);
}

// Writes each value in order; stops at the first error.
template <class... Ts>
Result<void> write_fields(SerializeSession& s, Sink& out, const Ts&... fields) {
  Result<void> r;
  auto one = [&](const auto& field) -> bool {
    auto w = write_value(s, out, field);
    if (w) [[likely]]
      return true;
    r = std::move(w);
    return false;
  };
  (void)(one(fields) && ...);
  return r;
}

// Reads each value in order into the given places; stops at the first error.
template <class... Ts>
Result<void> read_fields(DeserializeSession& s, Source& in, Ts&... fields) {
  Result<void> r;
  auto one = [&](auto& field) -> bool {
    auto v = read_value<std::remove_cvref_t<decltype(field)>>(s, in);
    if (!v) {
      r = std::unexpected(std::move(v.error()));
      return false;
    }
    field = std::move(*v);
    return true;
  };
  (void)(one(fields) && ...);
  return r;
}

// A top-level write: refuses a spent session and marks the session spent on failure.
template <class T>
Result<void> serialize(const T& v, SerializeSession& s, Sink& out) {
  if (s.spent()) return std::unexpected(detail::spent_session());
  auto r = GraphSerde<T>::serialize(v, s, out);
  if (!r) s.mark_spent();
  return r;
}

// A top-level read: refuses a spent session and marks the session spent on failure.
template <class T>
Result<T> deserialize(DeserializeSession& s, Source& in) {
  if (s.spent()) return std::unexpected(detail::spent_session());
  auto r = GraphSerde<T>::deserialize_raw(s, in);
  if (!r) s.mark_spent();
  return r;
}

// ---------------------------------------------------------------------------
// Records

template <class T>
concept SerdeFields = requires(const T& c, T& m, SerializeSession& ss, DeserializeSession& ds, Sink& out, Source& in) {
  { c.serialize(ss, out) } -> std::same_as<Result<void>>;
  { m.deserialize_fields(ds, in) } -> std::same_as<Result<void>>;
};
template <class T>
concept SerdeRaw = requires(const T& c, SerializeSession& ss, DeserializeSession& ds, Sink& out, Source& in) {
  { c.serialize(ss, out) } -> std::same_as<Result<void>>;
  { T::deserialize_raw(ds, in) } -> std::same_as<Result<T>>;
};

// Records written by value through their members.
template <class T>
  requires(SerdeFields<T> || SerdeRaw<T>)
struct GraphSerde<T> {
  static Result<void> serialize(const T& v, SerializeSession& s, Sink& out) { return v.serialize(s, out); }
  static Result<T> deserialize_raw(DeserializeSession& s, Source& in) {
    if constexpr (SerdeRaw<T>) {
      return T::deserialize_raw(s, in);
    } else {
      T v = detail::make_default<T>(s.arena());
      QUON_TRY(v.deserialize_fields(s, in));
      return v;
    }
  }
};

// How records of type T are written through references.
template <class T>
struct SharedRecord {
  // The name in object-table messages and `cache_summary`.
  static constexpr std::string_view name() { return T::record_name; }
  static Result<void> write_fields(const T& v, SerializeSession& s, Sink& out) { return v.serialize(s, out); }
  // Room for one record in the arena, constructed in a valid default state.
  static T* place(infra::StableAlloc& arena) {
    void* p = arena.allocate(sizeof(T), alignof(T));
    if constexpr (std::is_constructible_v<T, infra::StableAlloc&>) {
      return ::new (p) T(arena);
    } else {
      return ::new (p) T();
    }
  }
  static Result<void> read_fields(T& v, DeserializeSession& s, Source& in) { return v.deserialize_fields(s, in); }
};

// Writes a shared reference: mark 1 and the ordinal for a record written
// before; otherwise the record takes the next ordinal, then mark 2 and its fields.
template <class T>
Result<void> write_ref(SerializeSession& s, Sink& out, const T* rec) {
  using R = SharedRecord<T>;
  if (rec == nullptr) return std::unexpected(detail::null_ref(R::name()));
  ObjCache& cache = s.get_cache(type_id<T>());
  if (auto ordinal = cache.get(rec)) {
    QUON_TRY(out.write_u8(1));
    return out.write_u64(*ordinal);
  }
  cache.insert_next(rec);
  QUON_TRY(out.write_u8(2));
  return R::write_fields(*rec, s, out);
}

// The object table of T in a deserialize session.
template <class T>
DeserializeSession::ObjTable& object_table(DeserializeSession& s) {
  void (*destroy)(void*) = nullptr;
  if constexpr (!std::is_trivially_destructible_v<T>) destroy = &detail::destroy_record<T>;
  return s.get_cache(type_id<T>(), SharedRecord<T>::name(), destroy);
}

// Reads a shared reference written by `write_ref`.
template <class T>
Result<T*> read_ref(DeserializeSession& s, Source& in) {
  using R = SharedRecord<T>;
  auto mark = QUON_TRY(in.read_u8());
  if (mark == 1) {
    auto k = QUON_TRY(in.read_u64());
    DeserializeSession::ObjTable& table = object_table<T>(s);
    if (k < table.records.size()) return static_cast<T*>(table.records[k]);
    return std::unexpected(detail::missing_ref(R::name(), k, table.records.size()));
  }
  if (mark != 2) return std::unexpected(detail::bad_ref_mark(mark));
  QUON_TRY(check_stack_depth());
  T* rec = R::place(s.arena());
  object_table<T>(s).records.push_back(rec);
  QUON_TRY(R::read_fields(*rec, s, in));
  return rec;
}

template <class T>
struct GraphSerde<const T*> {
  static Result<void> serialize(const T* v, SerializeSession& s, Sink& out) { return write_ref<T>(s, out, v); }
  static Result<const T*> deserialize_raw(DeserializeSession& s, Source& in) {
    auto r = QUON_TRY(read_ref<T>(s, in));
    return r;
  }
};
template <class T>
  requires(!std::is_const_v<T>)
struct GraphSerde<T*> {
  static Result<void> serialize(const T* v, SerializeSession& s, Sink& out) { return write_ref<T>(s, out, v); }
  static Result<T*> deserialize_raw(DeserializeSession& s, Source& in) { return read_ref<T>(s, in); }
};

// ---------------------------------------------------------------------------
// Numbers

template <class U>
  requires(std::same_as<U, uint8_t> || std::same_as<U, uint16_t> || std::same_as<U, uint32_t> ||
           std::same_as<U, uint64_t> || std::same_as<U, u128>)
struct GraphSerde<U> {
  static Result<void> serialize(U v, SerializeSession&, Sink& out) { return out.write(&v, sizeof v); }
  static Result<U> deserialize_raw(DeserializeSession&, Source& in) {
    U v;
    QUON_TRY(in.read_exact(&v, sizeof v));
    return v;
  }
};

template <>
struct GraphSerde<bool> {
  static Result<void> serialize(bool v, SerializeSession&, Sink& out) { return out.write_u8(v ? 1 : 0); }
  static Result<bool> deserialize_raw(DeserializeSession&, Source& in) {
    auto b = QUON_TRY(in.read_u8());
    return b == 1;
  }
};

template <size_t N>
struct GraphSerde<std::array<uint8_t, N>> {
  static Result<void> serialize(const std::array<uint8_t, N>& v, SerializeSession&, Sink& out) {
    return out.write(v.data(), N);
  }
  static Result<std::array<uint8_t, N>> deserialize_raw(DeserializeSession&, Source& in) {
    std::array<uint8_t, N> v;
    QUON_TRY(in.read_exact(v.data(), N));
    return v;
  }
};

// ---------------------------------------------------------------------------
// Strings

template <>
struct GraphSerde<std::string_view> {
  static Result<void> serialize(std::string_view v, SerializeSession& s, Sink& out) { return s.write_str(out, v); }
  static Result<std::string_view> deserialize_raw(DeserializeSession& s, Source& in) { return s.read_str(in); }
};

template <>
struct GraphSerde<std::string> {
  static Result<void> serialize(const std::string& v, SerializeSession& s, Sink& out) {
    return s.write_str(out, std::string_view(v));
  }
  static Result<std::string> deserialize_raw(DeserializeSession& s, Source& in) {
    auto v = QUON_TRY(s.read_str(in));
    return std::string(v);
  }
};

template <>
struct GraphSerde<std::filesystem::path> {
  static Result<void> serialize(const std::filesystem::path& v, SerializeSession& s, Sink& out);
  static Result<std::filesystem::path> deserialize_raw(DeserializeSession& s, Source& in) {
    auto v = QUON_TRY(s.read_str(in));
    return std::filesystem::path(v);
  }
};

// ---------------------------------------------------------------------------
// Enumerations: `EnumInfo<E>` (values.hpp) names the alternatives.

template <class E>
  requires(std::is_enum_v<E> && requires { EnumInfo<E>::alternatives; })
struct GraphSerde<E> {
  static Result<void> serialize(E v, SerializeSession&, Sink& out) { return out.write_u8(static_cast<uint8_t>(v)); }
  static Result<E> deserialize_raw(DeserializeSession&, Source& in) {
    auto b = QUON_TRY(in.read_u8());
    if (b >= EnumInfo<E>::alternatives.size()) return std::unexpected(detail::bad_enum_mark(b));
    return static_cast<E>(b);
  }
};

// ---------------------------------------------------------------------------
// Holders

template <class T>
struct GraphSerde<Cell<T>> {
  static Result<void> serialize(const Cell<T>& v, SerializeSession& s, Sink& out) {
    return write_value(s, out, v.value);
  }
  static Result<Cell<T>> deserialize_raw(DeserializeSession& s, Source& in) {
    auto v = QUON_TRY(read_value<T>(s, in));
    return Cell<T>(std::move(v));
  }
};

template <class P>
struct GraphSerde<ByAddress<P>> {
  static Result<void> serialize(const ByAddress<P>& v, SerializeSession& s, Sink& out) {
    return write_value(s, out, v.ptr);
  }
  static Result<ByAddress<P>> deserialize_raw(DeserializeSession& s, Source& in) {
    auto v = QUON_TRY(read_value<P>(s, in));
    return ByAddress<P>{v};
  }
};

template <UuidValue U>
struct GraphSerde<U> {
  static Result<void> serialize(const U& v, SerializeSession&, Sink& out) { return out.write(v.bytes.data(), 16); }
  static Result<U> deserialize_raw(DeserializeSession&, Source& in) {
    U v{};
    QUON_TRY(in.read_exact(v.bytes.data(), 16));
    return v;
  }
};

// ---------------------------------------------------------------------------
// Time

// Durations: whole seconds (8 bytes), then nanoseconds (4 bytes). Negative
// durations cannot be written; on reading, nanoseconds of a second or more are
// carried into the seconds, and a value the duration type cannot hold fails.
template <class Rep, class Period>
struct GraphSerde<std::chrono::duration<Rep, Period>> {
  using D = std::chrono::duration<Rep, Period>;
  static_assert(std::numeric_limits<Rep>::is_specialized, "durations need a standard arithmetic representation");
  static Result<void> serialize(const D& v, SerializeSession&, Sink& out) {
    if (v < D::zero()) return std::unexpected(detail::negative_duration());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(v);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(v - secs);
    QUON_TRY(out.write_u64(static_cast<uint64_t>(secs.count())));
    return out.write_u32(static_cast<uint32_t>(nanos.count()));
  }
  static Result<D> deserialize_raw(DeserializeSession&, Source& in) {
    auto secs = QUON_TRY(in.read_u64());
    auto nanos = QUON_TRY(in.read_u32());
    uint64_t s = secs;
    uint32_t ns = nanos;
    if (ns >= 1'000'000'000u) {
      if (__builtin_add_overflow(s, uint64_t{ns / 1'000'000'000u}, &s))
        return std::unexpected(detail::duration_overflow());
      ns %= 1'000'000'000u;
    }
    // Exact arithmetic in 128 bits, then the range of the target type.
    using std::nano;
    using Ratio = std::ratio_divide<nano, Period>;  // target ticks per nanosecond
    const __int128 total_ns = static_cast<__int128>(s) * 1'000'000'000 + ns;
    const __int128 ticks = total_ns * Ratio::num / Ratio::den;
    if (ticks > static_cast<__int128>(std::numeric_limits<Rep>::max())) {
      return std::unexpected(detail::duration_overflow());
    }
    return D(static_cast<Rep>(ticks));
  }
};

// UTC date-times: signed 64-bit nanoseconds since 1970-01-01T00:00:00 UTC.
// An instant outside that range cannot be written; reading rounds down to the
// time point's own precision.
template <class D>
struct GraphSerde<std::chrono::sys_time<D>> {
  using TP = std::chrono::sys_time<D>;
  using Period = typename D::period;
  static Result<void> serialize(const TP& v, SerializeSession&, Sink& out) {
    using Ratio = std::ratio_divide<Period, std::nano>;  // nanoseconds per tick
    const __int128 ns = static_cast<__int128>(v.time_since_epoch().count()) * Ratio::num / Ratio::den;
    if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
      return std::unexpected(detail::datetime_out_of_range());
    }
    return out.write_u64(static_cast<uint64_t>(static_cast<int64_t>(ns)));
  }
  static Result<TP> deserialize_raw(DeserializeSession&, Source& in) {
    auto raw = QUON_TRY(in.read_u64());
    const std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::nanoseconds(static_cast<int64_t>(raw))};
    return std::chrono::floor<D>(t);
  }
};

// ---------------------------------------------------------------------------
// Collections

namespace detail {
template <class T>
Result<uint64_t> read_count(Source& in) {
  auto n = QUON_TRY(in.read_u64());
  return check_count(n);
}
}  // namespace detail

template <class T, class A>
struct GraphSerde<std::vector<T, A>> {
  static Result<void> serialize(const std::vector<T, A>& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.size()));
    for (const T& e : v) QUON_TRY(write_value(s, out, e));
    return {};
  }
  static Result<std::vector<T, A>> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<T>(in));
    std::vector<T, A> v;
    v.reserve(reserve_bound(n, sizeof(T)));
    for (uint64_t i = 0; i < n; ++i) {
      auto e = QUON_TRY(read_value<T>(s, in));
      v.push_back(std::move(e));
    }
    return v;
  }
};

template <class T, class H, class Eq, class A>
struct GraphSerde<std::unordered_set<T, H, Eq, A>> {
  using Set = std::unordered_set<T, H, Eq, A>;
  static Result<void> serialize(const Set& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.size()));
    for (const T& e : v) QUON_TRY(write_value(s, out, e));
    return {};
  }
  static Result<Set> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<T>(in));
    Set v;
    v.reserve(reserve_bound(n, sizeof(T) + 2 * sizeof(void*)));
    for (uint64_t i = 0; i < n; ++i) {
      auto e = QUON_TRY(read_value<T>(s, in));
      v.insert(std::move(e));
    }
    return v;
  }
};

template <class K, class V, class H, class Eq, class A>
struct GraphSerde<std::unordered_map<K, V, H, Eq, A>> {
  using Map = std::unordered_map<K, V, H, Eq, A>;
  static Result<void> serialize(const Map& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.size()));
    for (const auto& [k, e] : v) {
      QUON_TRY(write_value(s, out, k));
      QUON_TRY(write_value(s, out, e));
    }
    return {};
  }
  static Result<Map> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<K>(in));
    Map v;
    v.reserve(reserve_bound(n, sizeof(K) + sizeof(V) + 2 * sizeof(void*)));
    for (uint64_t i = 0; i < n; ++i) {
      auto k = QUON_TRY(read_value<K>(s, in));
      auto e = QUON_TRY(read_value<V>(s, in));
      v.insert_or_assign(std::move(k), std::move(e));
    }
    return v;
  }
};

template <class T>
struct GraphSerde<infra::StableVec<T>> {
  static Result<void> serialize(const infra::StableVec<T>& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.len()));
    for (const T& e : v) QUON_TRY(write_value(s, out, e));
    return {};
  }
  static Result<infra::StableVec<T>> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<T>(in));
    auto v = infra::StableVec<T>::with_capacity(s.arena(), reserve_bound(n, sizeof(T)));
    for (uint64_t i = 0; i < n; ++i) {
      auto e = QUON_TRY(read_value<T>(s, in));
      v.push(std::move(e));
    }
    return v;
  }
};

template <class K, class Traits>
struct GraphSerde<infra::StableSet<K, Traits>> {
  using Set = infra::StableSet<K, Traits>;
  static Result<void> serialize(const Set& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.len()));
    for (const K& e : v) QUON_TRY(write_value(s, out, e));
    return {};
  }
  static Result<Set> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<K>(in));
    auto v = Set::with_capacity(s.arena(), reserve_bound(n, sizeof(K)));
    for (uint64_t i = 0; i < n; ++i) {
      auto e = QUON_TRY(read_value<K>(s, in));
      v.insert_check(std::move(e));
    }
    return v;
  }
};

template <class K, class V, class Traits>
struct GraphSerde<infra::StableMap<K, V, Traits>> {
  using Map = infra::StableMap<K, V, Traits>;
  static Result<void> serialize(const Map& v, SerializeSession& s, Sink& out) {
    QUON_TRY(out.write_u64(v.len()));
    for (const auto& entry : v) {
      QUON_TRY(write_value(s, out, entry.key));
      QUON_TRY(write_value(s, out, entry.value));
    }
    return {};
  }
  static Result<Map> deserialize_raw(DeserializeSession& s, Source& in) {
    auto n = QUON_TRY(detail::read_count<K>(in));
    auto v = Map::with_capacity(s.arena(), reserve_bound(n, sizeof(K) + sizeof(V)));
    for (uint64_t i = 0; i < n; ++i) {
      auto k = QUON_TRY(read_value<K>(s, in));
      auto e = QUON_TRY(read_value<V>(s, in));
      v.insert_check(std::move(k), std::move(e));
    }
    return v;
  }
};

}  // namespace quon::graph_serde
