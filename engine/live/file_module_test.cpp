/*
 * Exercises module creation, the offset lookup and both outcomes of `finish_load` on modules made
 * by `LiveFixture`. A scripted namespace stands in for the interpreter, so each test decides which
 * names exist and which are immutable. Log output is captured where the message or its level is
 * part of the behaviour.
 */
#include "live/file_module.hpp"

#include <map>

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

using testing::LiveFixture;

TEST(FileModuleTest, CreateRegistersTheSourceRecord) {
  LiveFixture fx;
  // Set before the module is made, because creation copies the session's depth into it.
  fx.session->parse_depth = 2;
  FileModule* m = fx.file("pkg.mod", "x = 1\n");
  EXPECT_EQ(m->state, ModuleState::OnTarjanStack);
  EXPECT_TRUE(m->first_exec);
  EXPECT_FALSE(m->load_finished);
  EXPECT_EQ(m->parse_depth, 2u);
  // Six bytes, counting the newline.
  EXPECT_EQ(m->core->size.value, 6u);
  EXPECT_EQ(m->core->git_hash, core::GitHash::blob("x = 1\n"));
  EXPECT_EQ(m->scope.name, "pkg.mod");
  EXPECT_EQ(m->scope.module, m);
  EXPECT_EQ(m->scope.symtable, &m->core->inner->symtable);
  ASSERT_EQ(fx.session->graph.modules.len(), 1u);
  EXPECT_EQ(*fx.session->graph.modules.get(0), m->core);
}

TEST(FileModuleTest, UnitAtPos) {
  LiveFixture fx;
  FileModule* m = fx.file("m", std::string(40, 'x'));
  {
    log::Capture cap(log::WARNING);
    EXPECT_EQ(m->unit_at_pos(3), nullptr);
    EXPECT_TRUE(cap.contains("Unit not found: File \"/w/m.py\", line 1, col 3"));
  }
  core::CodeUnit* a = fx.unit(m, 5);
  core::CodeUnit* b = fx.unit(m, 10);
  core::CodeUnit* c = fx.unit(m, 20);
  struct Case {
    uint32_t offset;
    core::CodeUnit* unit;
  };
  // Covers an offset before the first unit, exact starts, gaps between units, and 500, which lies
  // past the 40-character text and still gives the last unit.
  for (const Case k : {Case{0, a}, Case{5, a}, Case{9, a}, Case{10, b}, Case{19, b}, Case{20, c}, Case{500, c}}) {
    EXPECT_EQ(m->unit_at_pos(k.offset), k.unit) << k.offset;
  }
}

// Answers from a fixed map; a name absent from it yields an error text, as a failed lookup in a
// real namespace would.
class ScriptedNamespace : public ModuleNamespace {
 public:
  // The transparent comparator lets `find` take a `string_view` without building a string.
  std::map<std::string, bool, std::less<>> values;
  infra::Expected<bool, std::string> value_is_immutable(std::string_view name) override {
    auto it = values.find(name);
    if (it == values.end()) return std::unexpected(fmt::format("KeyError: '{}'", name));
    return it->second;
  }
};

TEST(FileModuleTest, FinishLoadWithoutNamespaceRecordsNothing) {
  LiveFixture fx;
  FileModule* m = fx.file("m", "cfg = {}\ndef f(): return cfg\n");
  core::CodeUnit* u = fx.unit(m, 9);
  Symbol* cfg = m->scope.bind_sym(*fx.arena, false, "cfg", SymbolBinding::value(false), 0);
  // Queued so that the test can tell a dropped read from one recorded as a write.
  m->pending_globals.borrow_mut()->push_back({cfg, u});
  m->finish_load(nullptr);
  EXPECT_EQ(m->state, ModuleState::FailedExec);
  EXPECT_TRUE(m->load_finished);
  EXPECT_TRUE(m->pending_globals.borrow()->empty());
  EXPECT_TRUE(u->collector.assigns.empty());
}

TEST(FileModuleTest, FinishLoadSettlesPendingGlobals) {
  LiveFixture fx;
  FileModule* m = fx.file("m", "A = f()\nB = g()\nx = 1\nu1\nu2\n");
  core::CodeUnit* u1 = fx.unit(m, 22);
  core::CodeUnit* u2 = fx.unit(m, 25);
  Symbol* a = m->scope.bind_sym(*fx.arena, false, "A", SymbolBinding::value(false), 0);
  Symbol* b = m->scope.bind_sym(*fx.arena, false, "B", SymbolBinding::value(false), 8);
  Symbol* gone = m->scope.bind_sym(*fx.arena, false, "gone", SymbolBinding::value(false), 8);
  // Lowers the report of a failed lookup from warning to debug; `missing` keeps the default.
  gone->warn_if_missing = false;
  Symbol* missing = m->scope.bind_sym(*fx.arena, false, "missing", SymbolBinding::value(false), 8);
  Symbol* dynamic = m->scope.dynamic_names(*fx.arena);
  // `A` is read by two units and `B` by one, so both reads of `A` must be dropped and the one of
  // `B` kept.
  m->pending_globals.borrow_mut()->assign({{a, u1}, {a, u2}, {b, u1}});

  ScriptedNamespace ns;
  // `gone` and `missing` are left out on purpose, so that their lookups fail.
  ns.values = {{"A", true}, {"B", false}};
  // Installed before `finish_load` at the lowest level checked, since trace, debug and warning
  // events are all examined.
  log::Capture cap(log::TRACE);
  m->finish_load(&ns);

  EXPECT_EQ(m->state, ModuleState::FinishedExec);
  EXPECT_TRUE(a->immutable);
  EXPECT_FALSE(b->immutable);
  EXPECT_FALSE(u1->collector.assigns.contains(a->core));
  EXPECT_FALSE(u2->collector.assigns.contains(a->core));
  // `B` is mutable, so the unit that only reads it is recorded as assigning it.
  EXPECT_TRUE(u1->collector.assigns.contains(b->core));
  EXPECT_TRUE(
      cap.contains("Mutable global ambiguous reference: marking symbol m.B as assigned by unit "
                   "File \"/w/m.py\", line 4, col 0 until line 4, col 0"));
  // The level is part of each count: a message logged at the wrong level adds nothing and the
  // expected 1 is missed.
  int warnings = 0;
  int debugs = 0;
  int dynamic_lookups = 0;
  for (const auto& e : cap.events()) {
    dynamic_lookups += e.message.starts_with("Cannot find source-code symbol m.<dynamic>");
    if (e.message.starts_with("Cannot find source-code symbol m.missing")) warnings += e.level == log::WARNING;
    if (e.message.starts_with("Cannot find source-code symbol m.gone")) debugs += e.level == log::DEBUG;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(debugs, 1);
  EXPECT_FALSE(missing->immutable);
  // The names bound under computed names are looked up nowhere.
  EXPECT_EQ(dynamic_lookups, 0);
  // Skipped before the lookup, so its flag stays unset.
  EXPECT_FALSE(dynamic->immutable);
}

}  // namespace
}  // namespace quon::live
