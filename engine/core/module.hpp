// The module side of the program graph: import environments, module records,
// source-module records and the name tables of a module.
//
// All records live in the arena of the graph's owner for the arena's lifetime
// and refer to one another by plain pointers; several records may point at one
// record (many modules share a `ModuleEnv`, code units and collectors point at
// the symbols a scope defines). Texts are interned arena strings, so equal
// names have one address.
//
//   ModuleEnv        the import path a module was found through
//   ModuleCore       every module, with or without source
//   FileModuleCore   the extra record of a module loaded from source: size,
//                    blob id, line-probe offsets and the code units
//   ScopeCore        the names bound in a scope and its nested scopes
//   SymbolCore       one bound name
//
// Fields documented as "changes" may change while the record is shared (the
// stream schema treats them as mutable cells); the others are fixed once the
// record is in the arena. Records are used by one thread at a time: the one
// holding the live session's lock.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/addr_table.hpp"
#include "env/roots/source_root.hpp"
#include "graph_serde/identity_hashes.hpp"
#include "infra/error.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"

namespace quon::core {

using graph_serde::GitHash;
using graph_serde::ModuleHash;

struct CodeUnit;

// A byte offset into a module's source text, or a length of such a text.
struct SourceOffset {
  uint32_t value = 0;

  auto operator<=>(const SourceOffset&) const = default;
  // "SourceOffset(42)".
  std::string debug_string() const;
};

// One directory of an import path.
struct ImportDir {
  env::SourceRootRef source_root;
  std::filesystem::path rel_path;  // relative to source_root
};

// The 16-byte identity of an import environment by its project directories.
using EnvHash = std::array<uint8_t, 16>;

// The ordered list of directories searched for modules.
struct ModuleEnv {
  infra::StableVec<ImportDir*> import_path;

  explicit ModuleEnv(infra::StableAlloc& arena) : import_path(arena) {}

  // BLAKE3 over the project (`Uri`) directories of the import path in order:
  // for each, the project URI, a zero byte, the relative path, a zero byte.
  // Other directories contribute nothing. Computed on demand, never stored; it
  // pairs a baseline environment with the current one.
  EnvHash hash() const;
};

// One bound name of a scope.
struct SymbolCore {
  static constexpr uint16_t EXPORTED = 0x0001;  // listed in the module's "__all__"
  // Changed in place by some unit (an item assigned, a container method, an
  // attribute of its value set): a registry or other container that code
  // fills, as opposed to a name that is only rebound (a counter).
  static constexpr uint16_t FILLED = 0x0002;

  std::string_view name;  // interned
  uint16_t flags = 0;

  // Whether a star import of the module binds this symbol.
  bool exported() const { return (flags & EXPORTED) != 0; }
};

// A scope's name table: the names bound in it, each once, and nested scopes by
// name. Both tables live in the arena and keep insertion order.
struct ScopeCore {
  using Defs = infra::StableSet<SymbolCore*, infra::ByName<SymbolCore, &SymbolCore::name>>;

  Defs defs;
  infra::StableMap<std::string_view, ScopeCore> own_children;

  explicit ScopeCore(infra::StableAlloc& arena) : defs(arena), own_children(arena) {}

  // The symbol bound under `name`, or null.
  SymbolCore* find(std::string_view name) const {
    const auto* s = defs.get_key_value(name);
    return s != nullptr ? *s : nullptr;
  }
};

// What is known of a module before its record exists.
struct ModuleInit {
  std::string_view name;  // never empty
  ModuleEnv* env = nullptr;
  uint8_t flags = 0;

  // An init with flags 0. An empty name is refused with "ModuleInit requires
  // a non-empty name".
  static infra::Result<ModuleInit> create(std::string_view name, ModuleEnv* env);
  // As the resolver makes it: `ENTRYPOINT` set when the name is "__main__".
  static infra::Result<ModuleInit> resolved(std::string_view name, ModuleEnv* env);
};

// The record of every module, with or without source.
struct ModuleCore {
  // Bits of `flags`; the other bits stay 0.
  static constexpr uint8_t DYNAMIC_IMPORT = 0x01;  // wrapped in a module proxy by the sensor
  static constexpr uint8_t ENTRYPOINT = 0x02;      // created under the name "__main__"
  static constexpr uint8_t TEST_FILE = 0x04;       // conftest.py, test_*, *_test.py
  static constexpr uint8_t PROJECT_DIR = 0x08;     // a project directory without source
  // A load of the module ran without the sensor's records (its load or
  // instrumentation fell back to the plain code): what its code did is not
  // known, so every test that reached it is selected against this graph.
  static constexpr uint8_t UNTRACED = 0x10;
  // A load of the module ran while a test (or a fixture it set up) ran: the
  // tests imported it themselves, where the collection had not.
  static constexpr uint8_t LOADED_IN_TEST = 0x20;

  std::string_view name;                  // dotted, interned, never empty
  env::SourceRootRef root;                // root of the module's location
  ModuleEnv* env = nullptr;               // the environment it was found through
  std::filesystem::path rel_path;         // source file ("__init__.py" for a package), or directory / compiled file
  ModuleHash hash{};                      // supplied by the creator
  uint8_t flags = 0;                      // changes
  ScopeCore symtable;                     // the top-level scope
  std::chrono::nanoseconds load_time{0};  // changes; zero until the loader sets it
  AddrSet<ModuleCore> imported_mods;      // changes; never the module itself

  // An empty record whose tables live in `arena`, to be filled in (a stream
  // reader makes records this way).
  explicit ModuleCore(infra::StableAlloc& arena) : symtable(arena) {}

  // The record of `init` at `location` (taken over): name interned in `arena`,
  // env and flags from `init`, an empty symtable, zero load time and no
  // imported modules. The caller places it in the arena.
  static ModuleCore create(infra::StableAlloc& arena, const ModuleInit& init, env::RootedPathBuf location,
                           ModuleHash hash);

  env::RootedPath location() const { return env::RootedPath{root, rel_path.native()}; }
  // The directory in which child modules are searched: the parent of
  // `rel_path` when its last component is "__init__.py", else `rel_path`.
  env::RootedPath package_path() const;
  // The part of `name` after its last "." (empty when it ends with "."), or
  // the whole name.
  std::string_view leaf_name() const;
};

// Whether a source file of this name is a test file (`TEST_FILE`): exactly
// "conftest.py", or a name beginning with "test_" or ending with "_test.py".
bool is_test_file_name(std::string_view file_name);

// The extra record of a module loaded from source.
struct FileModuleCore {
  ModuleCore* inner = nullptr;          // the module record
  SourceOffset size;                    // changes; length of the source text in bytes
  GitHash git_hash{};                   // git blob id of the source text
  std::vector<uint32_t> probe_offsets;  // changes; source offset of each line probe, by probe ordinal
  infra::StableVec<CodeUnit*> units;    // in source order; a unit's ordinal is its index
  bool allow_dyn_attrs = false;         // changes; the module defines "__getattr__"

  explicit FileModuleCore(infra::StableAlloc& arena) : units(arena) {}
  FileModuleCore(infra::StableAlloc& arena, ModuleCore* inner, SourceOffset size, GitHash git_hash)
      : inner(inner), size(size), git_hash(git_hash), units(arena) {}

  // The record the live session makes when it loads `source` for `inner`: its
  // length and blob id, no probes, no units. A source of 4 GiB or more does
  // not fit a source offset and is refused.
  static infra::Result<FileModuleCore> from_source(infra::StableAlloc& arena, ModuleCore* inner,
                                                   std::string_view source);

  // The unit with this ordinal, or null.
  CodeUnit* unit(uint32_t ordinal) const {
    CodeUnit* const* u = units.get(ordinal);
    return u != nullptr ? *u : nullptr;
  }

  // Checks that the units fit the module: each belongs to it, has its index as
  // ordinal, and the starts never decrease and stay within the size. A graph
  // read from outside the process is checked before its units are used.
  infra::Result<void> check_units() const;

  // The module's relative path as shown in messages.
  std::string path_text() const;
};

}  // namespace quon::core

template <>
struct fmt::formatter<quon::core::SourceOffset> : fmt::formatter<std::string_view> {
  auto format(quon::core::SourceOffset o, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(o.debug_string(), ctx);
  }
};
