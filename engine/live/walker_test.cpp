#include "live/walker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/ranges.h>

#include "core/testing/test_graph.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/small_stack.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

using tracer::SpanResult;

struct WalkFixture {
  env::testing::TempDir tmp;
  std::optional<env::Workspace> ws;
  testing::LiveFixture live;
  core::testing::GraphBuilder base;
  std::unique_ptr<testing::FakeLang> lang;
  std::unique_ptr<PGraphDiff> diff;
  testing::FakeSelection registry;
  std::optional<BaselineStats> stats;

  WalkFixture() {
    env::testing::write_file(tmp / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
    log::Capture quiet(log::CRITICAL);
    auto w = env::Workspace::create(tmp.path());
    EXPECT_OK(w);
    ws.emplace(std::move(*w));
    lang = std::make_unique<testing::FakeLang>(*live.session);
  }

  core::CodeUnit* unit(core::FileModuleCore* m, uint32_t start, char hash, uint8_t flags = 0) {
    core::CodeUnit* u = base.unit(m, start, flags);
    u->hash = static_cast<infra::u128>(hash);
    return u;
  }
  core::CodeUnit* live_unit(FileModule* m, uint32_t start, char hash) {
    core::CodeUnit* u = live.unit(m, start);
    u->hash = static_cast<infra::u128>(hash);
    return u;
  }
  core::CoverageSpan* test(std::string_view name, SpanResult result, bool registered = true) {
    core::CoverageSpan* s = base.span("test", name);
    s->result = result;
    if (registered) registry.add(name);
    return s;
  }

  // Module "m" with one unit, the same in the baseline and the live session.
  std::pair<core::FileModuleCore*, core::CodeUnit*> unchanged_module() {
    core::FileModuleCore* m = base.module("m", "m.py", 10);
    core::CodeUnit* u = unit(m, 0, 'A');
    FileModule* lm = live.file("m", std::string(10, 'x'));
    live_unit(lm, 0, 'A');
    return {m, u};
  }

  // Module "reg" with `def register()`, the same in the baseline and the
  // live session, which fills `REG`: the function's unit and the symbol.
  std::pair<core::CodeUnit*, core::SymbolCore*> registry_module() {
    core::FileModuleCore* reg = base.module("reg", "reg.py", 10);
    core::CodeUnit* register_fn = unit(reg, 0, 'R', core::CodeUnit::FUNCTION);
    core::SymbolCore* sym = base.symbol(reg->inner->symtable, "REG");
    sym->flags |= core::SymbolCore::FILLED;
    register_fn->assigns.insert_check(sym);
    live_unit(live.file("reg", std::string(10, 'x')), 0, 'R')->flags = core::CodeUnit::FUNCTION;
    return {register_fn, sym};
  }

  // Module "other" with `def other()`, the same in the baseline and the
  // live session, which "t.py::test_other" ran; the baseline's symbol
  // `other` and the live module's.
  std::pair<core::SymbolCore*, core::SymbolCore*> other_module() {
    core::FileModuleCore* other = base.module("other", "other.py", 10);
    core::CodeUnit* fn = unit(other, 0, 'O', core::CodeUnit::FUNCTION);
    core::SymbolCore* sym = base.symbol(other->inner->symtable, "other");
    fn->assigns.insert_check(sym);
    test("t.py::test_other", SpanResult::OK)->collector.units.insert(fn);
    FileModule* lo = live.file("other", std::string(10, 'x'));
    core::SymbolCore* live_sym = base.symbol(lo->core->inner->symtable, "other");
    core::CodeUnit* live_fn = live_unit(lo, 0, 'O');
    live_fn->flags = core::CodeUnit::FUNCTION;
    live_fn->assigns.insert_check(live_sym);
    return {sym, live_sym};
  }

  // `def limit(): return LIMIT` at `at` in `m`, which "t.py::test_limit"
  // ran, and "t.py::test_unrelated", which ran nothing.
  void limit_function(core::FileModuleCore* m, uint32_t at, core::SymbolCore* limit_sym) {
    core::CodeUnit* fn = unit(m, at, 'F', core::CodeUnit::FUNCTION);
    fn->uses.insert_check(limit_sym);
    test("t.py::test_limit", SpanResult::OK)->collector.units.insert(fn);
    test("t.py::test_unrelated", SpanResult::OK);
  }

  // The tests among `names` that the walk selected, in that order.
  std::vector<std::string> selected(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    for (const char* t : names) {
      if (!reasons(t).empty()) out.emplace_back(t);
    }
    return out;
  }

  // Builds the diff and gives every registered test its entry for it.
  void build() {
    diff = std::make_unique<PGraphDiff>(*lang, *ws, std::move(base.graph));
    log::Capture quiet(log::CRITICAL);
    auto s = diff->build(registry);
    ASSERT_OK(s);
    stats = *s;
    for (auto& [name, rec] : registry.tests)
      rec->baseline_hits.borrow_mut()->emplace(diff->baseline_job, BaselineHit{});
  }

  std::vector<std::string> reasons(std::string_view name) const { return registry.find(name)->def.select.reasons; }
  uint32_t hits(std::string_view name) const {
    return registry.find(name)->baseline_hits.borrow()->begin()->second.hits;
  }
};

// Baseline m.py: LIMIT = 3 / def f(): return LIMIT / def g(): ...
// Live m.py: LIMIT changed, f unchanged, g changed.
TEST(PGraphWalkerTest, SelectsTestsReachedFromChangesWithTheirChains) {
  WalkFixture f;
  const std::string text = "LIMIT = 4\ndef f(): return LIMIT\ndef g(): return 2\n";
  core::FileModuleCore* m = f.base.module("m", "m.py", 40);
  core::CodeUnit* limit = f.unit(m, 0, 'L');
  core::CodeUnit* fn = f.unit(m, 10, 'F', core::CodeUnit::FUNCTION);
  core::CodeUnit* gn = f.unit(m, 20, 'G', core::CodeUnit::FUNCTION);
  core::SymbolCore* sym = f.base.symbol(m->inner->symtable, "LIMIT");
  limit->assigns.insert_check(sym);
  fn->uses.insert_check(sym);

  FileModule* lm = f.live.file("m", text);
  f.live_unit(lm, 0, 'l')->assigns.insert_check(f.base.symbol(lm->core->inner->symtable, "LIMIT"));
  f.live_unit(lm, 10, 'F')->flags = core::CodeUnit::FUNCTION;
  f.live_unit(lm, 32, 'g')->flags = core::CodeUnit::FUNCTION;

  core::CoverageSpan* tx = f.test("t.py::test_x", SpanResult::OK);
  tx->collector.units.insert(fn);
  tx->collector.units.insert(gn);
  core::CoverageSpan* db = f.base.span("fixture", "db");
  db->result = SpanResult::OK;
  db->collector.units.insert(gn);
  f.test("t.py::test_y", SpanResult::OK)->collector.called_spans.insert(db);
  f.test("t.py::test_z", SpanResult::OK)->collector.called_spans.insert(db);
  f.test("t.py::test_unknown", SpanResult::OK, false)->collector.units.insert(fn);
  f.test("t.py::test_failed", SpanResult::FAILED);
  core::CoverageSpan* xpass = f.test("t.py::test_xpass", SpanResult::XPASS);
  core::CoverageSpan* untouched = f.test("t.py::test_ok", SpanResult::OK);
  f.build();

  PGraphWalker w(*f.ws, *f.stats);
  log::Capture cap(log::DEBUG);
  ASSERT_OK(w.mark_modified(f.registry, *f.diff));

  const std::string x_reason =
      "  test span t.py::test_x\n"
      "  calling function code unit: " +
      lm->format_range(10, 32) +
      "\n"
      "  using symbol LIMIT\n"
      "  assigned by modified global code unit: " +
      lm->format_range(0, 10) + "\n";
  EXPECT_EQ(f.reasons("t.py::test_x"), std::vector<std::string>{x_reason});
  EXPECT_EQ(f.hits("t.py::test_x"), 2u);  // reached from both hunks, one reason
  EXPECT_EQ(f.registry.find("t.py::test_x")->def.select.change_count, 2u);
  EXPECT_EQ(f.registry.find("t.py::test_x")->def.select.selected_count, 1);
  const std::string g_line = "  calling modified function code unit: " + lm->format_range(32, 50) + "\n";
  EXPECT_EQ(f.reasons("t.py::test_y"), std::vector<std::string>{"  test span t.py::test_y\n"
                                                                "  calling fixture span db\n" +
                                                                g_line});
  EXPECT_EQ(f.reasons("t.py::test_z"), std::vector<std::string>{"  test span t.py::test_z\n"
                                                                "  calling fixture span db\n" +
                                                                g_line});
  EXPECT_EQ(f.reasons("t.py::test_failed"), std::vector<std::string>{"Test failed in baseline"});
  EXPECT_TRUE(f.reasons("t.py::test_xpass").empty());
  EXPECT_TRUE(f.reasons("t.py::test_ok").empty());

  EXPECT_EQ(w.stats.tests_known, 6u);
  EXPECT_EQ(w.stats.tests_unknown, 1u);
  EXPECT_EQ(w.stats.tests_ok, 5u);  // OK and XPASS
  EXPECT_EQ(w.stats.tests_failed, 1u);
  EXPECT_EQ(w.result.reusable_spans, (std::unordered_set<const core::CoverageSpan*>{xpass, untouched}));
  EXPECT_EQ(w.stats.tests_reusable, 2u);
  EXPECT_TRUE(w.result.reached_modules.contains(m));
  // test_x and the unregistered test that also ran f.
  EXPECT_TRUE(cap.contains("Code diff affects 2 tests, 0s: " + lm->format_range(0, 10) + " (1->1 units)"))
      << fmt::format("{}", fmt::join(cap.messages(), "\n"));
  EXPECT_TRUE(w.stack.borrow()->empty());
}

// A chain as long as the tests (each test's state reached through the one
// before it) gave every selected test a reason that long: the reason keeps
// the frames at both ends and says how many it left out.
TEST(PGraphWalkerTest, ALongChainKeepsItsEndsInTheReason) {
  WalkFixture f;
  core::FileModuleCore* m = f.base.module("m", "m.py", 20);
  core::CodeUnit* gn = f.unit(m, 0, 'G', core::CodeUnit::FUNCTION);
  FileModule* lm = f.live.file("m", "def g(): return 2\n");
  f.live_unit(lm, 0, 'g')->flags = core::CodeUnit::FUNCTION;
  constexpr size_t LINKS = 60;
  core::CoverageSpan* below = nullptr;
  for (size_t i = LINKS; i-- > 0;) {
    core::CoverageSpan* s = f.base.span("fixture", fmt::format("f{}", i));
    s->result = SpanResult::OK;
    if (below == nullptr) {
      s->collector.units.insert(gn);
    } else {
      s->collector.called_spans.insert(below);
    }
    below = s;
  }
  f.test("t.py::test_far", SpanResult::OK)->collector.called_spans.insert(below);
  f.build();

  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.mark_modified(f.registry, *f.diff));
  const std::vector<std::string> reasons = f.reasons("t.py::test_far");
  ASSERT_EQ(reasons.size(), 1u);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = reasons[0].find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(reasons[0].substr(at, nl - at));
  constexpr size_t ENDS = DisplayStack::END_FRAMES;
  ASSERT_EQ(lines.size(), 2 * ENDS + 1);
  EXPECT_EQ(lines.front(), "  test span t.py::test_far");
  EXPECT_EQ(lines[1], "  calling fixture span f0");
  // The test, 60 fixtures and the changed function: 62 frames.
  EXPECT_EQ(lines[ENDS], fmt::format("  ... {} frames left out ...", LINKS + 2 - 2 * ENDS));
  EXPECT_EQ(lines[2 * ENDS - 1], fmt::format("  calling fixture span f{}", LINKS - 1));
  EXPECT_TRUE(lines.back().starts_with("  calling modified function code unit: File \"/w/m.py\", line 1"))
      << lines.back();
}

TEST(PGraphWalkerTest, NewAssignmentToAnExistingNameReachesItsReaders) {
  WalkFixture f;
  core::FileModuleCore* m = f.base.module("m", "m.py", 20);
  core::CodeUnit* fn = f.unit(m, 0, 'F', core::CodeUnit::FUNCTION);
  core::SymbolCore* sym = f.base.symbol(m->inner->symtable, "mode");
  f.test("t.py::test_a", SpanResult::OK)->collector.symbols.insert(sym);
  f.test("t.py::test_b", SpanResult::OK)->collector.units.insert(fn);

  FileModule* lm = f.live.file("m", std::string(30, 'x'));
  f.live_unit(lm, 0, 'F');
  core::CodeUnit* added = f.live_unit(lm, 20, 'N');  // mode = "fast"
  core::SymbolCore* live_sym = f.base.symbol(lm->core->inner->symtable, "mode");
  added->assigns.insert_check(live_sym);
  f.build();

  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.mark_modified(f.registry, *f.diff));
  EXPECT_EQ(f.reasons("t.py::test_a"), std::vector<std::string>{"  test span t.py::test_a\n  using symbol mode\n"});
  EXPECT_TRUE(f.reasons("t.py::test_b").empty());
}

// Baseline consts.py: `LIMIT = 3` / `BASE = other.X` (other.py: `X = 1`) /
// `def f` and its "<dynamic>" symbol, which reader.py's `get(name)` reads
// (`getattr(consts, name)`). A change of LIMIT, of what BASE is made of
// (other.X), or a name added to consts reaches the test running `get`; a
// change of f's body that binds no other value, or of another module's
// names, does too only through what reads them.
TEST(PGraphWalkerTest, AChangedNameOfAModuleReachesWhatReadsItsNamesWithoutNamingThem) {
  struct Case {
    const char* what;
    const char* live_consts;  // unit hashes of the live consts.py
    const char* live_other;   // of the live other.py
    bool selected;
  };
  const Case cases[] = {
      {"constant changed", "lBF", "X", true}, {"through another module's name", "LBF", "x", true},
      {"name added", "LBFN", "X", true},      {"name removed", "LF", "X", true},
      {"nothing changed", "LBF", "X", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WalkFixture f;
    core::FileModuleCore* other = f.base.module("other", "other.py", 10);
    core::CodeUnit* x = f.unit(other, 0, 'X');
    core::SymbolCore* x_sym = f.base.symbol(other->inner->symtable, "X");
    x->assigns.insert_check(x_sym);
    core::FileModuleCore* m = f.base.module("consts", "consts.py", 30);
    core::SymbolCore* limit_sym = f.base.symbol(m->inner->symtable, "LIMIT");
    core::SymbolCore* base_sym = f.base.symbol(m->inner->symtable, "BASE");
    core::SymbolCore* f_sym = f.base.symbol(m->inner->symtable, "f");
    core::SymbolCore* whole = f.base.symbol(m->inner->symtable, std::string(DYNAMIC_NAMES));
    f.unit(m, 0, 'L')->assigns.insert_check(limit_sym);
    core::CodeUnit* base = f.unit(m, 10, 'B');
    base->assigns.insert_check(base_sym);
    base->uses.insert_check(x_sym);
    f.unit(m, 20, 'F', core::CodeUnit::FUNCTION)->assigns.insert_check(f_sym);
    core::FileModuleCore* r = f.base.module("reader", "reader.py", 10);
    core::CodeUnit* get = f.unit(r, 0, 'G', core::CodeUnit::FUNCTION);
    get->uses.insert_check(whole);
    f.test("t.py::test_get", SpanResult::OK)->collector.units.insert(get);

    FileModule* lo = f.live.file("other", std::string(10, 'x'));
    f.live_unit(lo, 0, k.live_other[0])->assigns.insert_check(f.base.symbol(lo->core->inner->symtable, "X"));
    FileModule* lm = f.live.file("consts", std::string(40, 'x'));
    auto& table = lm->core->inner->symtable;
    f.base.symbol(table, std::string(DYNAMIC_NAMES));
    const std::string units = k.live_consts;
    for (size_t i = 0; i < units.size(); ++i) {
      core::CodeUnit* u = f.live_unit(lm, static_cast<uint32_t>(i * 10), units[i]);
      const char* name = units[i] == 'N' ? "NEW" : units[i] == 'B' ? "BASE" : units[i] == 'F' ? "f" : "LIMIT";
      u->assigns.insert_check(f.base.symbol(table, name));
    }
    FileModule* lr = f.live.file("reader", std::string(10, 'x'));
    f.live_unit(lr, 0, 'G');
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    EXPECT_EQ(f.reasons("t.py::test_get").empty(), !k.selected);
  }
}

// Baseline consts.py: `LIMIT = 10` / `def limit(): return LIMIT`; other.py:
// `def other()`. A statement added to consts.py that binds nothing (a call,
// `globals().update(...)`) or names project code runs at import time with
// effects the graph cannot follow: every unit of consts.py, and of the
// modules whose code it names, counts as changed. An added constant only
// binds its new name.
TEST(PGraphWalkerTest, AnAddedStatementRunAtImportChangesItsModule) {
  struct Case {
    const char* what;
    bool binds;        // the added statement binds a new name
    bool names_other;  // it reads other.py's `other`
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {"a call added", false, false, {"t.py::test_limit"}},
      {"a constant added", true, false, {}},
      {"a binding from other's code added", true, true, {"t.py::test_limit", "t.py::test_other"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WalkFixture f;
    core::SymbolCore* live_other = f.other_module().second;
    core::FileModuleCore* m = f.base.module("consts", "consts.py", 20);
    core::SymbolCore* limit_sym = f.base.symbol(m->inner->symtable, "LIMIT");
    f.unit(m, 0, 'L')->assigns.insert_check(limit_sym);
    f.limit_function(m, 10, limit_sym);

    FileModule* lm = f.live.file("consts", std::string(30, 'x'));
    auto& table = lm->core->inner->symtable;
    f.live_unit(lm, 0, 'L')->assigns.insert_check(f.base.symbol(table, "LIMIT"));
    core::CodeUnit* added = f.live_unit(lm, 10, 'N');
    if (k.binds) added->assigns.insert_check(f.base.symbol(table, "NEW"));
    if (k.names_other) added->uses.insert_check(live_other);
    f.live_unit(lm, 20, 'F');
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    EXPECT_EQ(f.selected({"t.py::test_limit", "t.py::test_other", "t.py::test_unrelated"}), k.selected);
  }
}

// Baseline consts.py: LIMIT = 3 / a statement / def limit(): return LIMIT;
// other.py: def other(). The statement changes in place. One that runs
// code at import (a call, or a binding from a call) may change any state of
// its module and of the modules whose code it names on either side; a
// constant, a function, or an attribute of a class naming no project code
// leads only through its names.
TEST(PGraphWalkerTest, AStatementChangedInPlaceAtImportChangesItsModuleAndTheModulesItNames) {
  enum Shape : uint8_t { Call, Constant, Function, AttributeOfClassNamingOther, AttributeOfPlainClass };
  struct Case {
    const char* what;
    Shape shape;
    bool old_names_other;  // the statement as the baseline has it reads other.py's `other`
    bool new_names_other;  // as it is now
    std::vector<std::string> selected;
  };
  const std::vector<std::string> both = {"t.py::test_limit", "t.py::test_other"};
  const Case cases[] = {
      {"a call changed to call other's code", Call, false, true, both},
      {"a call of other's code changed", Call, true, true, both},
      {"other's code no longer called", Call, true, false, both},
      {"a call of nothing of the project changed", Call, false, false, {"t.py::test_limit"}},
      {"a constant changed", Constant, false, false, {}},
      {"a function changed", Function, true, true, {}},
      {"an attribute of a class naming other's code changed", AttributeOfClassNamingOther, false, false, both},
      {"an attribute of a plain class changed", AttributeOfPlainClass, false, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WalkFixture f;
    auto [other_sym, live_other] = f.other_module();
    core::FileModuleCore* m = f.base.module("consts", "consts.py", 30);
    core::SymbolCore* limit_sym = f.base.symbol(m->inner->symtable, "LIMIT");
    core::SymbolCore* x_sym = f.base.symbol(m->inner->symtable, "X");
    f.unit(m, 0, 'L')->assigns.insert_check(limit_sym);
    const bool in_class = k.shape == AttributeOfClassNamingOther || k.shape == AttributeOfPlainClass;
    // The statement (at 10), or a class statement at 10 with the statement
    // (an attribute) at 15.
    auto statement = [&](auto&& make, auto* module, core::SymbolCore* other_name, char hash, bool names_other) {
      core::CodeUnit* cls = nullptr;
      if (in_class) {
        cls = make(module, 10, 'C');
        cls->flags = core::CodeUnit::CLASS;
        if (k.shape == AttributeOfClassNamingOther) cls->uses.insert_check(other_name);
      }
      core::CodeUnit* u = make(module, in_class ? 15 : 10, hash);
      if (cls != nullptr) cls->static_deps.borrow_mut()->push_back(u);
      if (k.shape == Function) u->flags = core::CodeUnit::FUNCTION;
      if (k.shape != Call) u->assigns.insert_check(x_sym);
      if (names_other) u->uses.insert_check(other_name);
    };
    statement([&](core::FileModuleCore* mod, uint32_t at, char h) { return f.unit(mod, at, h); }, m, other_sym, 'S',
              k.old_names_other);
    f.limit_function(m, 20, limit_sym);

    FileModule* lm = f.live.file("consts", std::string(30, 'x'));
    auto& table = lm->core->inner->symtable;
    f.live_unit(lm, 0, 'L')->assigns.insert_check(f.base.symbol(table, "LIMIT"));
    x_sym = f.base.symbol(table, "X");
    statement([&](FileModule* mod, uint32_t at, char h) { return f.live_unit(mod, at, h); }, lm, live_other, 'T',
              k.new_names_other);
    f.live_unit(lm, 20, 'F');
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    EXPECT_EQ(f.selected({"t.py::test_limit", "t.py::test_other", "t.py::test_unrelated"}), k.selected);
  }
}

// Baseline plugins.py: `@register def f` (its decorator ran `register`, which
// stores into REG) / `install()` (ran `install`, which fills REG too) /
// `x = 1`. A change of either registering statement reaches the readers of
// REG, though neither assigns it itself; not those of the counter that both
// functions also rebind. (The changed call reaches the rest of its module
// too: it may now call other code of it.)
TEST(PGraphWalkerTest, WhatAUnitRanAtImportAssignedIsAssignedByTheUnit) {
  for (const bool decorator : {true, false}) {
    SCOPED_TRACE(decorator ? "decorated function changed" : "module-level call changed");
    WalkFixture f;
    core::FileModuleCore* reg = f.base.module("reg", "reg.py", 20);
    core::CodeUnit* register_fn = f.unit(reg, 0, 'R', core::CodeUnit::FUNCTION);
    core::CodeUnit* install_fn = f.unit(reg, 10, 'I', core::CodeUnit::FUNCTION);
    core::SymbolCore* sym = f.base.symbol(reg->inner->symtable, "REG");
    sym->flags |= core::SymbolCore::FILLED;
    register_fn->assigns.insert_check(sym);
    install_fn->assigns.insert_check(sym);
    // Both also count objects they make: rebinding a counter is no filling.
    core::SymbolCore* count = f.base.symbol(reg->inner->symtable, "count");
    register_fn->assigns.insert_check(count);
    install_fn->assigns.insert_check(count);
    FileModule* live_reg = f.live.file("reg", std::string(20, 'x'));
    f.live_unit(live_reg, 0, 'R');
    f.live_unit(live_reg, 10, 'I');

    core::FileModuleCore* plugins = f.base.module("plugins", "plugins.py", 30);
    core::CodeUnit* decorated = f.unit(plugins, 0, 'D', core::CodeUnit::FUNCTION);
    core::CodeUnit* call = f.unit(plugins, 10, 'C');
    core::CodeUnit* other = f.unit(plugins, 20, 'X');
    decorated->collector.add_callee(register_fn);
    call->collector.add_callee(install_fn);
    FileModule* live_plugins = f.live.file("plugins", std::string(30, 'x'));
    f.live_unit(live_plugins, 0, decorator ? 'd' : 'D')->flags = core::CodeUnit::FUNCTION;
    f.live_unit(live_plugins, 10, decorator ? 'C' : 'c');
    f.live_unit(live_plugins, 20, 'X')->flags = core::CodeUnit::FUNCTION;

    f.test("t.py::test_names", SpanResult::OK)->collector.add_symbol_read(sym);
    f.test("t.py::test_other", SpanResult::OK)->collector.add_callee(other);
    f.test("t.py::test_count", SpanResult::OK)->collector.add_symbol_read(count);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    const std::string changed = decorator ? "function code unit: " + live_plugins->format_range(0, 10)
                                          : "global code unit: " + live_plugins->format_range(10, 20);
    EXPECT_EQ(f.reasons("t.py::test_names"),
              std::vector<std::string>{"  test span t.py::test_names\n  using symbol REG\n"
                                       "  assigned by modified " +
                                       changed + "\n"});
    // A changed call at module level may run other code of its module
    // than it did: every unit of the module counts as changed.
    EXPECT_EQ(f.reasons("t.py::test_other").empty(), decorator);
    EXPECT_TRUE(f.reasons("t.py::test_count").empty());
  }
}

// Baseline plugins.py: `@register def f(): return 1` (its decorator ran
// `register`, which fills REG) / `x = 1`, committed to git. A change of f's
// body alone leaves what its decorator registered as it was: the readers of
// REG are not reached, the tests that ran f are. Anything else of the def
// statement (signature, decorator, docstring), a body that ran at import
// time in a module other than a test module (the decorator, module code, a
// conftest, a test module that a conftest imports), or a baseline text git
// does not have keeps the registry's readers. A body holding a nested def
// is compared as the whole def statement; the nested body's own edit is
// not the def statement's. A module the compiler refuses (f alone in it: its
// hunk is still one unit for one) keeps the registry's readers.
TEST(PGraphWalkerTest, AFunctionBodyChangeLeavesWhatItsDecoratorsFilled) {
  const std::string plain_f = "@register\ndef f():\n    return 1\n";
  const std::string nested_f = "@register\ndef f():\n    def g():\n        return 0\n    return 1\n";
  // Who ran f while a module was imported.
  enum class Caller { None, Decorator, Module, TestModule, Conftest, TestModuleOfConftest };
  struct Case {
    const char* name;
    std::string live_f;
    bool readers;  // the tests reading REG are selected
    Caller caller = Caller::None;
    bool in_git = true;        // the baseline text is a blob of the repository
    bool header_known = true;  // the language session can split the definition
    bool nested = false;       // f's body holds `def g()`, a unit of its own
    bool alone = false;        // f is the module's only statement
    bool refused = false;      // the compiler refuses the live module
  };
  const std::string nested_body = "@register\ndef f():\n    def g():\n        return 0\n    return 2\n";
  const Case cases[] = {
      {"body", "@register\ndef f():\n    return 2\n", false},
      {"signature", "@register\ndef f(a=1):\n    return 1\n", true},
      {"decorator argument", "@register(1)\ndef f():\n    return 1\n", true},
      {"docstring", "@register\ndef f():\n    \"Doc.\"\n    return 1\n", true},
      {"body, baseline not in git", "@register\ndef f():\n    return 2\n", true, Caller::None, false},
      {"body, the decorator called f", "@register\ndef f():\n    return 2\n", true, Caller::Decorator},
      {"body, module code called f", "@register\ndef f():\n    return 2\n", true, Caller::Module},
      {"body, a test module called f", "@register\ndef f():\n    return 2\n", false, Caller::TestModule},
      {"body, a conftest called f", "@register\ndef f():\n    return 2\n", true, Caller::Conftest},
      {"body, a test module a conftest imports called f", "@register\ndef f():\n    return 2\n", true,
       Caller::TestModuleOfConftest},
      {"body, header unknown", "@register\ndef f():\n    return 2\n", true, Caller::None, true, false},
      {"body holding a nested def", nested_body, false, Caller::None, true, true, true},
      {"nested body", "@register\ndef f():\n    def g():\n        return 5\n    return 1\n", false, Caller::None, true,
       true, true},
      {"signature of a function holding a nested def",
       "@register\ndef f(a=1):\n    def g():\n        return 0\n    return 1\n", true, Caller::None, true, true, true},
      {"body, f alone in its module", "@register\ndef f():\n    return 2\n", false, Caller::None, true, true, false,
       true},
      {"body, f alone, the compiler refuses the module", "@register\ndef f():\n    return 2\n", true, Caller::None,
       true, true, false, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalkFixture f;
    ASSERT_OK(infra::get_command_output("git", {"init", "-q"}, f.tmp.path()));
    const std::string& old_f = k.nested ? nested_f : plain_f;
    const std::string tail = k.alone ? "" : "x = 1\n";
    const std::string old_text = old_f + tail;
    env::testing::write_file(f.tmp / "plugins.py", k.in_git ? old_text : "x = 2\n");
    ASSERT_OK(infra::get_command_output("git", {"hash-object", "-w", "plugins.py"}, f.tmp.path()));
    // The fake's header: everything before the first `return`, of a whole
    // def statement (one that ends with f's own last line).
    if (k.header_known) {
      f.lang->header = [](std::string_view text) -> std::optional<std::string> {
        const size_t body = text.find("    return");
        if (body == std::string_view::npos || (!text.ends_with("    return 1\n") && !text.ends_with("    return 2\n")))
          return std::nullopt;
        return std::string(text.substr(0, body));
      };
    }

    auto [register_fn, sym] = f.registry_module();

    // `def g()`'s body starts at its line, indented.
    const auto nested_at = [](const std::string& text) { return static_cast<uint32_t>(text.find("        return")); };
    const auto old_x = static_cast<uint32_t>(old_f.size());
    core::FileModuleCore* plugins = f.base.module("plugins", "plugins.py", static_cast<uint32_t>(old_text.size()));
    plugins->git_hash = core::GitHash::blob(old_text);
    core::CodeUnit* fn = f.unit(plugins, 0, 'F', core::CodeUnit::FUNCTION);
    core::CodeUnit* g = k.nested ? f.unit(plugins, nested_at(old_f), 'G', core::CodeUnit::FUNCTION) : nullptr;
    core::CodeUnit* x = k.alone ? nullptr : f.unit(plugins, old_x, 'X');
    fn->collector.add_callee(register_fn);
    if (k.caller == Caller::Decorator) fn->collector.add_callee(fn);
    if (k.caller == Caller::Module && x != nullptr) x->collector.add_callee(fn);
    FileModule* live_plugins = f.live.file("plugins", k.live_f + tail);
    const bool f_changed = k.live_f.find("return 5") == std::string::npos;
    core::CodeUnit* live_fn = f.live_unit(live_plugins, 0, f_changed ? 'f' : 'F');
    live_fn->flags = core::CodeUnit::FUNCTION;
    if (k.nested) {
      core::CodeUnit* live_g = f.live_unit(live_plugins, nested_at(k.live_f), f_changed ? 'G' : 'g');
      live_g->flags = core::CodeUnit::FUNCTION;
      live_g->enclosing_unit = live_fn;
    }
    if (!k.alone) f.live_unit(live_plugins, static_cast<uint32_t>(k.live_f.size()), 'X');
    if (k.refused) f.lang->refused.insert(live_plugins);

    // tests/test_m.py calls f at import (a module statement), a test of it
    // reads nothing; tests/conftest.py calls it, or imports test_m.
    core::FileModuleCore* test_m = f.base.module("tests.test_m", "tests/test_m.py", 10);
    core::FileModuleCore* conftest = f.base.module("tests.conftest", "tests/conftest.py", 10);
    for (auto [m, name] : {std::pair{test_m, "tests.test_m"}, {conftest, "tests.conftest"}}) {
      m->inner->flags |= core::ModuleCore::TEST_FILE;
      core::CodeUnit* top = f.unit(m, 0, 'T');
      if ((m == test_m && (k.caller == Caller::TestModule || k.caller == Caller::TestModuleOfConftest)) ||
          (m == conftest && k.caller == Caller::Conftest))
        top->collector.add_callee(fn);
      FileModule* live_m = f.live.file(name, std::string(10, 'x'));
      live_m->core->inner->flags |= core::ModuleCore::TEST_FILE;
      f.live_unit(live_m, 0, 'T');
    }
    if (k.caller == Caller::TestModuleOfConftest) conftest->inner->imported_mods.insert(test_m->inner);

    f.test("t.py::test_names", SpanResult::OK)->collector.add_symbol_read(sym);
    f.test("t.py::test_f", SpanResult::OK)->collector.add_callee(fn);
    // A test that entered g's body records f's unit with it.
    core::CoverageSpan* test_g = f.test("t.py::test_g", SpanResult::OK);
    test_g->collector.add_callee(fn);
    if (g != nullptr) test_g->collector.add_callee(g);
    f.test("tests/test_m.py::test_apart", SpanResult::OK);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    EXPECT_EQ(!f.reasons("t.py::test_f").empty(), f_changed);
    EXPECT_FALSE(f.reasons("t.py::test_g").empty());
    EXPECT_EQ(!f.reasons("t.py::test_names").empty(), k.readers);
    // A test module whose import ran the changed code: all its tests; a
    // conftest whose loading did: every test below its directory.
    const bool module_ran =
        k.caller == Caller::TestModule || k.caller == Caller::TestModuleOfConftest || k.caller == Caller::Conftest;
    EXPECT_EQ(!f.reasons("tests/test_m.py::test_apart").empty(), module_ran);
  }
}

// plugins.py: `def f()` (undecorated); users.py: `@register def r(): return
// f()` (the decorator fills REG) and a module statement. A body-only change
// of f reaches r, its reader, but r's def statement ran nothing that changed:
// REG's readers are reached only when some import-time code outside test
// modules ran f, or when f's header changed.
TEST(PGraphWalkerTest, AFunctionBodyChangeLeavesWhatItsReadersDecoratorsFilled) {
  const std::string old_f = "def f():\n    return 1\n";
  enum class Ran {
    Nothing,
    ReadF,           // r's def statement read `f` (`@register(f)`) without calling it
    RanRAndF,        // r's decorator called r, which called f
    ModuleRanR,      // the module statement called r, which did not reach f
    ModuleRanRAndF,  // the module statement called r, which called f
    TestModuleRanF,  // a test module's statement called f
  };
  struct Case {
    const char* name;
    std::string live_f;
    Ran ran;
    bool readers;  // the tests reading REG are selected
  };
  const Case cases[] = {
      {"body", "def f():\n    return 2\n", Ran::Nothing, false},
      {"body, r's header read f", "def f():\n    return 2\n", Ran::ReadF, false},
      {"body, module code ran r but not f", "def f():\n    return 2\n", Ran::ModuleRanR, false},
      {"body, a test module ran f", "def f():\n    return 2\n", Ran::TestModuleRanF, false},
      {"signature", "def f(a=1):\n    return 1\n", Ran::Nothing, true},
      {"body, r's decorator ran r and f", "def f():\n    return 2\n", Ran::RanRAndF, true},
      {"body, module code ran r and f", "def f():\n    return 2\n", Ran::ModuleRanRAndF, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalkFixture f;
    ASSERT_OK(infra::get_command_output("git", {"init", "-q"}, f.tmp.path()));
    const std::string old_text = old_f + "x = 1\n";
    env::testing::write_file(f.tmp / "plugins.py", old_text);
    ASSERT_OK(infra::get_command_output("git", {"hash-object", "-w", "plugins.py"}, f.tmp.path()));
    f.lang->header = [](std::string_view text) -> std::optional<std::string> {
      const size_t body = text.find("    return");
      if (body == std::string_view::npos) return std::nullopt;
      return std::string(text.substr(0, body));
    };

    auto [register_fn, reg_sym] = f.registry_module();

    core::FileModuleCore* plugins = f.base.module("plugins", "plugins.py", static_cast<uint32_t>(old_text.size()));
    plugins->git_hash = core::GitHash::blob(old_text);
    core::CodeUnit* fn = f.unit(plugins, 0, 'F', core::CodeUnit::FUNCTION);
    core::SymbolCore* f_sym = f.base.symbol(plugins->inner->symtable, "f");
    fn->assigns.insert_check(f_sym);
    f.unit(plugins, static_cast<uint32_t>(old_f.size()), 'X');
    FileModule* live_plugins = f.live.file("plugins", k.live_f + "x = 1\n");
    f.live_unit(live_plugins, 0, 'f')->flags = core::CodeUnit::FUNCTION;
    f.live_unit(live_plugins, static_cast<uint32_t>(k.live_f.size()), 'X');

    core::FileModuleCore* users = f.base.module("users", "users.py", 20);
    core::CodeUnit* r = f.unit(users, 0, 'U', core::CodeUnit::FUNCTION);
    core::CodeUnit* stmt = f.unit(users, 10, 'S');
    r->uses.insert_check(f_sym);
    r->collector.add_callee(register_fn);
    switch (k.ran) {
      case Ran::ReadF: r->collector.add_symbol_read(f_sym); break;
      case Ran::RanRAndF:
        r->collector.add_callee(r);
        r->collector.add_callee(fn);
        break;
      case Ran::ModuleRanRAndF: stmt->collector.add_callee(fn); [[fallthrough]];
      case Ran::ModuleRanR:
        stmt->collector.add_callee(r);
        stmt->collector.add_callee(register_fn);
        break;
      default: break;
    }
    FileModule* live_users = f.live.file("users", std::string(20, 'x'));
    f.live_unit(live_users, 0, 'U')->flags = core::CodeUnit::FUNCTION;
    f.live_unit(live_users, 10, 'S');

    core::FileModuleCore* test_m = f.base.module("tests.test_m", "tests/test_m.py", 10);
    test_m->inner->flags |= core::ModuleCore::TEST_FILE;
    core::CodeUnit* top = f.unit(test_m, 0, 'T');
    if (k.ran == Ran::TestModuleRanF) top->collector.add_callee(fn);
    FileModule* live_m = f.live.file("tests.test_m", std::string(10, 'x'));
    live_m->core->inner->flags |= core::ModuleCore::TEST_FILE;
    f.live_unit(live_m, 0, 'T');

    f.test("t.py::test_names", SpanResult::OK)->collector.add_symbol_read(reg_sym);
    f.test("t.py::test_r", SpanResult::OK)->collector.add_callee(r);
    f.test("tests/test_m.py::test_apart", SpanResult::OK);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    EXPECT_FALSE(f.reasons("t.py::test_r").empty());
    EXPECT_EQ(!f.reasons("t.py::test_names").empty(), k.readers);
    EXPECT_EQ(!f.reasons("tests/test_m.py::test_apart").empty(), k.ran == Ran::TestModuleRanF);
  }
}

// Baseline lib.py: `class Field: def __init__` / models.py: `class Model:`
// whose body holds `size = Field(3)` and `class Options: ordered = Field(1)`
// (the class depends on both statements and on the nested one); the class
// statement ran `Field.__init__`. A change of `Field.__init__` reaches the
// readers of the names those statements bind; not those of another class.
TEST(PGraphWalkerTest, WhatAClassRanAtImportReachesTheReadersOfItsAttributes) {
  WalkFixture f;
  core::FileModuleCore* lib = f.base.module("lib", "lib.py", 10);
  core::CodeUnit* init = f.unit(lib, 0, 'I', core::CodeUnit::FUNCTION);
  FileModule* live_lib = f.live.file("lib", std::string(10, 'x'));
  f.live_unit(live_lib, 0, 'i');

  core::FileModuleCore* models = f.base.module("models", "models.py", 50);
  core::CodeUnit* cls = f.unit(models, 0, 'M', core::CodeUnit::CLASS);
  core::CodeUnit* size = f.unit(models, 10, 'S');
  core::CodeUnit* options = f.unit(models, 20, 'O', core::CodeUnit::CLASS);
  core::CodeUnit* ordered = f.unit(models, 30, 'D');
  core::CodeUnit* other = f.unit(models, 40, 'X', core::CodeUnit::CLASS);
  cls->static_deps.borrow_mut()->assign({size, options, ordered});
  options->static_deps.borrow_mut()->push_back(ordered);
  cls->collector.add_callee(init);
  std::map<std::string_view, core::SymbolCore*> symbols;
  for (auto [unit, name] :
       {std::pair{cls, "Model"}, {size, "size"}, {options, "Options"}, {ordered, "ordered"}, {other, "Other"}}) {
    symbols[name] = f.base.symbol(models->inner->symtable, name);
    unit->assigns.insert_check(symbols[name]);
  }
  FileModule* live_models = f.live.file("models", std::string(50, 'x'));
  for (uint32_t start = 0; start < 50; start += 10) f.live_unit(live_models, start, "MSODX"[start / 10]);
  for (std::string_view name : {"size", "ordered", "Other"})
    f.test(fmt::format("t.py::test_{}", name), SpanResult::OK)->collector.add_symbol_read(symbols.at(name));
  f.build();

  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.mark_modified(f.registry, *f.diff));
  for (std::string_view name : {"size", "ordered"}) {
    EXPECT_EQ(
        f.reasons(fmt::format("t.py::test_{}", name)),
        std::vector<std::string>{fmt::format("  test span t.py::test_{}\n  using symbol {}\n", name, name) +
                                 "  constructing class code unit: " + live_models->format_range(0, 10) + "\n" +
                                 "  calling modified function code unit: " + live_lib->format_range(0, 10) + "\n"});
  }
  EXPECT_TRUE(f.reasons("t.py::test_Other").empty());
}

TEST(PGraphWalkerTest, DeletedAndChangedBinaryModulesSelectTheirUsers) {
  WalkFixture f;
  core::FileModuleCore* gone = f.base.module("pkg.gone", "gone.py", 20);
  f.unit(gone, 0, 'A');
  core::CodeUnit* gone1 = f.unit(gone, 10, 'B');
  f.test("t.py::test_d", SpanResult::OK)->collector.units.insert(gone1);

  core::FileModuleCore* user = f.base.module("user", "user.py", 10);
  core::CodeUnit* uu = f.unit(user, 0, 'U');
  FileModule* live_user = f.live.file("user", std::string(10, 'x'));
  f.live_unit(live_user, 0, 'U');
  core::ModuleCore* ext = f.base.graph.records.make<core::ModuleCore>(f.live.record("ext", "ext.so", 1));
  f.base.graph.bin_modules.push(ext);
  user->inner->imported_mods.insert(ext);
  f.test("t.py::test_b", SpanResult::OK)->collector.units.insert(uu);
  f.build();

  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.mark_modified(f.registry, *f.diff));
  EXPECT_EQ(f.reasons("t.py::test_d"), std::vector<std::string>{"  test span t.py::test_d\n"
                                                                "  calling deleted code unit: pkg.gone[1]\n"
                                                                "  deleted module pkg.gone, File: \"" +
                                                                (f.tmp / "gone.py").native() + "\", line 1\n"});
  EXPECT_EQ(f.reasons("t.py::test_b"), std::vector<std::string>{"  test span t.py::test_b\n"
                                                                "  calling global code unit: " +
                                                                live_user->format_range(0, 10) +
                                                                "\n"
                                                                "  modified binary module ext:ext.so\n"});
  EXPECT_TRUE(w.result.reached_modules.contains(gone));
}

// A module that ran without the sensor in the baseline selects, unchanged,
// the tests that ran code of a module importing it (also through another
// module) and the tests of a test file importing it; a test that reaches
// none of them stays unselected.
TEST(PGraphWalkerTest, UntracedModuleSelectsTheTestsReachingIt) {
  WalkFixture f;
  auto unchanged = [&](std::string_view name, char hash) {
    core::FileModuleCore* m = f.base.module(name, std::string(name) + ".py", 10);
    core::CodeUnit* u = f.unit(m, 0, hash);
    f.live_unit(f.live.file(name, std::string(10, 'x')), 0, hash);
    return std::pair{m, u};
  };
  auto [lib, lib_unit] = unchanged("lib", 'L');
  lib->inner->flags |= core::ModuleCore::UNTRACED;
  auto [pkg, pkg_unit] = unchanged("pkg", 'P');
  auto [user, user_unit] = unchanged("user", 'U');
  auto [other, other_unit] = unchanged("other", 'O');
  auto [tests, tests_unit] = unchanged("test_x", 'T');
  tests->inner->flags |= core::ModuleCore::TEST_FILE;
  pkg->inner->imported_mods.insert(lib->inner);
  user->inner->imported_mods.insert(pkg->inner);
  tests->inner->imported_mods.insert(lib->inner);
  f.test("t.py::test_user", SpanResult::OK)->collector.units.insert(user_unit);
  f.test("test_x.py::test_file", SpanResult::OK);
  f.test("t.py::test_other", SpanResult::OK)->collector.units.insert(other_unit);
  f.build();

  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.mark_modified(f.registry, *f.diff));
  const std::string untraced =
      "  module lib ran without the sensor, File: \"" + (f.tmp / "lib.py").native() + "\", line 1\n";
  EXPECT_EQ(f.reasons("t.py::test_user"),
            std::vector<std::string>{"  test span t.py::test_user\n"
                                     "  calling global code unit: " +
                                     f.diff->map.modules.get(user)->live->format_range(0, 10) + "\n" + untraced});
  EXPECT_EQ(f.reasons("test_x.py::test_file"), std::vector<std::string>{untraced});
  EXPECT_TRUE(f.reasons("t.py::test_other").empty());
}

// m.py: class Meta(type) with __call__ and an ordinary method size; class
// Zone(metaclass=Meta); def get(): ... Zone(...); a module __getattr__; def
// cached(): ... get(...) behind a cache. The test file test_m.py imports m;
// t.py::test_get ran get only (the zone came from a cache, Meta.__call__
// never ran in it), t.py::test_cached ran cached only (its cache hit, get
// never ran in it); t.py::test_other ran another module. Each case changes
// one unit of m.py (or adds one). With `plain_bases` the current sources
// show Meta's bases to be no metaclass's: its __call__ is an object's own,
// which runs only where an object is called, unless a class deriving from
// it (`meta_subclass`) may be a metaclass that takes its __call__, or the
// class is taken as a value (`type("M", (Meta, type), {})` may make one at
// run time).
TEST(PGraphWalkerTest, ChangedImplicitlyCalledCodeReachesItsCallers) {
  struct Case {
    std::string_view what;
    int changed;  // ordinal of the changed unit; -1 adds a module __getattr__
    std::set<std::string> selected;
    bool plain_bases = false;
    bool meta_subclass = false;
    bool taken_as_value = false;
  };
  const std::vector<Case> cases = {
      {"metaclass __call__", 1, {"t.py::test_get", "t.py::test_cached"}},
      {"an object's own __call__", 1, {}, true},
      {"__call__ of a class a metaclass derives from", 1, {"t.py::test_get", "t.py::test_cached"}, true, true},
      {"__call__ of a class taken as a value", 1, {"t.py::test_get", "t.py::test_cached"}, true, false, true},
      {"an ordinary method no test ran", 2, {}},
      {"module __getattr__", 5, {"t.py::test_get", "t.py::test_cached", "test_m.py::test_inside"}},
      {"added module __getattr__", -1, {"t.py::test_get", "t.py::test_cached", "test_m.py::test_inside"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WalkFixture f;
    core::FileModuleCore* m = f.base.module("m", "m.py", 70);
    core::ScopeCore& top = m->inner->symtable;
    core::ScopeCore* meta_scope =
        top.own_children.get_or_insert_with(std::string_view("Meta"), [&] { return core::ScopeCore(*f.base.arena); });
    const std::vector<uint8_t> flags = {core::CodeUnit::CLASS,   core::CodeUnit::FUNCTION, core::CodeUnit::FUNCTION,
                                        core::CodeUnit::CLASS,   core::CodeUnit::FUNCTION, core::CodeUnit::FUNCTION,
                                        core::CodeUnit::FUNCTION};
    std::vector<core::CodeUnit*> u;
    for (uint32_t i = 0; i < flags.size(); ++i) u.push_back(f.unit(m, i * 10, static_cast<char>('A' + i), flags[i]));
    core::SymbolCore* meta = f.base.symbol(top, "Meta");
    core::SymbolCore* zone = f.base.symbol(top, "Zone");
    u[0]->assigns.insert_check(meta);
    u[1]->assigns.insert_check(f.base.symbol(*meta_scope, "__call__"));
    u[2]->assigns.insert_check(f.base.symbol(*meta_scope, "size"));
    u[3]->uses.insert_check(meta);
    u[3]->assigns.insert_check(zone);
    u[4]->uses.insert_check(zone);
    core::SymbolCore* get = f.base.symbol(top, "get");
    u[4]->assigns.insert_check(get);
    u[6]->uses.insert_check(get);
    u[6]->assigns.insert_check(f.base.symbol(top, "cached"));
    // Added: the baseline's last unit is another function, the live one a hook.
    const bool added = k.changed == -1;
    u[5]->assigns.insert_check(f.base.symbol(top, added ? "helper" : "__getattr__"));

    FileModule* lm = f.live.file("m", std::string(70, 'x'));
    // The class statement as the analysis of the current sources left it.
    Scope meta_body = Scope::nested(*f.live.arena, &lm->scope, "Meta", &lm->core->inner->symtable);
    meta_body.is_class = true;
    meta_body.bases_known = k.plain_bases;
    meta_body.taken_as_value = k.taken_as_value;
    lm->scope.children.push(&meta_body);
    lm->scope.bind_sym(*f.live.arena, true, "Meta", SymbolBinding::value(false), 0)->child_scope = &meta_body;
    // class Sub(Meta, type)
    Scope sub_body = Scope::nested(*f.live.arena, &lm->scope, "Sub", &lm->core->inner->symtable);
    sub_body.is_class = true;
    sub_body.bases.push_back(&meta_body);
    if (k.meta_subclass) lm->scope.children.push(&sub_body);
    for (uint32_t i = 0; i < 7; ++i) {
      const bool changed = static_cast<int>(i) == k.changed || (added && i == 5);
      core::CodeUnit* l = f.live_unit(lm, i * 10, static_cast<char>((changed ? 'a' : 'A') + i));
      l->flags = flags[i];
      if (added && i == 5) {
        l->flags = core::CodeUnit::FUNCTION;
        l->assigns.insert_check(f.base.symbol(lm->core->inner->symtable, "__getattr__"));
      }
    }

    core::FileModuleCore* tm = f.base.module("test_m", "test_m.py", 10);
    tm->inner->flags |= core::ModuleCore::TEST_FILE;
    tm->inner->imported_mods.insert(m->inner);
    f.unit(tm, 0, 'T');
    f.live_unit(f.live.file("test_m", std::string(10, 'x')), 0, 'T');
    core::CodeUnit* other_unit = f.unit(f.base.module("other", "other.py", 10), 0, 'O');
    f.live_unit(f.live.file("other", std::string(10, 'x')), 0, 'O');

    f.test("t.py::test_get", SpanResult::OK)->collector.units.insert(u[4]);
    f.test("t.py::test_cached", SpanResult::OK)->collector.units.insert(u[6]);
    f.test("test_m.py::test_inside", SpanResult::OK);
    f.test("t.py::test_other", SpanResult::OK)->collector.units.insert(other_unit);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    std::set<std::string> selected;
    for (const char* t : {"t.py::test_get", "t.py::test_cached", "test_m.py::test_inside", "t.py::test_other"}) {
      if (!f.reasons(t).empty()) selected.insert(t);
    }
    EXPECT_EQ(selected, k.selected);
  }
}

// app.py, unchanged, imports `m`; test_app.py imports app.
// Returns app.py's baseline and live modules.
std::pair<core::FileModuleCore*, FileModule*> importer_chain(WalkFixture& f, core::FileModuleCore* m) {
  core::FileModuleCore* app = f.base.module("app", "app.py", 10);
  app->inner->imported_mods.insert(m->inner);
  f.unit(app, 0, 'A');
  FileModule* live_app = f.live.file("app", std::string(10, 'x'));
  f.live_unit(live_app, 0, 'A');
  core::FileModuleCore* tm = f.base.module("test_app", "test_app.py", 10);
  tm->inner->flags |= core::ModuleCore::TEST_FILE;
  tm->inner->imported_mods.insert(app->inner);
  f.unit(tm, 0, 'T');
  f.live_unit(f.live.file("test_app", std::string(10, 'x')), 0, 'T');
  return {app, live_app};
}

// m.py: `def f` (which t.py::test_f ran) and `def g`; app.py imports m;
// test_app.py imports app, and its test ran nothing of either; t.py::test_other
// ran neither. An edit of g's body selects none of them; in a module the
// compiler refuses, the same edit selects every test that imports m, through
// app: importing m fails, and with it app and test_app.py.
TEST(PGraphWalkerTest, AModuleTheCompilerRefusesReachesEveryModuleImportingIt) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    WalkFixture f;
    core::FileModuleCore* m = f.base.module("m", "m.py", 20);
    core::CodeUnit* fn = f.unit(m, 0, 'F', core::CodeUnit::FUNCTION);
    f.unit(m, 10, 'G', core::CodeUnit::FUNCTION);
    FileModule* lm = f.live.file("m", std::string(20, 'x'));
    f.live_unit(lm, 0, 'F')->flags = core::CodeUnit::FUNCTION;
    f.live_unit(lm, 10, 'g')->flags = core::CodeUnit::FUNCTION;
    if (refused) f.lang->refused.insert(lm);
    importer_chain(f, m);
    f.test("test_app.py::test_app", SpanResult::OK);
    f.test("t.py::test_f", SpanResult::OK)->collector.units.insert(fn);
    f.test("t.py::test_other", SpanResult::OK);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    const auto selected = f.selected({"test_app.py::test_app", "t.py::test_f", "t.py::test_other"});
    const std::vector<std::string> expected =
        refused ? std::vector<std::string>{"test_app.py::test_app", "t.py::test_f"} : std::vector<std::string>{};
    EXPECT_EQ(selected, expected);
    if (refused) {
      const std::vector<std::string> reasons = f.reasons("test_app.py::test_app");
      ASSERT_FALSE(reasons.empty());
      EXPECT_NE(reasons.front().find("module m does not compile"), std::string::npos) << reasons.front();
    }
  }
}

// m.py: a module statement S and `def f`, imported through app.py by
// test_app.py, whose test ran nothing of it. An edit of S is followed through
// what S binds and names, which reaches no test; whether m still imports is
// left to importing it (`import_checks`), and the collection's finding that
// it raises reaches every importer. Not when the baseline run never imported
// m, nor when no test module imports it; and a module that imports a module
// importing it may import or not by which comes first: every importer is
// reached at once, when the edit added an import. A module the tests imported
// themselves while they ran (the collection did not) is not imported before
// the collection either: every importer is reached.
TEST(PGraphWalkerTest, AnEditOfImportTimeCodeIsConfirmedByImportingTheModule) {
  struct Case {
    const char* name;
    bool loaded = true;
    bool imported_by_tests = true;
    bool cycle = false;         // m now imports app, which imports m
    bool cycle_before = false;  // and did so in the baseline
    bool loaded_in_test = false;
  };
  const std::vector<Case> cases = {
      {"module statement"},
      {"never imported", false},
      {"imported by no test module", true, false},
      {"an added import in an import cycle", true, true, true},
      {"in an import cycle it was in before", true, true, true, true},
      {"imported by the tests as they ran", true, true, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalkFixture f;
    core::FileModuleCore* m = f.base.module("m", "m.py", 20);
    if (k.loaded) m->inner->load_time = std::chrono::milliseconds(1);
    if (k.loaded_in_test) m->inner->flags |= core::ModuleCore::LOADED_IN_TEST;
    f.unit(m, 0, 'S');
    f.unit(m, 10, 'F', core::CodeUnit::FUNCTION);
    FileModule* lm = f.live.file("m", std::string(20, 'x'));
    f.live_unit(lm, 0, 's');
    f.live_unit(lm, 10, 'F')->flags = core::CodeUnit::FUNCTION;
    if (k.imported_by_tests) {
      auto [app, live_app] = importer_chain(f, m);
      if (k.cycle) {
        if (k.cycle_before) m->inner->imported_mods.insert(app->inner);
        lm->core->inner->imported_mods.insert(live_app->core->inner);
        live_app->core->inner->imported_mods.insert(lm->core->inner);
      }
    }
    f.test("test_app.py::test_app", SpanResult::OK);
    f.test("t.py::test_other", SpanResult::OK);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    const bool reach_all = (k.cycle && !k.cycle_before) || k.loaded_in_test;
    const bool checked = k.loaded && k.imported_by_tests && !reach_all;
    ASSERT_EQ(w.result.import_checks.size(), checked ? 1u : 0u);
    const std::vector<std::string> reached =
        reach_all ? std::vector<std::string>{"test_app.py::test_app"} : std::vector<std::string>{};
    EXPECT_EQ(f.selected({"test_app.py::test_app", "t.py::test_other"}), reached);
    if (reach_all) {
      const std::vector<std::string> reasons = f.reasons("test_app.py::test_app");
      ASSERT_FALSE(reasons.empty());
      EXPECT_NE(reasons.front().find(k.loaded_in_test ? "module m runs a changed statement at import, where tests"
                                                      : "module m imports a module that imports it"),
                std::string::npos)
          << reasons.front();
    }
    if (!checked) continue;
    EXPECT_EQ(w.result.import_checks.front().module, "m");
    EXPECT_TRUE(w.result.import_checks.front().path.ends_with("m.py")) << w.result.import_checks.front().path;

    PGraphWalker after(*f.ws, *f.stats);
    const std::vector<std::string> raised{"m", "not.in.the.baseline"};
    ASSERT_OK(after.reach_import_failures(f.registry, *f.diff, raised));
    EXPECT_EQ(f.selected({"test_app.py::test_app", "t.py::test_other"}),
              std::vector<std::string>{"test_app.py::test_app"});
    const std::vector<std::string> reasons = f.reasons("test_app.py::test_app");
    ASSERT_FALSE(reasons.empty());
    EXPECT_NE(reasons.front().find("module m does not import"), std::string::npos) << reasons.front();
  }
}

// A test (directly, or through a fixture it used) started a Python process
// the sensor did not follow: it is selected although nothing changed; a test
// that started none is not.
TEST(PGraphWalkerTest, UnfollowedChildSelectsTheSpansThatStartedOneWithoutAChange) {
  WalkFixture f;
  auto [m, u] = f.unchanged_module();
  core::CoverageSpan* child = f.base.span(core::UNFOLLOWED_CHILD_SPAN_TYPE, core::UNFOLLOWED_CHILD_SPAN_NAME);
  core::CoverageSpan* direct = f.test("t.py::test_direct", SpanResult::OK);
  direct->collector.called_spans.insert(child);
  direct->collector.units.insert(u);
  core::CoverageSpan* server = f.base.span("fixture", "server");
  server->collector.called_spans.insert(child);
  f.test("t.py::test_via_fixture", SpanResult::OK)->collector.called_spans.insert(server);
  f.test("t.py::test_plain", SpanResult::OK)->collector.units.insert(u);
  f.build();

  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.mark_modified(f.registry, *f.diff));
  EXPECT_EQ(f.reasons("t.py::test_direct").size(), 1u);
  EXPECT_NE(f.reasons("t.py::test_direct")[0].find("child.unfollowed"), std::string::npos)
      << f.reasons("t.py::test_direct")[0];
  EXPECT_EQ(f.reasons("t.py::test_via_fixture").size(), 1u);
  EXPECT_TRUE(f.reasons("t.py::test_plain").empty());
  EXPECT_FALSE(w.result.reusable_spans.contains(direct));
}

// A process a test forked is named by the key of the project's files when
// it ran: its test is selected when the key now is another or unknown, and
// not when it is the same (no file of the project changed since). A child
// of another kind is selected whatever the key.
TEST(PGraphWalkerTest, ForkedChildSelectsItsTestOnlyWhenTheProjectsFilesChanged) {
  struct Case {
    const char* now_key;
    bool forked_selected;
  };
  for (const Case& c : {Case{"k1", false}, Case{"k2", true}, Case{"", true}}) {
    WalkFixture f;
    auto [m, u] = f.unchanged_module();
    const std::string fork_name = std::string(core::UNFOLLOWED_FORK_SPAN_PREFIX) + "k1";
    core::CoverageSpan* fork = f.base.span(core::UNFOLLOWED_CHILD_SPAN_TYPE, fork_name);
    core::CoverageSpan* child = f.base.span(core::UNFOLLOWED_CHILD_SPAN_TYPE, core::UNFOLLOWED_CHILD_SPAN_NAME);
    f.test("t.py::test_forks", SpanResult::OK)->collector.called_spans.insert(fork);
    f.test("t.py::test_child", SpanResult::OK)->collector.called_spans.insert(child);
    f.test("t.py::test_plain", SpanResult::OK)->collector.units.insert(u);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    w.tree_key = c.now_key;
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    EXPECT_EQ(!f.reasons("t.py::test_forks").empty(), c.forked_selected) << c.now_key;
    EXPECT_EQ(f.reasons("t.py::test_child").size(), 1u) << c.now_key;
    EXPECT_TRUE(f.reasons("t.py::test_plain").empty()) << c.now_key;
  }
}

// Module "plug" ran before the sensor started: its span holds its unit and
// every test calls it. An unchanged plug selects nothing; a changed unit, or
// one added beside an unchanged one (a hook pytest calls by its name, which
// no baseline unit stands for), selects every test; a change of another
// module selects only the test that ran it.
TEST(PGraphWalkerTest, AModuleRunBeforeTheSensorSelectsEveryTestWhenItsTextChanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, char>> live_plug;  // (start, hash) of the live units
    char live_m;                                       // hash of m's live unit
    std::vector<std::string> selected;
  };
  const std::vector<std::string> every{"t.py::test_m", "t.py::test_other"};
  const std::vector<Case> cases = {
      {"unchanged", {{0, 'P'}}, 'A', {}},
      {"unit changed", {{0, 'Q'}}, 'A', every},
      {"unit added", {{0, 'P'}, {5, 'H'}}, 'A', every},
      {"another module changed", {{0, 'P'}}, 'B', {"t.py::test_m"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalkFixture f;
    core::FileModuleCore* plug = f.base.module("plug", "plug.py", 10);
    core::CodeUnit* plug_unit = f.unit(plug, 0, 'P');
    core::CoverageSpan* pre = f.base.span(core::PREIMPORTED_SPAN_TYPE, "plug");
    pre->collector.units.insert(plug_unit);
    FileModule* live_plug = f.live.file("plug", std::string(10, 'x'));
    // A unit after the first is an added function (`def pytest_configure`).
    for (auto [start, hash] : k.live_plug)
      f.live_unit(live_plug, start, hash)->flags = start == 0 ? 0 : core::CodeUnit::FUNCTION;
    core::FileModuleCore* m = f.base.module("m", "m.py", 10);
    core::CodeUnit* m_unit = f.unit(m, 0, 'A');
    f.live_unit(f.live.file("m", std::string(10, 'x')), 0, k.live_m);
    core::CoverageSpan* test_m = f.test("t.py::test_m", SpanResult::OK);
    test_m->collector.units.insert(m_unit);
    test_m->collector.called_spans.insert(pre);
    f.test("t.py::test_other", SpanResult::OK)->collector.called_spans.insert(pre);
    f.build();

    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    EXPECT_EQ(f.selected({"t.py::test_m", "t.py::test_other"}), k.selected);
    for (const std::string& t : k.selected) {
      if (t == "t.py::test_other") {
        ASSERT_FALSE(f.reasons(t).empty());
        EXPECT_NE(f.reasons(t).front().find("module.preimported span plug"), std::string::npos) << f.reasons(t).front();
      }
    }
  }
}

TEST(PGraphWalkerTest, RerunModeSelectsOnlyBaselineFailures) {
  WalkFixture f;
  auto [m, u] = f.unchanged_module();
  const std::vector<std::pair<SpanResult, bool>> cases = {
      {SpanResult::OK, false},     {SpanResult::FAILED, true},           {SpanResult::ERROR, true},
      {SpanResult::XPASS, true},   {SpanResult::OK_FLAKY, true},         {SpanResult::INTERNAL_ERROR, true},
      {SpanResult::KILLED, false}, {SpanResult::SKIPPED_IN_CODE, false}, {SpanResult::XFAIL, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    f.test(fmt::format("t{}", i), cases[i].first)->collector.units.insert(u);
  }
  f.build();
  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.select_failed_tests(f.registry, *f.diff));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(!f.reasons(fmt::format("t{}", i)).empty(), cases[i].second);
  }
  EXPECT_EQ(w.stats.tests_reusable, 0u);
  EXPECT_EQ(w.result.reusable_spans.size(), 5u);      // OK, XPASS, OK_FLAKY, SKIPPED_IN_CODE, XFAIL
  EXPECT_TRUE(w.result.reached_modules.contains(m));  // descended from the failures

  // The normal walk over the same unchanged module: only FAILED, ERROR and
  // INTERNAL_ERROR are selected, and every known reusable test stays so.
  for (auto& [name, rec] : f.registry.tests) {
    rec->def.select.reasons.clear();
    rec->baseline_hits.borrow_mut()->begin()->second.hits = 0;
  }
  PGraphWalker normal(*f.ws, *f.stats);
  ASSERT_OK(normal.mark_modified(f.registry, *f.diff));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const SpanResult r = cases[i].first;
    EXPECT_EQ(!f.reasons(fmt::format("t{}", i)).empty(),
              r == SpanResult::FAILED || r == SpanResult::ERROR || r == SpanResult::INTERNAL_ERROR);
  }
  EXPECT_EQ(normal.stats.tests_reusable, 5u);
}

TEST(PGraphWalkerTest, MissingBaselineEntryStopsTheWalk) {
  WalkFixture f;
  f.test("t.py::test_f", SpanResult::FAILED);
  f.build();
  f.registry.find("t.py::test_f")->baseline_hits.borrow_mut()->clear();
  PGraphWalker w(*f.ws, *f.stats);
  auto r = w.mark_modified(f.registry, *f.diff);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "baseline_hits missing for job");
}

// A baseline comes from a shared store: a chain of any length (or a forged
// one) costs the walk memory, not stack.
TEST(PGraphWalkerTest, LongDependencyChainsAreWalkedWithoutRecursion) {
  // Walked on a small stack: recursion once per link would overflow it.
  constexpr uint32_t N = 10000;
  WalkFixture f;
  core::FileModuleCore* m = f.base.module("chain", "chain.py", 2 * N);
  std::vector<core::CodeUnit*> units;
  for (uint32_t i = 0; i < N; ++i) {
    units.push_back(f.unit(m, 2 * i, 'c'));
    // Each unit calls the one before it, and needs it without running.
    if (i > 0) {
      units[i]->collector.units.insert(units[i - 1]);
      units[i]->static_deps.borrow_mut()->push_back(units[i - 1]);
    }
  }
  f.test("t.py::test_chain", SpanResult::OK)->collector.units.insert(units.back());
  // A failing test whose fixtures call one another in a long line.
  core::CoverageSpan* failed = f.test("t.py::test_failed", SpanResult::FAILED);
  core::CoverageSpan* prev = failed;
  for (uint32_t i = 0; i < N; ++i) {
    core::CoverageSpan* fx = f.base.span("fixture", fmt::format("fx{}", i));
    prev->collector.called_spans.insert(fx);
    prev = fx;
  }
  prev->collector.units.insert(units.back());
  f.build();

  quon::testing::run_on_small_stack([&] {
    // The module is deleted: the walk goes up from its first unit through all others.
    PGraphWalker w(*f.ws, *f.stats);
    ASSERT_OK(w.mark_modified(f.registry, *f.diff));
    const std::vector<std::string> reasons = f.reasons("t.py::test_chain");
    ASSERT_EQ(reasons.size(), 1u);
    const std::string& chain = reasons[0];
    // N + 2 frames, told by their ends.
    EXPECT_EQ(std::count(chain.begin(), chain.end(), '\n'), 2 * DisplayStack::END_FRAMES + 1);
    EXPECT_NE(chain.find(fmt::format("  ... {} frames left out ...\n", N + 2 - 2 * DisplayStack::END_FRAMES)),
              std::string::npos);
    EXPECT_TRUE(chain.starts_with("  test span t.py::test_chain\n  calling deleted code unit: chain[9999]\n"));
    EXPECT_TRUE(chain.ends_with("  calling deleted code unit: chain[0]\n  deleted module chain, File: \"" +
                                (f.tmp / "chain.py").native() + "\", line 1\n"));
    EXPECT_TRUE(w.stack.borrow()->empty());

    // Rerun mode descends from the failure down the fixtures and the whole chain.
    PGraphWalker rerun(*f.ws, *f.stats);
    ASSERT_OK(rerun.select_failed_tests(f.registry, *f.diff));
    EXPECT_TRUE(rerun.visited_units.contains(units.front()));
    EXPECT_EQ(rerun.visited_units.size(), N);
  });
}

// Fixtures that call one another in a cycle: descending from a failed test
// visits each once and ends.
TEST(PGraphWalkerTest, SpanCycleEndsTheDescent) {
  WalkFixture f;
  auto [m, u] = f.unchanged_module();
  core::CoverageSpan* t = f.test("t.py::test_f", SpanResult::FAILED);
  core::CoverageSpan* a = f.base.span("fixture", "a");
  core::CoverageSpan* b = f.base.span("fixture", "b");
  t->collector.called_spans.insert(a);
  a->collector.called_spans.insert(b);
  b->collector.called_spans.insert(a);
  b->collector.called_spans.insert(t);
  b->collector.units.insert(u);
  f.build();
  PGraphWalker w(*f.ws, *f.stats);
  ASSERT_OK(w.select_failed_tests(f.registry, *f.diff));
  EXPECT_EQ(f.reasons("t.py::test_f"), std::vector<std::string>{"Test failed in baseline"});
  EXPECT_TRUE(w.visited_units.contains(u));
  EXPECT_TRUE(w.result.reached_modules.contains(m));
}

}  // namespace
}  // namespace quon::live
