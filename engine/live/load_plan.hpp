// LoadPlan: which part of the test tree a vassal's pytest collects, and what
// loading it costs.
//
// The master's test selector builds the plan after selection and sends it in
// the vassal's start message; the vassal hands it out as its collect filter.
// `LoadEta` estimates a set of modules: how many, and the sum of their
// recorded load times, counted over each module and everything it imports,
// each module once per estimate.
//
// What a filtering vassal may leave out of its collection is only what the
// plan names in `unaffected`: test modules the selection knows, whose file
// the analysis loaded unmodified and whose baseline tests no change
// reaches. Anything else (a new test file, one the analysis could not load,
// a file of another kind) holds tests the selection knows nothing of and is
// collected.
//
// Compact encoding, fields in order:
//   filtered     one byte, 0 or 1
//   dirs         varint count, then each text (varint length, UTF-8)
//   files        the same (in set order)
//   all_eta      count, then time as seconds and nanoseconds (varints)
//   planned_eta  the same
//   unaffected   as dirs
//   import_checks  count, then each module's name and path (texts)
// An empty plan is eleven bytes: 00 00 00 00 00 00 00 00 00 00 00.
//
//   LoadPlan plan;
//   plan.filtered = true;
//   plan.add_planned_modules({"tests/test_a.py"}, "/w");   // files and dirs
//   plan.all_eta.add_module_deps(core, visited_all);
//   std::vector<uint8_t> buf;
//   infra::encode_into(plan, buf);
//   auto back = infra::decode<LoadPlan>(buf);   // no partial plan on error
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/addr_table.hpp"
#include "core/module.hpp"
#include "infra/codec.hpp"

namespace quon::live {

struct LoadEta {
  uint64_t count = 0;
  std::chrono::nanoseconds time{0};

  // Adds `module` and every module it imports, directly or not, that
  // `visited` does not hold yet, marking each. Import cycles end there.
  void add_module_deps(const core::ModuleCore* module, core::AddrSet<core::ModuleCore>& visited);

  bool operator==(const LoadEta&) const = default;
};

struct ImportCheck {
  std::string module;  // dotted name
  std::string path;    // the module's source file, absolute
  bool operator==(const ImportCheck&) const = default;
};

struct LoadPlan {
  bool filtered = false;
  // For every planned module: its path and each ancestor directory, joined to
  // the project root, without repeats.
  std::vector<std::string> dirs;
  std::set<std::string> files;  // relative paths of the planned test modules
  LoadEta all_eta;
  LoadEta planned_eta;
  // The test modules known unaffected, joined to the project root: the only
  // files the vassal's collection may leave out.
  std::vector<std::string> unaffected;
  // Modules of the project whose changes touch what runs when they are
  // imported, in the order found: the vassal imports each before it
  // collects, and one that raises leaves its importers to be collected and
  // selected (their collection fails as it would without the plan).
  std::vector<ImportCheck> import_checks;

  // Adds the modules at `rel_paths` (relative to `root`) to `files`, and
  // their paths and ancestor directories to `dirs`.
  void add_planned_modules(std::span<const std::string> rel_paths, const std::filesystem::path& root);

  bool operator==(const LoadPlan&) const = default;
};

}  // namespace quon::live

template <>
struct quon::infra::Codec<quon::live::LoadEta> {
  static constexpr size_t min_size = 3;
  static void write(CodecWriter& w, const quon::live::LoadEta& e);
  // A time whose seconds do not fit the nanosecond clock is invalid data.
  static Result<void> read(CodecReader& r, quon::live::LoadEta& e);
};

template <>
struct quon::infra::Codec<quon::live::LoadPlan> {
  static constexpr size_t min_size = 11;
  static void write(CodecWriter& w, const quon::live::LoadPlan& p);
  static Result<void> read(CodecReader& r, quon::live::LoadPlan& p);
};
