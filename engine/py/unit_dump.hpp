// Analysing one source file on its own, outside a Python session, and
// printing its code units: for the dump tool (quon_unit_dump), the golden
// tests and the benchmark.
//
// A `StandaloneModule` holds an arena and a module record of its own (module
// name as given, project root "standalone") so that the analyzer can append
// units to it; nothing is bound (the base `AnalysisHooks`).
#pragma once

#include <string>
#include <string_view>

#include "core/module.hpp"
#include "core/record_store.hpp"
#include "infra/error.hpp"
#include "infra/stable_alloc.hpp"
#include "py/ast/ast.hpp"
#include "py/ast/parser.hpp"
#include "py/ast_analyzer.hpp"

namespace quon::py {

class StandaloneModule {
 public:
  // An empty source module `name` at `rel_path`, sized for `source`.
  StandaloneModule(std::string_view name, std::string_view rel_path, std::string_view source);
  StandaloneModule(const StandaloneModule&) = delete;
  StandaloneModule& operator=(const StandaloneModule&) = delete;

  core::FileModuleCore& module() { return *module_; }
  core::RecordStore& store() { return store_; }

 private:
  infra::StableAllocHandle arena_;
  core::RecordStore store_;
  core::FileModuleCore* module_ = nullptr;
};

// One file analysed: its units live in `module`.
struct AnalysedFile {
  std::unique_ptr<StandaloneModule> holder;
  ModuleAnalysis analysis;
  core::FileModuleCore& module() const { return holder->module(); }
};

// Parses and analyses `source`; a syntax error is the parser's message with
// its line and column ("LINE:COL: MESSAGE").
infra::Result<AnalysedFile> analyse_source(ast::Parser& parser, std::string_view source,
                                           std::string_view module_name = "m", const AnalyzerOptions& options = {});

// The 16 bytes of a unit hash in hexadecimal (the reference digest's order).
std::string hash_hex(infra::u128 hash);
// "function|class|..." for the unit flags, "-" for none.
std::string flags_text(uint8_t flags);

// The text view: per unit a header line
//   "unit #ORDINAL start OFFSET (LINE:COL) flags FLAGS hash HEX"
// followed by the unit's canonical text, each line behind "  | " with its
// end marked by "$" (so trailing spaces show).
std::string dump_text(const AnalysedFile& file, std::string_view source);
// One JSON object: {"units": [{"ordinal", "start", "flags", "hash",
// "text_start"}...], "text_len": N}.
std::string dump_json(const AnalysedFile& file);

}  // namespace quon::py
