// Identity hashes: content-derived ids that recognise the same thing across
// runs and machines.
//
// - `ModuleHash` (16 bytes) identifies a source module by its project URI, its
//   path relative to the project root and its source text: the first 16 bytes
//   of BLAKE3 over project, "/", path, one zero byte, source. Moving the
//   project on disk keeps it; moving the module or changing its source does not.
// - `GitHash` (20 bytes) is the git blob id of a file's content: SHA-1 over
//   "blob <length>\0" and the content, as `git hash-object` gives it.
//
// In the graph stream both are their bytes as they are; in the schema they are
// records with one byte-array field `hash`. In the compact message encoding a
// `ModuleHash` is its 16 bytes (`codec_fields`).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph_serde/graph_serde.hpp"
#include "graph_serde/type_hash.hpp"

namespace quon::graph_serde {

struct ModuleHash {
  std::array<uint8_t, 16> hash{};

  // The hash of a module at `path` (bytes, relative to the project root) in
  // the project `project` (the root's URI) with source text `source`.
  static ModuleHash create(std::string_view project, std::string_view path, std::string_view source);

  // 32 lower-case hexadecimal digits, in byte order.
  std::string to_string() const;

  auto operator<=>(const ModuleHash&) const = default;

  auto codec_fields() { return std::tie(hash); }
  auto codec_fields() const { return std::tie(hash); }

  Result<void> serialize(SerializeSession&, Sink& out) const { return out.write(hash.data(), hash.size()); }
  static Result<ModuleHash> deserialize_raw(DeserializeSession&, Source& in) {
    ModuleHash h;
    QUON_TRY(in.read_exact(h.hash.data(), h.hash.size()));
    return h;
  }
  static void hash_type(TypeHasher& h) { h.record("ModuleHash").field<std::array<uint8_t, 16>>("hash").end(); }
};

struct GitHash {
  std::array<uint8_t, 20> hash{};

  // The git blob id of `content`.
  static GitHash blob(std::span<const uint8_t> content);
  static GitHash blob(std::string_view content) {
    return blob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  }

  // 40 lower-case hexadecimal digits, as git prints object ids.
  std::string to_string() const;

  auto operator<=>(const GitHash&) const = default;

  Result<void> serialize(SerializeSession&, Sink& out) const { return out.write(hash.data(), hash.size()); }
  static Result<GitHash> deserialize_raw(DeserializeSession&, Source& in) {
    GitHash h;
    QUON_TRY(in.read_exact(h.hash.data(), h.hash.size()));
    return h;
  }
  static void hash_type(TypeHasher& h) { h.record("GitHash").field<std::array<uint8_t, 20>>("hash").end(); }
};

}  // namespace quon::graph_serde

template <>
struct std::hash<quon::graph_serde::ModuleHash> {
  size_t operator()(const quon::graph_serde::ModuleHash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.hash.data(), sizeof v);
    return v;
  }
};
template <>
struct std::hash<quon::graph_serde::GitHash> {
  size_t operator()(const quon::graph_serde::GitHash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.hash.data(), sizeof v);
    return v;
  }
};

// Display and debug text of a ModuleHash (and of a GitHash): the hexadecimal digits.
template <>
struct fmt::formatter<quon::graph_serde::ModuleHash> : fmt::formatter<std::string_view> {
  auto format(const quon::graph_serde::ModuleHash& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quon::graph_serde::GitHash> : fmt::formatter<std::string_view> {
  auto format(const quon::graph_serde::GitHash& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
