/*
 * Feeds small YAML texts to the parser and compares the outcome, rendered as text, with an
 * expected string. The scalar table calls `type_plain_scalar` directly; the document tables go
 * through `parsed`, which gives the value tree or a line starting with "error: ", or through
 * `metadata_of`, which dumps the tracked paths, their entries and a possible error. Rows share no
 * state, so they can be added or reordered freely. The checks are non-fatal, so a failing row is
 * reported by its name or text and the loop goes on.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "yaml/parser.hpp"
#include "yaml/testing/util.hpp"

namespace quon::yaml {
namespace {

using testing::metadata_of;
using testing::parsed;

// One row of a document table. The fields are borrowed pointers to zero-terminated text, so
// whatever they point to must outlive the table; literals do, and built strings have to be named
// locals.
struct Case {
  const char* name;
  const char* text;
  // In the `Errors` table this is the message without its "error: " prefix, which the loop there
  // adds.
  const char* expected;
};

// Pins where typing stops and text begins. Null and boolean words match in three spellings, so
// nULL and tRUE stay text, while inf and nan match in any case.
TEST(YamlParser, ScalarTyping) {
  struct TypeCase {
    const char* text;
    // The rendered form shows the type as well: 12 is an integer, 1000.0 a float and "yes", with
    // its quotes, a text.
    const char* value;
  };
  // Digits are read as decimal, so 007 gives 7. 99999999999999999999 is above the 64-bit maximum
  // of 9223372036854775807 and becomes a float. An exponent needs digits, so 1e is text. 1e400 is
  // beyond a double's range and gives inf, 1e-400 gives 0.0, and 0.000e999 stays 0.0 because its
  // digits are all zero. The function does not trim, so a leading space makes " 1" a text.
  const TypeCase cases[] = {
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "\"nULL\""},
      {"true", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"tRUE", "\"tRUE\""},
      {"false", "false"},
      {"FALSE", "false"},
      {"yes", "\"yes\""},
      {"off", "\"off\""},
      {"8080", "8080"},
      {"+12", "12"},
      {"-0", "0"},
      {"007", "7"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"99999999999999999999", "100000000000000000000.0"},
      {"1.10", "1.1"},
      {"1.", "1.0"},
      {".5", "0.5"},
      {"-.5e1", "-5.0"},
      {"1e3", "1000.0"},
      {"1E+2", "100.0"},
      {"1e", "\"1e\""},
      {"e3", "\"e3\""},
      {".", "\".\""},
      {"+", "\"+\""},
      {"1e400", "inf"},
      {"-1e400", "-inf"},
      {"1e-400", "0.0"},
      {"0.000e999", "0.0"},
      {"inf", "inf"},
      {"-Infinity", "-inf"},
      {"NaN", "NaN"},
      {"+nan", "NaN"},
      {".inf", "\".inf\""},
      {"0x1F", "\"0x1F\""},
      {"0o7", "\"0o7\""},
      {"1_000", "\"1_000\""},
      {"1.2.3", "\"1.2.3\""},
      {"10.0.0.1", "\"10.0.0.1\""},
      {" 1", "\" 1\""},
  };
  // Comparing rendered text also makes the NaN rows work, since a NaN never equals itself as a
  // number.
  for (const TypeCase& c : cases) EXPECT_EQ(to_debug_string(type_plain_scalar(c.text)), c.value) << c.text;
}

TEST(YamlParser, Documents) {
  // Keys go through typing before they become text: 1.0 ends up as "1", Null as the empty key and
  // 007 as "7", while the quoted '007' keeps its zeros. A value must be indented deeper than its
  // key, so in "a:\nb: 1" the key a gets null. The byte-order mark is a separate literal because a
  // hex escape takes all hex digits after it, and \xBF followed by a would be read as one escape.
  const Case cases[] = {
      {"empty", "", "null"},
      {"comments only", "# a\n\n  # b\n", "null"},
      {"tilde", "~", "null"},
      {"lone scalar", "hello", "\"hello\""},
      {"lone quoted scalar", "'true'", "\"true\""},
      {"value on the next line missing", "key:\n", "{\"key\": null}"},
      {"value missing at the end", "key:", "{\"key\": null}"},
      {"not deeper is null", "a:\nb: 1", "{\"a\": null, \"b\": 1}"},
      {"typed values", "port: 8080\nversion: 1.10\nname: 'true'\nflag: yes\nbig: 12345678901234567890\n",
       "{\"port\": 8080, \"version\": 1.1, \"name\": \"true\", \"flag\": \"yes\", \"big\": 12345678901234567000.0}"},
      {"keys typed then turned into text", "1.0: a\nNull: b\n007: c\nTrue: d\n'007': e\n",
       "{\"1\": \"a\", \"\": \"b\", \"7\": \"c\", \"true\": \"d\", \"007\": \"e\"}"},
      {"duplicate keys stay in order", "a: 1\nb: 2\na: 3", "{\"a\": 1, \"b\": 2, \"a\": 3}"},
      {"nested mappings", "a:\n  b:\n    c: 1\n  d: 2\ne: 3", "{\"a\": {\"b\": {\"c\": 1}, \"d\": 2}, \"e\": 3}"},
      {"tab indentation counts 2", "a:\n\tb: 1\n\tc: 2", "{\"a\": {\"b\": 1, \"c\": 2}}"},
      {"start marker", "---\na: 1", "{\"a\": 1}"},
      {"start marker with comments", "# head\n---\n# more\na: 1\n...\n# after\n", "{\"a\": 1}"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a: 1",
       "{\"a\": 1}"},
      {"blank lines between keys", "a: 1\n\n\nb: 2\n", "{\"a\": 1, \"b\": 2}"},
      {"hash inside a value", "a: x#y\nb: c #d", "{\"a\": \"x#y\", \"b\": \"c\"}"},
      {"colon inside a value", "url: http://h:80/p", "{\"url\": \"http://h:80/p\"}"},
      {"literal block", "a: |\n  x\n  y\n\nb: 1", "{\"a\": \"x\\ny\\n\", \"b\": 1}"},
      {"folded block", "a: >-\n  x\n  y\n", "{\"a\": \"x y\"}"},
      {"quoted values across lines", "a: \"x\n y\"\nb: 1", "{\"a\": \"x\\n y\", \"b\": 1}"},
      {"same-line nested key", "a: b: c", "{\"a\": {\"b\": \"c\"}}"},
      {"CR LF line ends", "a: 1\r\nb: x\r\n", "{\"a\": 1, \"b\": \"x\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.name;
}

// A key after a block scalar belongs to the mapping its own indentation says.
TEST(YamlParser, KeysAfterBlockScalars) {
  // A block scalar can end several levels at once. In "two levels back" the text x sits at column
  // 6 and d at column 0, so d closes the mappings of both b and a and becomes a sibling of a.
  const Case cases[] = {
      {"back to the parent", "project:\n  script: |\n    run\n  after: 1\nlisten: 2\n",
       "{\"project\": {\"script\": \"run\", \"after\": 1}, \"listen\": 2}"},
      {"two levels back", "a:\n  b:\n    c: |\n      x\nd: 1", "{\"a\": {\"b\": {\"c\": \"x\"}}, \"d\": 1}"},
      {"folded then sibling", "a:\n  t: >\n    x\n    y\n  u: 2", "{\"a\": {\"t\": \"x y\", \"u\": 2}}"},
      {"in a sequence item", "- |\n  x\n- y", "[\"x\", \"y\"]"},
      {"item mapping then next item", "- a: |\n    x\n  b: 1\n- c: 2", "[{\"a\": \"x\", \"b\": 1}, {\"c\": 2}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.name;
  // The comment at column 0 is less indented than the block text, so it is not swallowed by the
  // scalar and waits for the next key, b.
  EXPECT_EQ(metadata_of("a:\n  t: |\n    x\n# about b\nb: 1  # tail\n"),
            "tracked: \"b\"\nb above comment \"about b\"\nb tail \"tail\"\n");
}

// Comment and template lines indented differently from the keys around them
// keep the mapping going.
TEST(YamlParser, CommentLinesAtOtherIndentation) {
  // The column of the next key decides which mapping goes on, not the column of the comment or
  // template line. A note at column 0 does not close the mapping of x when y follows at column 2,
  // and one at column 4 opens nothing.
  const Case cases[] = {
      {"deeper comment at the top level", "a: 1\n    # note\nb: 2", "{\"a\": 1, \"b\": 2}"},
      {"column-0 comment inside a nested mapping", "a:\n  x: 1\n# note\n  y: 2\nb: 3",
       "{\"a\": {\"x\": 1, \"y\": 2}, \"b\": 3}"},
      {"column-0 template inside a nested mapping", "a:\n  x: 1\n{{ t }}\n  y: 2", "{\"a\": {\"x\": 1, \"y\": 2}}"},
      {"comment that ends a nested mapping", "a:\n  x: 1\n    # deeper\nb: 2", "{\"a\": {\"x\": 1}, \"b\": 2}"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.name;
  // Both column-0 lines go to a.y, the next key read, in source order; the line at column 4 goes
  // to b although it is indented like something inside a.
  EXPECT_EQ(metadata_of("a:\n  x: 1\n{{ t }}\n# c\n  y: 2\n    # d\nb: 3"),
            "tracked: \"a.y\", \"b\"\n"
            "a.y above template \" t \"\n"
            "a.y above comment \"c\"\n"
            "b above comment \"d\"\n");
}

TEST(YamlParser, WhereMetadataLands) {
  // Waiting lines attach to the next key, and to the root path, shown as (root) and tracked as "",
  // when no key follows. A text before a template becomes its first literal part, whereas the
  // number 80 is not among the parts. A continuation line adds "\n" and then its indentation, one
  // tab per two columns: four columns give "\t\t", three give "\t ". It must be deeper than the
  // key, so {{y}} at the column of b goes above a.c. The dump prints root comments before trailing
  // templates, hence "three" ahead of " t ".
  const Case cases[] = {
      {"comments above the first key", "# one\n\n# two\na: 1",
       "tracked: \"a\"\na above comment \"one\"\na above comment \"two\"\n"},
      {"comment and template lines above a nested key", "a:\n  # c\n  {{ t }}\n  b: 1",
       "tracked: \"a.b\"\na.b above comment \"c\"\na.b above template \" t \"\n"},
      {"tail", "a: 1   # one\nb:\n  c: x # two", "tracked: \"a\", \"b.c\"\na tail \"one\"\nb.c tail \"two\"\n"},
      {"tail after a flow value", "a: [1,\n  2] # t", "tracked: \"a\"\na tail \"t\"\n"},
      {"templates after a text", "a: foo {{ x }} bar",
       "tracked: \"a\"\na template_value [literal \"foo\", template \" x \", literal \"bar\"]\n"},
      {"template after a number", "a: 80{{x}}", "tracked: \"a\"\na template_value [template \"x\"]\n"},
      {"template after a number then text", "a: 80 {{x}} y {{z}}",
       "tracked: \"a\"\na template_value [template \"x\", literal \"y\", template \"z\"]\n"},
      {"value that is a template", "a: {{ x }}", "tracked: \"a\"\na template_value [template \" x \"]\n"},
      {"template value with text and collections", "a: {{x}} y {b: 1} [c, {d: [e]}]",
       "tracked: \"a\"\na template_value [template \"x\", literal \"y\", literal \"{b: \\\"1\\\"}\", "
       "literal \"[\\\"c\\\", {d: [\\\"e\\\"]}]\"]\n"},
      {"template continuation line", "a: {{x}}\n    {{y}}\nb: 1",
       "tracked: \"a\"\na template_value [template \"x\", literal \"\\n\", literal \"\\t\\t\", template \"y\"]\n"},
      {"odd continuation indentation", "a: {{x}}\n   {{y}}",
       "tracked: \"a\"\na template_value [template \"x\", literal \"\\n\", literal \"\\t \", template \"y\"]\n"},
      {"continuation must be deeper than the key", "a:\n  b: {{x}}\n  {{y}}\n  c: 1",
       "tracked: \"a.b\", \"a.c\"\na.b template_value [template \"x\"]\na.c above template \"y\"\n"},
      {"unclosed flow mapping in a template value", "a: {{x}} {b: 1",
       "tracked: \"a\"\na template_value [template \"x\", literal \"{b: \\\"1\\\"}\"]\n"},
      {"empty pair in a template value stops at the brace", "a: {{x}} {b: }\nc: 1",
       "tracked: \"a\"\na template_value [template \"x\", literal \"{b: }\"]\n"},
      {"indented comment after the document", "a: 1\n  # end", "tracked: \"\"\n(root) above comment \"end\"\n"},
      {"comments after a top-level scalar", "x\n# end", "tracked: \"\"\n(root) above comment \"end\"\n"},
      {"template after a top-level scalar", "x\n{{ end }}", "tracked: \"\"\n(root) trailing_template \" end \"\n"},
      {"column-0 comment after the last entry is kept", "a: 1\n# end", "tracked: \"\"\n(root) above comment \"end\"\n"},
      {"column-0 template after the last entry is kept", "a:\n  b: 1\n{{ t }}\n",
       "tracked: \"\"\n(root) trailing_template \" t \"\n"},
      {"lines after the body keep their order", "a: 1\n# one\n  # two\n{{ t }}\n# three",
       "tracked: \"\"\n(root) above comment \"one\"\n(root) above comment \"two\"\n"
       "(root) above comment \"three\"\n(root) trailing_template \" t \"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(metadata_of(c.text), c.expected) << c.name;
}

TEST(YamlParser, Errors) {
  // 300 is well past `MAX_NESTING_DEPTH`. With one level per bracket, columns 0 to 127 fit and the
  // bracket at column 128 fails.
  const std::string deep_flow(300, '[');
  // These strings are named locals because the table keeps their `c_str()` pointers until the loop
  // has run.
  std::string deep_block;
  for (int i = 0; i < 300; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  std::string deep_items;
  // An item marker takes two columns, so the 129th dash is at column 256.
  for (int i = 0; i < 300; ++i) deep_items += "- ";
  // The prefix is 9 columns long and the error is at column 135, so 126 brackets fit: two of the
  // 128 levels are already in use when the first bracket is read.
  const std::string deep_template = "a: {{x}} " + std::string(300, '[');
  // Lines count from 1 and columns from 0, and the position is that of the first token that does
  // not fit. For "key:\n- a" this is the dash: at the key's own column it is not deeper, so it is
  // no value for the key, and a sequence entry cannot start the next pair. The last row carries
  // the tokenizer's own message, which has no position.
  const Case cases[] = {
      {"key without colon", "a: 1\nb",
       "Syntax error at line 2, column 0: could not find expected ':' after scalar key"},
      {"quoted key without colon", "a: 1\n'b' c",
       "Syntax error at line 2, column 0: could not find expected ':' after scalar key"},
      {"comment after a key whose value follows", "key: # c\n  v: 1",
       "Syntax error at line 1, column 5: Unexpected token: Comment(\"c\")"},
      {"closing brace as a value", "a: }", "Syntax error at line 1, column 3: Unexpected token: MappingEnd"},
      {"explicit key", "? a", "Syntax error at line 1, column 0: Unexpected token: MappingKey"},
      {"colon first", ": a", "Syntax error at line 1, column 0: Unexpected token: MappingValue"},
      {"end marker as a value", "a: ...", "Syntax error at line 1, column 3: Unexpected token: DocumentEnd"},
      {"content deeper than the mapping", "a: 1\n  b: 2",
       "Syntax error at line 2, column 2: Unexpected token: Scalar(Plain, \"b\")"},
      {"content after a lone scalar", "a\nb: 1",
       "Syntax error at line 2, column 0: Unexpected token: Scalar(Plain, \"b\")"},
      {"sequence at the key's indentation", "key:\n- a\n- b",
       "Syntax error at line 2, column 0: Unexpected token: SequenceEntry"},
      {"stray bracket after a value", "a: 1 ]", "Syntax error at line 1, column 5: Unexpected token: SequenceEnd"},
      {"second document", "a: 1\n---\nb: 2", "Syntax error at line 2, column 0: Unexpected token: DocumentStart"},
      {"content after the end marker", "a: 1\n...\nb: 2",
       "Syntax error at line 3, column 0: Unexpected token: Scalar(Plain, \"b\")"},
      {"null line in a mapping", "a: 1\n~\n", "Syntax error at line 2, column 0: Unexpected token: Null"},
      {"deep flow nesting", deep_flow.c_str(),
       "Syntax error at line 1, column 128: Nesting too deep: more than 128 levels"},
      {"deep block nesting", deep_block.c_str(),
       "Syntax error at line 129, column 128: Nesting too deep: more than 128 levels"},
      {"deep compact sequences", deep_items.c_str(),
       "Syntax error at line 1, column 256: Nesting too deep: more than 128 levels"},
      {"deep literal in a template value", deep_template.c_str(),
       "Syntax error at line 1, column 135: Nesting too deep: more than 128 levels"},
      {"tokenizer errors pass through", "a: !x", "Unsupported YAML feature: Tags are not supported"},
  };
  // The prefix is made a `std::string` first because two character pointers cannot be added.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), std::string("error: ") + c.expected) << c.name;
}

TEST(YamlParser, MetadataBeforeAnErrorStays) {
  EXPECT_EQ(metadata_of("# kept\na: 1\nb"),
            "tracked: \"a\"\na above comment \"kept\"\n"
            "error: Syntax error at line 3, column 0: could not find expected ':' after scalar key\n");
}

}  // namespace
}  // namespace quon::yaml
