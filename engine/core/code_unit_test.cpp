/*
 * Exercises the program graph's code units, their text forms, coverage spans and the run-time
 * borrow checks of a cell. The graph tests build modules and units through GraphBuilder, then
 * write to fields directly to reach states that the checks must reject. Faults in the unit list
 * come back as error values whose exact text is compared, while a borrow conflict ends the process
 * and so needs death tests.
 */
#include "core/code_unit.hpp"

#include <gtest/gtest.h>

#include "core/testing/test_graph.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::core {
namespace {

using testing::GraphBuilder;
using Range = std::pair<SourceOffset, SourceOffset>;

TEST(CodeUnitTest, NewUnits) {
  GraphBuilder b;
  FileModuleCore* m = b.module("pkg.mod", "pkg/mod.py", 120);
  CodeUnit* first = b.unit(m, 0);
  CodeUnit* fn = b.unit(m, 40, CodeUnit::FUNCTION);
  EXPECT_EQ(first->ordinal, 0u);
  EXPECT_EQ(first->start, SourceOffset{0});
  EXPECT_EQ(first->collector.name, "pkg.mod[0]");
  // The number in brackets is the unit's ordinal, counted from 0 within its module, so the second
  // unit added is pkg.mod[1].
  EXPECT_EQ(fn->collector.name, "pkg.mod[1]");
  EXPECT_EQ(fn->module, m);
  EXPECT_EQ(fn->flags, CodeUnit::FUNCTION);
  EXPECT_EQ(fn->hash, infra::u128{0});
  EXPECT_EQ(fn->class_unit, nullptr);
  EXPECT_TRUE(fn->uses.empty());
  EXPECT_TRUE(fn->static_deps.borrow()->empty());
  EXPECT_TRUE(fn->child_units.borrow()->empty());
  EXPECT_FALSE(fn->collector.covered);
  EXPECT_EQ(m->unit(1), fn);
  // An index one past the last unit gives null rather than stopping.
  EXPECT_EQ(m->unit(2), nullptr);
  // Collector names are interned: equal names share storage.
  EXPECT_EQ(first->collector.name.data(), b.arena->intern_str("pkg.mod[0]").data());
}

TEST(CodeUnitTest, Ranges) {
  GraphBuilder b;
  FileModuleCore* m = b.module("pkg.mod", "pkg/mod.py", 120);
  CodeUnit* u0 = b.unit(m, 0);
  CodeUnit* u1 = b.unit(m, 40);
  CodeUnit* u2 = b.unit(m, 90);
  // A unit ends where the next one starts, and the last ends at the module size: starts 0, 40 and
  // 90 with size 120 give 0-40, 40-90 and 90-120.
  EXPECT_EQ(*u0->range(), (Range{SourceOffset{0}, SourceOffset{40}}));
  EXPECT_EQ(*u1->range(), (Range{SourceOffset{40}, SourceOffset{90}}));
  EXPECT_EQ(*u2->range(), (Range{SourceOffset{90}, SourceOffset{120}}));
  EXPECT_EQ(*u2->end(), SourceOffset{120});

  FileModuleCore* single = b.module("one", "one.py", 17);
  EXPECT_EQ(*b.unit(single, 0)->range(), (Range{SourceOffset{0}, SourceOffset{17}}));

  // An inconsistent unit list is an error value, not a stop.
  m->size = SourceOffset{80};
  // The end is worked out at the call, so shrinking the module to 80 leaves u2 with start 90 after
  // its end.
  auto bad = u2->range();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid range in pkg/mod.py: SourceOffset(90):SourceOffset(80)");
  // The size is still 80 here, yet the ordinal is the fault reported.
  u2->ordinal = 7;
  EXPECT_EQ(u2->range().error().message(), "Invalid unit ordinal in pkg/mod.py: 7 of 3 units");
}

TEST(CodeUnitTest, CheckUnitsRefusesUnitsThatDoNotFit) {
  struct Case {
    const char* what;
    // A plain function pointer takes lambdas without captures, so whatever a case alters must
    // arrive as an argument.
    void (*spoil)(FileModuleCore* m, CodeUnit* units[3], FileModuleCore* other);
    const char* message;
  };
  // A bad range is reported for the unit whose end is wrong: moving unit 2 to 10 gives 40:10,
  // which is unit 1's range. With size 50, units 0 and 1 still pass and unit 2 fails as 90:50.
  const Case cases[] = {
      {"consistent", [](FileModuleCore*, CodeUnit* [3], FileModuleCore*) {}, nullptr},
      {"ordinal", [](FileModuleCore*, CodeUnit* u[3], FileModuleCore*) { u[1]->ordinal = 5; },
       "Invalid unit ordinal in m.py: unit 1 has ordinal 5"},
      {"decreasing start", [](FileModuleCore*, CodeUnit* u[3], FileModuleCore*) { u[2]->start = SourceOffset{10}; },
       "Invalid range in m.py: SourceOffset(40):SourceOffset(10)"},
      {"beyond size", [](FileModuleCore* m, CodeUnit* [3], FileModuleCore*) { m->size = SourceOffset{50}; },
       "Invalid range in m.py: SourceOffset(90):SourceOffset(50)"},
      {"foreign unit", [](FileModuleCore*, CodeUnit* u[3], FileModuleCore* other) { u[0]->module = other; },
       "Unit 0 of m.py belongs to another module"},
  };
  for (const Case& c : cases) {
    // A fresh graph per case keeps one case's damage out of the next.
    GraphBuilder b;
    FileModuleCore* m = b.module("m", "m.py", 120);
    FileModuleCore* other = b.module("o", "o.py", 120);
    // Braced initialisers run left to right, so the ordinals follow the starts.
    CodeUnit* units[3] = {b.unit(m, 0), b.unit(m, 40), b.unit(m, 90)};
    c.spoil(m, units, other);
    auto r = b.graph.check_units();
    if (c.message == nullptr) {
      EXPECT_OK(r) << c.what;
    } else {
      // ASSERT returns from the test, so a case that wrongly passes also skips the later cases; it
      // guards the error() calls below.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), std::string("check program graph: ") + c.message) << c.what;
      EXPECT_EQ(r.error().kind(), infra::ErrorKind::InvalidData);
    }
  }
}

TEST(CodeUnitTest, KindTexts) {
  struct Case {
    uint8_t flags;
    std::string_view verb, kind;
  };
  // FUNCTION wins over CLASS, and REGISTRY_SPLIT counts here only together with DICT_DISPLAY:
  // alone it gives "global". The verb's trailing space is part of the expected text.
  const Case cases[] = {
      {0, "", "global"},
      {CodeUnit::FUNCTION, "", "function"},
      {CodeUnit::FUNCTION | CodeUnit::CLASS, "", "function"},
      {CodeUnit::CLASS | CodeUnit::DICT_DISPLAY, "constructing ", "class"},
      {CodeUnit::REGISTRY_MEMBER | CodeUnit::DICT_DISPLAY, "using ", "registry-member"},
      {CodeUnit::DICT_DISPLAY | CodeUnit::REGISTRY_SPLIT, "", "registry"},
      {CodeUnit::REGISTRY_SPLIT, "", "global"},
  };
  for (const Case& c : cases) {
    UnitKindText t = unit_kind_text(c.flags);
    // The cast prints the flags as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(t.verb, c.verb) << int(c.flags);
    EXPECT_EQ(t.kind, c.kind) << int(c.flags);
  }
}

TEST(CoverageSpanTest, NewSpanAndTextForm) {
  GraphBuilder b;
  std::string name = "db";
  CoverageSpan s = CoverageSpan::create(*b.arena, "fixture", name, tracer::SpanFlags().with_fixture_scope(18), name);
  // Overwriting the source string shows that the span does not refer to the caller's storage.
  name = "changed";
  EXPECT_EQ(s.key(), "fixture:db");
  EXPECT_EQ(fmt::format("{}", s), "fixture:db");
  EXPECT_EQ(s.result, tracer::SpanResult::NOT_SET);
  EXPECT_EQ(s.elapsed.count(), 0);
  EXPECT_EQ(s.flags.fixture_scope(), 18);
  EXPECT_EQ(s.collector.name, "db");
  EXPECT_EQ(s.typ.data(), b.arena->intern_str("fixture").data());
}

TEST(BorrowCellDeathTest, WritingWhileReadingStops) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BorrowCell<std::vector<int>> cell;
  {
    // The inner scope ends both read borrows; otherwise the borrow_mut() after it would stop the
    // test.
    auto r1 = cell.borrow();
    auto r2 = cell.borrow();  // readers share
    EXPECT_TRUE(cell.is_borrowed());
  }
  // The temporary write borrow ends with this statement, so the cell is free again on the next
  // line.
  cell.borrow_mut()->push_back(1);
  EXPECT_FALSE(cell.is_borrowed());
  // The block runs in a child process, so its borrows never touch the parent's cell.
  EXPECT_DEATH(
      {
        auto r = cell.borrow();
        cell.borrow_mut()->push_back(2);
      },
      "value already borrowed");
  EXPECT_DEATH(
      {
        auto w = cell.borrow_mut();
        auto r = cell.borrow();
      },
      "already borrowed for writing");
}

}  // namespace
}  // namespace quon::core
