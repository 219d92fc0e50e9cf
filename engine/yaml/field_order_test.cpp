/*
 * Checks how key orders are learnt from mappings and replayed. The table test runs record,
 * finalize and reorder in that sequence on a fresh order per case; the others cover types without
 * a final order and the two misuses that abort.
 */
#include "yaml/field_order.hpp"

#include <gtest/gtest.h>

namespace quon::yaml {
namespace {

using Names = FieldOrder::Names;

TEST(FieldOrder, LearnsTheFilesOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> mappings;  // key lists, one per mapping
    Names finalized;
    Names reordered;  // reorder of a, b, c, d
  };
  // In the chain around x, the pairs are d-c and b-a. b and d both start with no predecessor, so b
  // goes first by name; that frees a, which beats d by name, and c comes last.
  const Case cases[] = {
      {"worked example", {{"b", "a", "c"}}, {"b", "a", "c"}, {"b", "a", "c", "d"}},
      {"single key records no pair", {{"c"}}, {}, {"a", "b", "c", "d"}},
      {"undeclared key breaks the chain", {{"d", "x", "b"}}, {}, {"a", "b", "c", "d"}},
      {"chain around an undeclared key", {{"d", "c", "x", "b", "a"}}, {"b", "a", "d", "c"}, {"b", "a", "d", "c"}},
      {"names the file lacked follow", {{"c", "b"}}, {"c", "b"}, {"c", "b", "a", "d"}},
      {"contradictory orders: ties by name", {{"a", "b"}, {"b", "a"}}, {"a", "b"}, {"a", "b", "c", "d"}},
      {"mappings of one type share an order", {{"d", "c"}, {"c", "b"}}, {"d", "c", "b"}, {"d", "c", "b", "a"}},
  };
  for (const Case& c : cases) {
    FieldOrder order = FieldOrder::recording();
    for (const auto& keys : c.mappings) {
      std::vector<std::string_view> fields{"a", "b", "c", "d"};
      order.record("T", fields, keys);
    }
    order.finalize();
    EXPECT_FALSE(order.is_recording());
    // The subscript may insert an entry, so order cannot be const here.
    EXPECT_EQ(order.finalized["T"], c.finalized) << c.name;
    const std::vector<std::string> all{"a", "b", "c", "d"};
    EXPECT_EQ(order.reorder("T", all), c.reordered) << c.name;
  }
}

TEST(FieldOrder, UnknownTypeAndUnfinishedOrderReorderNothing) {
  FieldOrder order = FieldOrder::recording();
  std::vector<std::string_view> fields{"a", "b"};
  std::vector<std::string> keys{"b", "a"};
  order.record("T", fields, keys);
  EXPECT_EQ(order.reorder("T", keys), keys);  // not finalized yet
  order.finalize();
  // The order learnt by the first call must survive, which the next line checks.
  order.finalize();  // a second call does nothing
  EXPECT_EQ(order.reorder("T", std::vector<std::string>{"a", "b"}), (Names{"b", "a"}));
  EXPECT_EQ(order.reorder("U", std::vector<std::string>{"a", "b"}), (Names{"a", "b"}));
  EXPECT_EQ(FieldOrder().reorder("T", std::vector<std::string>{"a", "b"}), (Names{"a", "b"}));
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(FieldOrderDeathTest, ProgrammingErrorsStopTheProgram) {
  std::vector<std::string_view> ab{"a", "b"};
  std::vector<std::string_view> abc{"a", "b", "c"};
  // With no keys there are no pairs to record, so only the field lists or the recording state can
  // cause the abort.
  std::vector<std::string> none;
  EXPECT_DEATH(
      {
        FieldOrder order = FieldOrder::recording();
        order.record("T", ab, none);
        order.record("T", abc, none);
      },
      "Conflicting type definitions for 'T': different field sets");
  // The type is new to this order, so the field list check passes and the recording check is the
  // one that fires. The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        FieldOrder order = FieldOrder::recording();
        order.finalize();
        order.record("T", ab, none);
      },
      "Cannot record order after finalize\\(\\)");
}

}  // namespace
}  // namespace quon::yaml
