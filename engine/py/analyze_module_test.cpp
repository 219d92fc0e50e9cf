#include "py/analyze_module.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/log.hpp"
#include "py/ast/parser.hpp"
#include "py/module_record.hpp"
#include "py/testing/analyse.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;

constexpr std::string_view SOURCE =
    "import os\n"
    "class A:\n"
    "    def m(self):\n"
    "        pass\n"
    "try:\n"
    "    x = 1\n"
    "except E:\n"
    "    def h():\n"
    "        pass\n"
    "else:\n"
    "    def g():\n"
    "        pass\n";

// "<start>:<first unit's start>" of a code object and its children, depth first.
void code_tree(const CodeObject& code, const std::string& prefix, std::vector<std::string>& out) {
  auto units = code.units.borrow();
  std::string line = fmt::format("{} {}..{} units", prefix, code.range.start, code.range.end);
  for (const core::CodeUnit* u : *units) line += fmt::format(" #{}", u->ordinal);
  out.push_back(line);
  size_t i = 0;
  for (const CodeObject* child : code.children) code_tree(*child, fmt::format("{}.{}", prefix, i++), out);
}

TEST(AnalyzeModuleTest, SourceModulesGetTheAnalyzersUnitsAndCodeObjects) {
  PyProject p;
  p.file("m.py", SOURCE);
  p.open();
  auto m = p.by_name("m");
  ASSERT_TRUE(m) << m.error().to_string();
  PySourceModule& src = *m->as_source();

  // The same units and hashes as the analysis on its own.
  auto alone = testing::analyse(SOURCE);
  const core::FileModuleCore& file = *src.file_module->core;
  ASSERT_EQ(file.units.len(), alone.module().units.len());
  for (size_t i = 0; i < file.units.len(); ++i) {
    EXPECT_EQ(file.units.at(i)->start, alone.module().units.at(i)->start) << i;
    EXPECT_EQ(file.units.at(i)->flags, alone.module().units.at(i)->flags) << i;
    EXPECT_EQ(file.units.at(i)->hash, alone.module().units.at(i)->hash) << i;
  }

  // Code objects: the class and its method, then the try's else body (g)
  // before its handler (h), as the interpreter compiles them. Units:
  // #0 import, #1 class A, #2 m, #3 try, #4 x = 1, #5 def h, #6 def g.
  std::vector<std::string> tree;
  code_tree(*src.code_object, "0", tree);
  EXPECT_EQ(tree, (std::vector<std::string>{
                      "0 0..0 units #0 #1 #3 #4 #5 #6",
                      "0.0 10..48 units #1 #2",
                      "0.0.0 23..48 units #2",
                      "0.1 110..131 units #6",
                      "0.2 78..99 units #5",
                  }));
  EXPECT_EQ(src.next_code_object, 5u);
  EXPECT_EQ(src.code_object->unit_at_pos(115), file.units.at(6));
}

TEST(AnalyzeModuleTest, ASecondAnalysisLeavesTheUnitsAlone) {
  PyProject p;
  p.file("m.py", "x = 1\ny = 2\n");
  PySession& s = p.open();
  auto m = p.by_name("m");
  ASSERT_TRUE(m) << m.error().to_string();
  PySourceModule& src = *m->as_source();
  const core::FileModuleCore& file = *src.file_module->core;
  ASSERT_EQ(file.units.len(), 2u);
  const infra::u128 first = file.units.at(0)->hash;
  auto tree = ast::parse_module("x = 3\n");
  ASSERT_TRUE(tree);
  log::Capture logs;
  analyze_module(s, src, *tree);
  EXPECT_EQ(file.units.len(), 2u);
  EXPECT_EQ(file.units.at(0)->hash, first);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_NE(logs.events()[0].message.find("module analysed twice"), std::string::npos);
}

}  // namespace
}  // namespace quon::py
