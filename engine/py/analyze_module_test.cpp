#include "py/analyze_module.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/ast/parser.hpp"
#include "py/module_record.hpp"
#include "py/symbol_dump.hpp"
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
  ASSERT_OK(m);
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
  ASSERT_OK(m);
  PySourceModule& src = *m->as_source();
  const core::FileModuleCore& file = *src.file_module->core;
  ASSERT_EQ(file.units.len(), 2u);
  const infra::u128 first = file.units.at(0)->hash;
  auto tree = ast::parse_module("x = 3\n");
  ASSERT_OK(tree);
  log::Capture logs;
  analyze_module(s, src, *tree);
  EXPECT_EQ(file.units.len(), 2u);
  EXPECT_EQ(file.units.at(0)->hash, first);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_NE(logs.events()[0].message.find("module analysed twice"), std::string::npos);
}

// What the end of the analysis does with the names of `__all__`: a name the
// module binds is exported; a child module is loaded there and then (its
// load runs inside the package's, on the same load stack) and exported; any
// other name is warned of, unless a module-level `__getattr__` may supply it
// (then a debug line).
struct AllCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> exported;  // names of pkg's symbols flagged exported
  std::vector<std::string> logs;      // debug and warning messages of the analyzer, in order
};

TEST(AnalyzeModuleTest, AllNamesAreExportedLoadedOrWarnedOf) {
  const std::vector<AllCase> cases = {
      {"a bound name, a child module and a missing name",
       {{"pkg/__init__.py", "__all__ = ['a', 'sub', 'nope']\na = 1\n"}, {"pkg/sub.py", "x = 1\n"}},
       {"a", "sub"},
       {"Eager module load due to __all__: pkg.sub",
        "File \"pkg/__init__.py\", line 2, col 0 until line 2, col 5: __all__ contains name 'nope' which is not "
        "defined in the module"}},
      {"a module-level __getattr__ may supply the missing name",
       {{"pkg/__init__.py", "__all__ = ['nope']\ndef __getattr__(name):\n    raise AttributeError(name)\n"}},
       {},
       {"File \"pkg/__init__.py\", line 3, col 4 until line 3, col 30: __all__ contains name 'nope' allowed to "
        "resolve dynamically"}},
      {"a __getattr__ of a class does not",
       {{"pkg/__init__.py", "__all__ = ['nope']\nclass C:\n    def __getattr__(self, name): pass\n"}},
       {},
       {"File \"pkg/__init__.py\", line 3, col 33 until line 3, col 37: __all__ contains name 'nope' which is "
        "not defined in the module"}},
      {"a child already imported by the package is a bound name",
       {{"pkg/__init__.py", "from . import sub\n__all__ = ['sub']\n"}, {"pkg/sub.py", ""}},
       {"sub"},
       {}},
      {"without __all__ nothing is exported", {{"pkg/__init__.py", "a = 1\n"}, {"pkg/sub.py", ""}}, {}, {}},
  };
  for (const AllCase& c : cases) {
    SCOPED_TRACE(c.what);
    PyProject p;
    for (const auto& [path, text] : c.files) p.file(path, text);
    p.open();
    log::Capture logs(log::DEBUG);
    auto pkg = p.by_name("pkg");
    ASSERT_OK(pkg);
    std::vector<std::string> exported;
    for (const core::SymbolCore* s : pkg->core()->symtable.defs)
      if (s->exported()) exported.emplace_back(s->name);
    EXPECT_EQ(exported, c.exported);
    std::vector<std::string> messages;
    // The location is the last statement visited, nested ones included.
    const std::string dir = p.root().string() + "/";
    for (const auto& e : logs.events()) {
      if (e.target != ANALYZER_LOG_TARGET) continue;
      std::string m = e.message;
      if (const size_t at = m.find(dir); at != std::string::npos) m.erase(at, dir.size());
      messages.push_back(m);
    }
    EXPECT_EQ(messages, c.logs);
  }
}

TEST(AnalyzeModuleTest, AChildLoadedForAllThatImportsItsPackageCompletesWithIt) {
  // pkg is still being analysed (on the load stack) when its `__all__`
  // loads pkg.sub, which imports pkg back: the two finish as one component
  // and the stack is empty afterwards.
  PyProject p;
  p.file("pkg/__init__.py", "__all__ = ['sub', 'a']\na = 1\n");
  p.file("pkg/sub.py", "from pkg import a\nb = a\n");
  p.open();
  log::Capture logs(log::DEBUG);
  ASSERT_OK(p.by_name("pkg"));
  auto sub = p.session->find_module("pkg.sub");
  ASSERT_TRUE(sub && sub->is_source());
  for (const char* name : {"pkg", "pkg.sub"}) {
    auto m = p.session->find_module(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->as_source()->file_module->state, live::ModuleState::CodeLoaded) << name;
  }
  EXPECT_EQ(binding_of(*sub->as_source(), "a"), "pkg.a");
  EXPECT_TRUE(p.session->load_stack().borrow()->empty());
  EXPECT_TRUE(p.session->pending_modules().borrow()->empty());
  bool cycle = false;
  for (const auto& e : logs.events()) cycle |= e.message.starts_with("Circular imports resolved (2 nodes)");
  EXPECT_TRUE(cycle);
}

}  // namespace
}  // namespace quon::py
