// Module records: what creation sets, the load states of start_exec, syntax
// errors, unit lookup by position, and the component walk.
#include <gtest/gtest.h>

#include "core/code_unit.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/ast/parser.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;

TEST(ModuleRecordTest, TestModuleFlag) {
  // The flag needs the prefix `test_` or the ending `_test.py`, or the exact name `conftest.py`.
  // So `tests.py` and `testing_x.py` fail for want of the underscore right after `test`, while
  // `_test.py` passes by its ending alone.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"conftest.py", true}, {"test_x.py", true}, {"x_test.py", true},     {"test_.py", true},
      {"test.py", false},    {"tests.py", false}, {"testing_x.py", false}, {"_test.py", true},
  };
  PyProject p;
  for (auto [file, _] : cases) p.file(file);
  p.open();
  for (auto [file, is_test] : cases) {
    const std::string abs = (p.root() / file).native();
    auto m = p.session->get_module_by_path(p.rooted(abs), nullptr);
    ASSERT_OK(m) << file;
    EXPECT_EQ((m->core()->flags & core::ModuleCore::TEST_FILE) != 0, is_test) << file;
  }
}

TEST(ModuleRecordTest, SourceModuleAttributesAndHash) {
  PyProject p;
  p.file("pkg/__init__.py", "a = 1\n");
  p.file("pkg/mod.py", "b = 2\n");
  p.open();
  // The submodule is looked up before its package, and the package is then expected to list `mod`
  // after `a`, although its source binds only `a`.
  auto mod = p.by_name("pkg.mod");
  auto pkg = p.by_name("pkg");
  ASSERT_TRUE(mod && pkg);
  // Copies the keys in the scope's own order, so the comparisons below check the order of
  // definitions as well as their presence. `__path__` is expected for the package only.
  auto names = [](PyModuleRef m) {
    std::vector<std::string> out;
    for (const auto& e : m.as_source()->file_module->scope.defs) out.emplace_back(e.key);
    return out;
  };
  EXPECT_EQ(names(*pkg), (std::vector<std::string>{"__file__", "__dict__", "__name__", "__path__", "a", "mod"}));
  EXPECT_EQ(names(*mod), (std::vector<std::string>{"__file__", "__dict__", "__name__", "b"}));
  // The hash covers the project's uri, the path relative to the root and the text, so a change to
  // one of these three inputs breaks the equality.
  EXPECT_EQ(mod->core()->hash, core::ModuleHash::create("gh/acme/app", "pkg/mod.py", "b = 2\n"));
  EXPECT_EQ(mod->as_source()->file_module->state, live::ModuleState::CodeLoaded);
  EXPECT_GE(mod->as_source()->file_module->core->units.size(), 1u);
}

// With Python disabled for the project, the module is still found by name, but as a binary record
// whose hash keeps its default value.
TEST(ModuleRecordTest, FileOfARootNotAnalysedIsBinary) {
  PyProject p;
  p.file(".quon/config.yaml", "project:\n  uri: \"gh/acme/app\"\n  disable_python: true\n");
  p.file("m.py", "x = 1\n");
  p.open();
  auto m = p.by_name("m");
  ASSERT_OK(m);
  EXPECT_TRUE(m->is_binary());
  EXPECT_EQ(m->core()->hash, core::ModuleHash{});
}

TEST(ModuleRecordTest, SyntaxErrorGivesAModuleWithoutUnitsAndOneLogLine) {
  PyProject p;
  p.file("bad.py", "def f(:\n");
  p.open();
  // The capture starts after `open` and takes errors only, so the single event counted below comes
  // from loading `bad`.
  log::Capture logs(log::ERROR);
  auto m = p.by_name("bad");
  // The lookup itself succeeds: a syntax error leaves a source record behind, with no units and no
  // tree, instead of failing the load.
  ASSERT_OK(m);
  ASSERT_TRUE(m->is_source());
  EXPECT_EQ(m->as_source()->file_module->core->units.size(), 0u);
  EXPECT_FALSE(m->as_source()->parsed.borrow()->has_value());
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_NE(logs.events()[0].message.find(": Failed to parse module: "), std::string::npos);
  EXPECT_NE(logs.events()[0].message.find("bad.py"), std::string::npos);
  EXPECT_EQ(m->as_source()->code_object->unit_at_pos(0), nullptr);
}

// `ghost.py` is never written, so creation fails when the file is read. The error must name the
// operation and the absolute path, followed by a reason this test leaves open.
TEST(ModuleRecordTest, UnreadableFileIsNotFound) {
  PyProject p;
  p.open();
  const std::string abs = (p.root() / "ghost.py").native();
  auto m = p.session->create_source_module(p.init("ghost"), p.rooted(abs), abs, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().to_string().starts_with("Module not found: create_source_module:" + abs + ": "));
}

TEST(ModuleRecordTest, UnitAtPos) {
  PyProject p;
  // Forty comment characters and a newline make 41 bytes, so the offsets 0 to 39 looked up below
  // all lie inside the text.
  p.file("m.py", std::string(40, '#') + "\n");
  p.open();
  auto m = p.by_name("m");
  ASSERT_OK(m);
  CodeObject& code = *m->as_source()->code_object;
  // Replace the analysis' units by a known layout: 5, 10, 20.
  code.units.borrow_mut()->clear();
  std::vector<core::CodeUnit*> units;
  for (uint32_t start : {5u, 10u, 20u})
    units.push_back(core::append_unit(p.session->inner().graph.records, m->as_source()->file_module->core,
                                      core::SourceOffset{start}, 0));
  *code.units.borrow_mut() = units;
  // Covers an offset before the first unit (0), exact starts (5, 10, 20), offsets between two
  // starts (9, 19) and one past the last start (39).
  const std::vector<std::pair<uint32_t, core::CodeUnit*>> cases = {
      {0, units[0]}, {5, units[0]}, {9, units[0]}, {10, units[1]}, {19, units[1]}, {20, units[2]}, {39, units[2]}};
  for (auto [offset, unit] : cases) EXPECT_EQ(code.unit_at_pos(offset), unit) << offset;

  // An emptied list is the one way to reach the warnings; the two must come in this order,
  // position first and code range second.
  code.units.borrow_mut()->clear();
  log::Capture logs(log::WARNING);
  EXPECT_EQ(code.unit_at_pos(3), nullptr);
  ASSERT_EQ(logs.events().size(), 2u);
  EXPECT_TRUE(logs.events()[0].message.starts_with("Unit not found: File \""));
  EXPECT_TRUE(logs.events()[1].message.starts_with("  Code: File \""));
}

TEST(ModuleRecordTest, StartExecByState) {
  struct Case {
    live::ModuleState state;
    const char* message;  // "" for none
    bool reset;
  };
  const std::vector<Case> cases = {
      {live::ModuleState::CodeLoaded, "", true},
      {live::ModuleState::FailedExec, "Retry exec failed module m", true},
      {live::ModuleState::FinishedExec, "Reloading module: m", false},
      {live::ModuleState::OnTarjanStack, "Starting module exec in unexpected state OnTarjanStack: m", false},
      {live::ModuleState::Executing, "Starting module exec in unexpected state Executing: m", false},
  };
  // Each case opens its own project, so the session's set of executed hashes is empty and
  // `first_exec` must stay true in all five states.
  for (const Case& c : cases) {
    PyProject p;
    p.file("m.py", "x = 1\n");
    p.open();
    PySourceModule* m = p.by_name("m")->as_source();
    core::CodeUnit* unit = m->file_module->core->unit(0);
    ASSERT_NE(unit, nullptr);
    // The unit is made its own callee just to have something in the collector: whether that entry
    // is gone afterwards shows if the reset ran.
    unit->collector.add_callee(unit);
    m->file_module->state = c.state;
    // Debug level is needed because the retry message is logged there, while the other messages
    // are warnings.
    log::Capture logs(log::DEBUG);
    m->start_exec();
    EXPECT_EQ(m->file_module->state, live::ModuleState::Executing);
    if (*c.message) {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(logs.messages().empty());
    }
    EXPECT_EQ(unit->collector.units.empty(), c.reset) << live::to_string(c.state);
    EXPECT_TRUE(m->file_module->first_exec);
  }
}

TEST(ModuleRecordTest, SecondModuleWithTheSameContentIsNotInstrumentedAgain) {
  PyProject p;
  p.file("a.py", "x = 1\n");
  p.file("b.py", "x = 1\n");
  p.open({"", ""});
  PySourceModule* a = p.by_name("a")->as_source();
  // The first start puts the hash in the session's set; the second finds it there and clears
  // `first_exec`.
  a->start_exec();
  a->start_exec();  // a re-run of the same module: the same hash again
  EXPECT_FALSE(a->file_module->first_exec);
  // b differs by path, so its hash differs.
  PySourceModule* b = p.by_name("b")->as_source();
  b->start_exec();
  EXPECT_TRUE(b->file_module->first_exec);
}

TEST(ModuleRecordTest, CodeTreeLog) {
  PyProject p;
  p.file("m.py", "x = 1\n");
  p.open();
  PySourceModule* m = p.by_name("m")->as_source();
  // `push` returns the address of the stored pointer, hence `*child` in the delete below. This
  // child comes from `new` and not from the arena, so the test frees it, after the last walk of
  // the tree.
  auto* child = m->code_object->children.push(new CodeObject(p.session->arena(), m, SourceRange{0, 5}));
  (void)child;
  std::string out;
  m->print_code_subtree(out, *m->code_object, "0");
  const std::string file = (p.root() / "m.py").native();
  EXPECT_EQ(out, fmt::format("0 {} CodeObject: {}\n0.0 {} CodeObject: {}\n", ast::PARSER_NAME,
                             m->file_module->format_range(0, 0), ast::PARSER_NAME, m->file_module->format_range(0, 5)));
  delete *child;
}

// ---- The component walk, with imports made by an analysis observer.

struct ImportGraph {
  // Maps a module's name to the names it imports when it is analysed.
  std::map<std::string, std::vector<std::string>> edges;
  void install(PySession& s) {
    // The callback keeps `this`, so the graph must live as long as analyses can run. Looking up a
    // module without an entry adds an empty list and imports nothing.
    s.on_analyzed = [this](PySourceModule& m) {
      for (const auto& target : edges[std::string(m.name())]) EXPECT_TRUE(m.import_module(target)) << target;
    };
  }
};

TEST(LoadStackTest, CycleFormsOneComponent) {
  PyProject p;
  for (const char* n : {"a", "b", "c"}) p.file(std::string(n) + ".py");
  PySession& s = p.open();
  // `a` imports `b`, and `b` and `c` import each other. Only the latter two form a cycle, so the
  // log speaks of 2 nodes and `a` completes as a component of its own.
  ImportGraph imports{{{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}};
  imports.install(s);
  std::vector<std::string> pending_seen;
  log::Capture logs(log::DEBUG);
  ASSERT_OK(p.by_name("a"));
  EXPECT_TRUE(s.load_stack().borrow()->empty());
  EXPECT_TRUE(s.pending_modules().borrow()->empty());
  EXPECT_TRUE(logs.contains("Circular imports resolved (2 nodes):  b\n     c"));
  for (const char* n : {"a", "b", "c"}) {
    PySourceModule* m = s.find_module(n)->as_source();
    EXPECT_EQ(m->file_module->state, live::ModuleState::CodeLoaded) << n;
    EXPECT_FALSE(m->stack_pos.has_value());
    EXPECT_FALSE(m->parsed.borrow()->has_value()) << "tree kept after the component completed: " << n;
  }
}

TEST(LoadStackTest, LargeCyclesWarn) {
  // The two sizes sit on either side of the limit: a cycle of 5 stays silent and a cycle of 6
  // warns.
  for (int size : {5, 6}) {
    PyProject p;
    ImportGraph imports;
    for (int i = 0; i < size; ++i) {
      p.file(fmt::format("m{}.py", i));
      // The modulo closes the ring: with size 6, `m5` imports `m0`.
      imports.edges[fmt::format("m{}", i)] = {fmt::format("m{}", (i + 1) % size)};
    }
    PySession& s = p.open();
    imports.install(s);
    log::Capture logs(log::WARNING);
    ASSERT_OK(p.by_name("m0"));
    EXPECT_EQ(logs.contains(fmt::format("Circular imports: {} modules in SCC", size)), size > 5);
  }
}

TEST(LoadStackTest, BlockedAnalysisKeepsModulesPending) {
  PyProject p;
  p.file("a.py");
  p.file("b.py");
  PySession& s = p.open();
  // While blocked, loading still succeeds, but finished modules wait in the pending list and keep
  // their trees.
  s.block_deferred_analysis(true);
  ASSERT_OK(p.by_name("a"));
  ASSERT_OK(p.by_name("b"));
  EXPECT_EQ(s.pending_modules().borrow()->size(), 2u);
  EXPECT_TRUE(s.find_module("a")->as_source()->parsed.borrow()->has_value());
  // Lifting the block works through the pending list before it returns, so the list is empty and
  // the tree dropped right after.
  s.block_deferred_analysis(false);
  EXPECT_TRUE(s.pending_modules().borrow()->empty());
  EXPECT_FALSE(s.find_module("a")->as_source()->parsed.borrow()->has_value());
}

}  // namespace
}  // namespace quon::py
