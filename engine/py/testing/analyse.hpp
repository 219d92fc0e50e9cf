// Test helpers: analyse a source text and look at its units.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "infra/testing/assert_ok.hpp"
#include "py/unit_dump.hpp"

namespace quon::py::testing {

// Parses and analyses `source`; a parse or analysis failure fails the test
// (and returns an empty module).
inline AnalysedFile analyse(std::string_view source, const AnalyzerOptions& options = {}) {
  ast::Parser parser;
  auto file = analyse_source(parser, source, "m", options);
  EXPECT_OK(file) << source;
  if (!file) return AnalysedFile{std::make_unique<StandaloneModule>("m", "m.py", ""), {}};
  return std::move(*file);
}

// Parses and analyses `source` with `hooks`, for tests of what the analyzer
// asks of them; a parse or analysis failure fails the test.
inline void analyse_with(std::string_view source, AnalysisHooks& hooks, const AnalyzerOptions& options = {}) {
  ast::Parser parser;
  auto tree = parser.parse_module(source);
  EXPECT_OK(tree) << source;
  if (!tree) return;
  StandaloneModule m("m", "m.py", source);
  EXPECT_OK(analyze_tree(*tree, m.store(), m.module(), hooks, options)) << source;
}

inline std::vector<infra::u128> hashes(const AnalysedFile& f) {
  std::vector<infra::u128> out;
  for (size_t i = 0; i < f.module().units.len(); ++i) out.push_back(f.module().units.at(i)->hash);
  return out;
}

inline std::vector<std::string> unit_texts(const AnalysedFile& f) {
  std::vector<std::string> out;
  for (size_t i = 0; i < f.module().units.len(); ++i) out.emplace_back(f.analysis.unit_text(i));
  return out;
}

}  // namespace quon::py::testing
