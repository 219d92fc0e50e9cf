/*
 * Turns one source text into code units and renders them as text or JSON. analyse_source parses
 * first and builds a StandaloneModule only when that succeeds; the analyzer then appends its units
 * there. The result carries both the module and the analysis, since the dump functions take
 * positions, flags and hashes from the first and canonical text from the second, matched by unit
 * index.
 */
#include "py/unit_dump.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/code_unit.hpp"
#include "env/roots/source_root.hpp"
#include "infra/hex.hpp"
#include "py/ast/dump.hpp"

namespace quon::py {

namespace {

constexpr std::string_view STANDALONE_ROOT = "standalone";

// Both results count from 1 and the column counts bytes, not characters. In "x = 1\ndef (:\n",
// offset 10 passes the line break at 5, so start becomes 6 and the result is {2, 5}.
std::pair<uint32_t, uint32_t> line_col(std::string_view src, uint32_t offset) {
  uint32_t line = 1;
  uint32_t start = 0;
  for (uint32_t i = 0; i < offset && i < src.size(); ++i) {
    if (src[i] == '\n') line += 1, start = i + 1;
  }
  return {line, offset - start + 1};
}

}  // namespace

// The store allocates from the arena, so arena_ has to be initialised before store_. An empty name
// falls back to "m".
StandaloneModule::StandaloneModule(std::string_view name, std::string_view rel_path, std::string_view source)
    : arena_(infra::StableAlloc::create()), store_(*arena_) {
  env::SourceRootRegistry::init();
  const env::SourceRootRef root =
      env::SourceRootRegistry::global().intern(env::SourceRoot::uri(std::string(STANDALONE_ROOT)));
  core::ModuleEnv* env = store_.make<core::ModuleEnv>(*arena_);
  auto init = core::ModuleInit::resolved(name.empty() ? "m" : name, env);
  core::ModuleCore* inner = store_.make<core::ModuleCore>(
      core::ModuleCore::create(*arena_, *init, env::RootedPathBuf{std::string(rel_path), root},
                               core::ModuleHash::create(STANDALONE_ROOT, rel_path, source)));
  // Source offsets are 32 bits wide; a longer source is clamped to UINT32_MAX instead of wrapping
  // to a small size.
  const auto size = static_cast<uint32_t>(std::min<size_t>(source.size(), UINT32_MAX));
  module_ = store_.make<core::FileModuleCore>(*arena_, inner, core::SourceOffset{size}, core::GitHash{});
}

infra::Result<AnalysedFile> analyse_source(ast::Parser& parser, std::string_view source, std::string_view module_name,
                                           const AnalyzerOptions& options) {
  auto tree = parser.parse_module(source);
  if (!tree) {
    const auto [line, col] = line_col(source, tree.error().range.start);
    return std::unexpected(infra::Error::invalid_data(fmt::format("{}:{}: {}", line, col, tree.error().message)));
  }
  AnalysedFile out;
  // The holder sits behind a pointer, so moving the AnalysedFile leaves the module, its arena and
  // its units at the same addresses.
  out.holder = std::make_unique<StandaloneModule>(module_name, fmt::format("{}.py", module_name), source);
  AnalysisHooks hooks;
  auto analysis = QUON_TRY(analyze_tree(*tree, out.holder->store(), out.holder->module(), hooks, options));
  out.analysis = std::move(analysis);
  return out;
}

std::string hash_hex(infra::u128 hash) {
  // Bytes are taken in memory order, not as a number: on a little-endian machine the value 1 gives
  // "01" followed by thirty zeros.
  uint8_t bytes[16];
  std::memcpy(bytes, &hash, 16);
  return infra::to_hex(bytes);
}

std::string flags_text(uint8_t flags) {
  // Table order fixes the order of names in the output. A bit without an entry here prints
  // nothing, and alone it yields "-".
  static constexpr std::pair<uint8_t, std::string_view> names[] = {{core::CodeUnit::FUNCTION, "function"},
                                                                   {core::CodeUnit::CLASS, "class"},
                                                                   {core::CodeUnit::REGISTRY_SPLIT, "registry"},
                                                                   {core::CodeUnit::REGISTRY_MEMBER, "registry-member"},
                                                                   {core::CodeUnit::DICT_DISPLAY, "dict"},
                                                                   {core::CodeUnit::OUTSIDE_WRITES, "outside-writes"},
                                                                   {core::CodeUnit::PROCESS_WRITES, "process-writes"},
                                                                   {core::CodeUnit::CLASS_WRITES, "class-writes"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "-" : out;
}

// `source` must be the text that was analysed, because unit starts are offsets into it.
std::string dump_text(const AnalysedFile& file, std::string_view source) {
  std::string out;
  const auto& units = file.module().units;
  for (size_t i = 0; i < units.len(); ++i) {
    const core::CodeUnit* u = units.at(i);
    const auto [line, col] = line_col(source, u->start.value);
    out += fmt::format("unit #{} start {} ({}:{}) flags {} hash {}\n", u->ordinal, u->start.value, line, col,
                       flags_text(u->flags), hash_hex(u->hash));
    std::string_view text = file.analysis.unit_text(i);
    // Canonical text "a\nb" prints as "a$" and then "b  (no newline)"; a unit with empty text
    // prints its header alone.
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line_text = text.substr(0, nl);
      out += fmt::format("  | {}{}\n", line_text, nl == std::string_view::npos ? "  (no newline)" : "$");
      // Leaving here matters: npos + 1 wraps to 0, so the remove_prefix below would drop nothing
      // and the loop would not end.
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return out;
}

// The output must begin with a bare "{" and have no line break at its end: quon_unit_dump strips
// that first character to splice the object behind its "path" key and adds the newline itself.
std::string dump_json(const AnalysedFile& file) {
  std::string out = "{\"units\":[";
  const auto& units = file.module().units;
  for (size_t i = 0; i < units.len(); ++i) {
    const core::CodeUnit* u = units.at(i);
    if (i != 0) out += ',';
    out += fmt::format(R"({{"ordinal":{},"start":{},"flags":{},"hash":"{}","text_start":{}}})", u->ordinal,
                       u->start.value, u->flags, hash_hex(u->hash), file.analysis.unit_text_starts.at(i));
  }
  out += fmt::format("],\"text_len\":{}}}", file.analysis.text.size());
  return out;
}

}  // namespace quon::py
