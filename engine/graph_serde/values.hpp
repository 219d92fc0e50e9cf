// Small value types that the graph stream and the schema type hash know how to
// write and describe: a mutable cell, a key compared by address, a UUID, and
// the description of a plain enumeration; UUID types join by declaration.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/stable_map.hpp"

namespace quon::graph_serde {

// A field that may change while the record holding it is shared. In the
// stream it is its content; in the schema it writes nothing of its own but is
// a type of its own (it takes an ordinal of the type register).
template <class T>
struct Cell {
  mutable T value;

  Cell() = default;
  explicit Cell(T v) : value(std::move(v)) {}
  T& get() const { return value; }
  void set(T v) const { value = std::move(v); }
};

// A reference used as a key and compared by the address it holds, such as
// `ByAddress<const SymbolCore*>` in a set of symbols.
template <class P>
struct ByAddress {
  P ptr;
  bool operator==(const ByAddress&) const = default;
};

// UUID types take part by declaring themselves, given a member
// `std::array<uint8_t, 16> bytes` in the order of the canonical text form:
//   template <> inline constexpr bool is_uuid_v<jobs::Uuid> = true;
// The stream writes the 16 bytes; the schema describes them as "(Uuid)".
template <class T>
inline constexpr bool is_uuid_v = false;
template <class T>
concept UuidValue = is_uuid_v<T> && requires(T& u) {
  { u.bytes } -> std::same_as<std::array<uint8_t, 16>&>;
};

// The description of a plain enumeration whose values are the positions of
// its alternatives, 0 to n-1, for the stream (one byte) and the schema:
//
//   template <> struct EnumInfo<Color> {
//     static constexpr std::string_view name = "Color";
//     static constexpr std::array<std::string_view, 3> alternatives = {"RED", "GREEN", "BLUE"};
//   };
//
// tracer/types/span_result_serde.hpp describes SpanResult so, from its table
// of names.
template <class E>
struct EnumInfo;

}  // namespace quon::graph_serde

template <class P>
struct std::hash<quon::graph_serde::ByAddress<P>> {
  size_t operator()(const quon::graph_serde::ByAddress<P>& k) const noexcept { return std::hash<const void*>()(k.ptr); }
};

// Stable maps and sets key ByAddress by the address.
template <class P>
struct quon::infra::StableKey<quon::graph_serde::ByAddress<P>> {
  static uint64_t hash(const quon::graph_serde::ByAddress<P>& k) { return IdentityKey::hash(k.ptr); }
  static uint64_t hash(const void* p) { return IdentityKey::hash(p); }
  static bool equal(const quon::graph_serde::ByAddress<P>& a, const quon::graph_serde::ByAddress<P>& b) {
    return a.ptr == b.ptr;
  }
  static bool equal(const quon::graph_serde::ByAddress<P>& a, const void* p) { return a.ptr == p; }
};
