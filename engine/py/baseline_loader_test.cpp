/*
 * Exercises the loader against small hand-built baseline graphs, whose records live in an arena
 * separate from the session's. Some checks install the graph in the session and look modules up by
 * name, others call a loader directly, which isolates its own result and error text. Where logs
 * are captured, they tell which branch of a load was taken.
 */
#include "py/baseline_loader.hpp"

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;

// A baseline graph of binary modules with symbols.
struct Baseline {
  // Declared before the graph, whose initialiser uses it: members are initialised in declaration
  // order.
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  core::PGraph graph{arena, core::testing::sample_job()};
  env::SourceRootRef project = env::SourceRootRegistry::global().intern(env::SourceRoot::uri("gh/acme/app"));

  // Pushes a record on every call without looking for an earlier one of that name, which is how a
  // test gets duplicate names. Only the first hash byte is set, enough to tell two records apart.
  core::ModuleCore* binary(std::string_view name, std::string_view rel, uint8_t hash_byte,
                           std::vector<std::pair<const char*, uint16_t>> symbols) {
    auto* m = graph.records.make<core::ModuleCore>(*arena);
    m->name = arena->intern_str(name);
    m->root = project;
    m->rel_path = rel;
    m->hash.hash[0] = hash_byte;
    for (auto [sym, flags] : symbols)
      m->symtable.defs.insert_check(
          graph.records.make<core::SymbolCore>(core::SymbolCore{arena->intern_str(sym), flags}));
    graph.bin_modules.push(m);
    return m;
  }
};

// Renders each symbol as name:flags in the table's iteration order, so comparing the lists checks
// flags and order as well as presence.
std::vector<std::string> symbols(const core::ModuleCore* m) {
  std::vector<std::string> out;
  for (const core::SymbolCore* s : m->symtable.defs) out.push_back(fmt::format("{}:{}", s->name, s->flags));
  return out;
}

TEST(BaselineLoaderTest, NewModulesComeFromTheBaseline) {
  PyProject p;
  p.file("ext/fast.so");
  PySession& s = p.open();
  Baseline b;
  // Differs from the next record in path, hash byte and symbols, so the checks below would show
  // data taken from the wrong one.
  b.binary("fast", "old/fast.so", 1, {{"a", 0}});
  b.binary("fast", "ext/fast.so", 7, {{"f", 1}, {"g", 0}});  // the later record wins
  s.use_baseline(&b.graph);

  log::Capture logs(log::TRACE);
  auto m = p.by_name("fast");
  ASSERT_OK(m);
  EXPECT_TRUE(m->is_binary());
  EXPECT_EQ(m->core()->location().to_string(), "Uri(gh/acme/app):ext/fast.so");
  EXPECT_EQ(m->core()->hash.hash[0], 7);
  EXPECT_EQ(symbols(m->core()), (std::vector<std::string>{"f:1", "g:0"}));
  EXPECT_TRUE(logs.contains("Loading new baseline module: fast: Uri(gh/acme/app):ext/fast.so"));
  // Symbol names live in the session's arena, not the baseline's.
  EXPECT_EQ(m->core()->symtable.find("f")->name.data(), s.arena().intern_str("f").data());

  auto origin = s.current_loader()->find_module_origin(s, "fast", "/unused");
  EXPECT_EQ(origin, p.root() / "ext/fast.so");
  EXPECT_EQ(s.current_loader()->find_module_origin(s, "nope", "/unused"), std::nullopt);
}

TEST(BaselineLoaderTest, KnownModuleKeepsItsRecordAndGainsMissingSymbols) {
  PyProject p;
  p.loader->names = {"lib"};
  PySession& s = p.open();
  auto live_lib = p.by_name("lib");
  ASSERT_OK(live_lib);
  live_lib->core()->symtable.defs.insert_check(
      s.inner().graph.records.make<core::SymbolCore>(core::SymbolCore{s.arena().intern_str("kept"), 0}));
  Baseline b;
  // Here "kept" has flags 1 against the session's 0, so the later "kept:0" shows that merging
  // skips it rather than overwriting it.
  b.binary("lib", "lib/__init__.py", 3, {{"kept", 1}, {"new", 1}});
  BaselineLoader loader(b.graph);

  log::Capture logs(log::WARNING);
  auto m = loader.load_module(s, "lib");
  ASSERT_OK(m);
  EXPECT_EQ(*m, *live_lib);
  EXPECT_EQ(symbols(m->core()), (std::vector<std::string>{"kept:0", "new:1"}));
  EXPECT_TRUE(
      logs.contains("Loading existing module from baseline with conflicting paths, lib: current=System:<lib> "
                    "new=Uri(gh/acme/app):lib/__init__.py"));
}

TEST(BaselineLoaderTest, OnlyBinaryModulesAreKnown) {
  PyProject p;
  PySession& s = p.open();
  Baseline b;
  auto* src = b.graph.records.make<core::ModuleCore>(*b.arena);
  src->name = b.arena->intern_str("srcmod");
  auto* file = b.graph.records.make<core::FileModuleCore>(*b.arena, src, core::SourceOffset{0}, core::GitHash{});
  // Goes into the graph's `modules`, not into `bin_modules`, the only list the loader indexes, so
  // the name stays unknown to it.
  b.graph.modules.push(file);
  BaselineLoader loader(b.graph);
  auto m = loader.load_module(s, "srcmod");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "Module load error: Module not found: load_live:srcmod");
  // Through the session, the failure is the lookup's own.
  s.use_baseline(&b.graph);
  auto by_name = p.by_name("srcmod");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().to_string(), "Module not found: get_module_by_name:srcmod");
}

}  // namespace
}  // namespace quon::py
