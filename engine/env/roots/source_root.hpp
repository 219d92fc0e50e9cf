// Source roots: which tree a path lives in, and paths named relative to one.
//
// Every file the engine talks about is named by a source root and a path
// relative to it, never by an absolute path, so that a program graph saved on
// one machine (or in one checkout) names the same files when it is loaded in
// another. A root is the file system as a whole (`System`), the interpreter's
// dependencies directory (`DepsDir`), one project of the workspace identified
// by its project URI (`Uri`), or none of these (`Unknowns`, also the root of a
// project whose URI is empty). The workspace maps a root to its directory on
// this machine.
//
// Roots are interned in the process-wide `SourceRootRegistry`, so each distinct
// root exists once and a `SourceRootRef` compares and hashes by address:
//
//   SourceRootRegistry::init();                      // once, by the workspace
//   SourceRootRef r = SourceRootRegistry::global().intern(SourceRoot::uri("gh/acme"));
//   RootedPathBuf p{"pkg/mod.py", r};
//   fmt::print("{}", p.as_path());                   // Uri(gh/acme):pkg/mod.py
//
// Interned records are never freed or changed; references may be copied and
// shared between threads freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/error.hpp"

namespace quon::graph_serde {
template <class T>
struct GraphSerde;
}

namespace quon::env {

// The value of a source root. Plain data: the URI text is owned.
class SourceRoot {
 public:
  // The variant numbers are those of the graph stream.
  enum class Kind : uint8_t { System = 0, DepsDir = 1, Uri = 2, Unknowns = 3 };

  static SourceRoot system() { return SourceRoot(Kind::System, {}); }
  static SourceRoot deps_dir() { return SourceRoot(Kind::DepsDir, {}); }
  static SourceRoot uri(std::string uri) { return SourceRoot(Kind::Uri, std::move(uri)); }
  static SourceRoot unknowns() { return SourceRoot(Kind::Unknowns, {}); }

  Kind kind() const { return kind_; }
  bool is_uri() const { return kind_ == Kind::Uri; }
  // The project URI of a `Uri` root; empty for the other kinds.
  const std::string& uri_text() const { return uri_; }

  // "System", "DepsDir", "Uri(<uri>)" or "Unknowns".
  std::string to_string() const;
  // The variant name alone: "System", "DepsDir", "Uri", "Unknowns".
  static std::string_view kind_name(Kind kind);

 private:
  SourceRoot(Kind kind, std::string uri) : kind_(kind), uri_(std::move(uri)) {}
  Kind kind_;
  std::string uri_;
};

// A reference to an interned root record. Equal exactly when both point at the
// same record, which for interned records is equality of value.
class SourceRootRef {
 public:
  // The fixed `Unknowns` record, so that records holding a reference can be
  // made empty and filled in later (as a stream reader does). Needs no
  // registry.
  SourceRootRef();

  // The record; never null for a reference handed out by the registry.
  const SourceRoot& operator*() const { return *p_; }
  const SourceRoot* operator->() const { return p_; }
  const SourceRoot* get() const { return p_; }
  SourceRoot::Kind kind() const { return p_->kind(); }

  bool operator==(const SourceRootRef&) const = default;

  // The text form of the record.
  std::string to_string() const { return p_->to_string(); }
  // The debug form: SourceRootRef(System), SourceRootRef(Uri("gh/acme")).
  std::string debug_string() const;

 private:
  friend class SourceRootRegistry;
  friend struct graph_serde::GraphSerde<SourceRootRef>;
  explicit SourceRootRef(const SourceRoot* p) : p_(p) {}
  const SourceRoot* p_;
};

// The process-wide registry of roots.
class SourceRootRegistry {
 public:
  // Creates the global registry unless it exists. Safe to call from any
  // thread, any number of times.
  static void init();
  // The global registry. Calling it before `init` stops the process with
  // "SourceRootRegistry not initialized - call init() first".
  static SourceRootRegistry& global();
  // The global registry, or null before `init`.
  static SourceRootRegistry* try_global();

  // The permanent record equal to `root`. Known URIs take a shared lock and
  // one lookup; a new URI takes the exclusive lock once. Never fails; an empty
  // URI is logged as an error and interned all the same.
  SourceRootRef intern(SourceRoot root);

  // The three fixed records; they exist before and without the registry.
  static SourceRootRef system();
  static SourceRootRef deps_dir();
  static SourceRootRef unknowns();

  // Number of interned URI records, for tests.
  size_t uri_count() const;

  SourceRootRegistry();
  SourceRootRegistry(const SourceRootRegistry&) = delete;
  SourceRootRegistry& operator=(const SourceRootRegistry&) = delete;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<const SourceRoot>, TextHash, std::equal_to<>> uris_;
};

struct RootedPathBuf;

// A path relative to a source root, borrowing the path text. For `System` the
// path is the absolute path itself.
struct RootedPath {
  SourceRootRef root;
  std::string_view rel_path;

  RootedPathBuf to_owned() const;
  // "<root>:<rel_path>", with bytes that are not UTF-8 shown lossily.
  std::string to_string() const;
  bool operator==(const RootedPath&) const = default;
};

// The owned form of a rooted path.
struct RootedPathBuf {
  std::filesystem::path rel_path;
  SourceRootRef root;

  RootedPath as_path() const { return RootedPath{root, rel_path.native()}; }
  std::string to_string() const { return as_path().to_string(); }
  bool operator==(const RootedPathBuf&) const = default;

  // A rooted path that arrived from outside this process (a stored baseline, a
  // worker's payload): `Uri` and `DepsDir` paths must be relative and must not
  // climb above their root with "..". `System` and `Unknowns` paths are taken
  // as they are.
  static infra::Result<RootedPathBuf> checked(SourceRootRef root, std::string_view rel_path);
};

// The check of `RootedPathBuf::checked` alone: success, or an invalid-data
// error naming the path.
infra::Result<void> check_rel_path(SourceRootRef root, std::string_view rel_path);

}  // namespace quon::env

template <>
struct std::hash<quon::env::SourceRootRef> {
  size_t operator()(quon::env::SourceRootRef r) const { return std::hash<const void*>{}(r.get()); }
};

template <>
struct fmt::formatter<quon::env::SourceRoot> : fmt::formatter<std::string_view> {
  auto format(const quon::env::SourceRoot& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quon::env::SourceRootRef> : fmt::formatter<std::string_view> {
  auto format(quon::env::SourceRootRef r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quon::env::RootedPath> : fmt::formatter<std::string_view> {
  auto format(const quon::env::RootedPath& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quon::env::RootedPathBuf> : fmt::formatter<std::string_view> {
  auto format(const quon::env::RootedPathBuf& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
