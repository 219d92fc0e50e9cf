/*
 * Checks the dump functions end to end: text dumps against golden files, JSON by searching for
 * fragments, and syntax errors by their line prefix.
 */
#include "py/unit_dump.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "infra/testing/assert_ok.hpp"

namespace quon::py {
namespace {

// Binary mode keeps line breaks as stored, so offsets and comparisons are byte exact. A file that
// can't be opened reads as empty, so a missing golden file shows up as a mismatch.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// The dump of each testdata/NAME.py equals testdata/NAME.dump (run from this
// folder, as ctest does). To refresh a golden file after a deliberate change:
//   quon_unit_dump testdata/NAME.py > testdata/NAME.dump
TEST(UnitDump, GoldenFiles) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("testdata")) {
    if (entry.path().extension() != ".py") continue;
    ++seen;
    const std::string source = read(entry.path());
    std::filesystem::path golden = entry.path();
    golden.replace_extension(".dump");
    ast::Parser parser;
    auto file = analyse_source(parser, source);
    ASSERT_OK(file) << entry.path();
    EXPECT_EQ(dump_text(*file, source), read(golden)) << entry.path();
  }
  // Without this, a folder holding no .py files would pass having compared nothing.
  EXPECT_GE(seen, 2);
}

TEST(UnitDump, JsonListsUnitsWithTheirTextStarts) {
  ast::Parser parser;
  auto file = analyse_source(parser, "a = 1\nclass A:\n    pass\n");
  ASSERT_OK(file);
  const std::string json = dump_json(*file);
  // "a = 1\n" is six bytes, so the class starts at 6. The search stops before the hash value,
  // which leaves the digest unpinned.
  EXPECT_NE(json.find(R"({"ordinal":1,"start":6,"flags":2,"hash":")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"(,"text_start":6})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("text_len":)" + std::to_string(file->analysis.text.size()) + "}"), std::string::npos) << json;
}

TEST(UnitDump, SyntaxErrorsNameLineAndColumn) {
  ast::Parser parser;
  auto file = analyse_source(parser, "x = 1\ndef (:\n");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("2:", 0), 0u) << file.error().message();
}

}  // namespace
}  // namespace quon::py
