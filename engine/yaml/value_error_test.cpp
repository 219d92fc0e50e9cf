/*
 * Checks the text forms of YAML values and the display, debug and source behaviour of YAML errors.
 * The value tests pin exact strings, read floats back from their text and look up a repeated key.
 * The error tests build errors through their factory functions and compare the rendered messages,
 * including one error wrapped in a file path.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace quon::yaml {
namespace {

// The table covers edges of the formatting: the smallest 64-bit integer, negative zero, the
// infinities and NaN, floats that need zeros filled in on either side of their digits, and
// collections, which give an empty text.
TEST(ScalarToString, TextFormOfEachKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value::null(), ""},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::integer(-5), "-5"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::floating(1.0), "1"},
      {Value::floating(1.5), "1.5"},
      {Value::floating(1.1), "1.1"},
      {Value::floating(1e20), "100000000000000000000"},
      {Value::floating(12345678901234567e3), "12345678901234567000"},
      {Value::floating(-1.25e-3), "-0.00125"},
      {Value::floating(123.456), "123.456"},
      {Value::floating(1e-7), "0.0000001"},
      {Value::floating(-0.0), "-0"},
      {Value::floating(inf), "inf"},
      {Value::floating(-inf), "-inf"},
      {Value::floating(std::nan("")), "NaN"},
      {Value::string("a b"), "a b"},
      {Value::sequence({Value::integer(1)}), ""},
      {Value::mapping({{"a", Value::integer(1)}}), ""},
  };
  // The debug form names the failing row, since several rows share the expected text "".
  for (const Case& c : cases) EXPECT_EQ(scalar_to_string(c.value), c.text) << to_debug_string(c.value);
}

// Includes the smallest subnormal and the largest finite double, whose exponent-free texts run to
// hundreds of characters.
TEST(ScalarToString, FloatsReadBackExactly) {
  for (double d : {0.1, 1.0 / 3, 123456.789e10, 5e-324, 1.7976931348623157e308, -2.5e-10}) {
    std::string s = scalar_to_string(Value::floating(d));
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = 0;
    // from_chars takes plain decimal text by default, so the result can be compared for exact
    // equality.
    std::from_chars(s.data(), s.data() + s.size(), back);
    EXPECT_EQ(back, d) << s;
  }
}

// The integer 1, the float 1.0 and the text "1" must print differently, and the repeated key "i"
// must show up twice.
TEST(ValueDebug, DistinguishesKinds) {
  Value v = Value::mapping({
      {"i", Value::integer(1)},
      {"f", Value::floating(1.0)},
      {"s", Value::string("1")},
      {"l", Value::sequence({Value::null(), Value::boolean(true), Value::string("a\"\n")})},
      {"i", Value::mapping({})},
  });
  EXPECT_EQ(to_debug_string(v), R"({"i": 1, "f": 1.0, "s": "1", "l": [null, true, "a\"\n"], "i": {}})");
  // With an indent of 2 the items stand on their own lines, but the empty inner sequence stays
  // closed up.
  EXPECT_EQ(to_debug_string(Value::sequence({Value::integer(1), Value::sequence({})}), 2), "[\n  1,\n  []\n]");
  // A repeated key stays a second pair; get() finds the first.
  EXPECT_EQ(v.get("i")->as_int(), 1);
  EXPECT_EQ(v.get("missing"), nullptr);
}

TEST(YamlError, DisplayTexts) {
  struct Case {
    Error error;
    const char* display;
  };
  const Case cases[] = {
      {Error::syntax("Expected scalar", 3, 0), "Syntax error at line 3, column 0: Expected scalar"},
      {Error::unexpected_eof("template"), "Unexpected end of input while parsing template"},
      {Error::unsupported("Tags are not supported"), "Unsupported YAML feature: Tags are not supported"},
      {Error::invalid_value("expected mapping"), "Invalid value: expected mapping"},
      {Error::serialization("disk full"), "Serialization error: disk full"},
  };
  for (const Case& c : cases) {
    // Both ways to the display text, to_string and fmt, must agree, and an error that wraps
    // nothing has no source.
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

TEST(YamlError, InFileWrapsAndExposesSource) {
  Error inner = Error::syntax("could not find expected ':' after scalar key", 2, 0);
  Error e = Error::in_file("/etc/quon/daemon.yaml", inner);
  EXPECT_EQ(e.to_string(),
            "/etc/quon/daemon.yaml: Syntax error at line 2, column 0: could not find expected ':' after "
            "scalar key");
  // ASSERT stops the test here on a null source, which the next lines dereference.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(*e.source(), inner);
  EXPECT_EQ(e.source()->source(), nullptr);
  Error copy = e;  // copies share the immutable source
  EXPECT_EQ(copy, e);
  // Same path but another inner error: equality has to look into the source and not just at the
  // outer fields.
  EXPECT_NE(copy, Error::in_file("/etc/quon/daemon.yaml", Error::syntax("other", 2, 0)));
}

// The debug form escapes quotes in messages and nests the source of a wrapped error inside it.
TEST(YamlError, DiagnosticForm) {
  EXPECT_EQ(Error::syntax("bad \"x\"", 1, 2).debug_string(), R"(Syntax { message: "bad \"x\"", line: 1, column: 2 })");
  EXPECT_EQ(Error::in_file("a.yaml", Error::unexpected_eof("template")).debug_string(),
            R"(InFile { path: "a.yaml", source: UnexpectedEof { context: "template" } })");
}

}  // namespace
}  // namespace quon::yaml
