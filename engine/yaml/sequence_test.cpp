/*
 * Checks how block sequences and flow collections become values, and under which path the comments
 * and templates around their items are recorded. Value and error tables compare the result of
 * `parsed`, path tables the dump from `metadata_of`. The two belong together, because a mapping
 * item with comment or template lines needs an identifier for its path and is otherwise rejected,
 * though its values alone would parse.
 */
#include <string>

#include <gtest/gtest.h>

#include "yaml/testing/util.hpp"

namespace quon::yaml {
namespace {

using testing::metadata_of;
using testing::parsed;

// One row of a table, holding borrowed literals; `name` is printed when the row fails.
struct SeqCase {
  const char* name;
  const char* text;
  const char* expected;
};

TEST(YamlSequences, Values) {
  // An item's mapping starts two columns right of its dash, and later keys must meet that column.
  // In "- a: 1\n   b: 2" the dash is at 0 and a at 2, so b at 3 fits no open mapping and is an
  // error. Comment lines at other columns leave the list and the item open.
  const SeqCase cases[] = {
      {"top-level list", "- a\n- 1\n- ~\n-\n", "[\"a\", 1, null, null]"},
      {"list under a key", "k:\n  - a\n  - b\nz: 1", "{\"k\": [\"a\", \"b\"], \"z\": 1}"},
      {"list of mappings", "s:\n  - name: web\n    port: 80\n  - name: db\n",
       "{\"s\": [{\"name\": \"web\", \"port\": 80}, {\"name\": \"db\"}]}"},
      {"item value on the next line", "-\n  a: 1\n- b", "[{\"a\": 1}, \"b\"]"},
      {"nested list", "- - a\n  - b\n- c", "[[\"a\", \"b\"], \"c\"]"},
      {"list inside an item mapping", "- a:\n    - x\n    - y\n  b: 1", "[{\"a\": [\"x\", \"y\"], \"b\": 1}]"},
      {"continuation not two columns right ends the item", "- a: 1\n   b: 2",
       "error: Syntax error at line 2, column 3: Unexpected token: Scalar(Plain, \"b\")"},
      {"comment lines keep the list going", "- a\n# one\n\n  # two\n- b", "[\"a\", \"b\"]"},
      {"column-0 comment inside an item mapping", "- name: a\n# c\n  port: 1\n- name: b",
       "[{\"name\": \"a\", \"port\": 1}, {\"name\": \"b\"}]"},
      {"column-0 comment inside a nested list", "- a:\n    - x\n# c\n    - y", "[{\"a\": [\"x\", \"y\"]}]"},
  };
  for (const SeqCase& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.name;
}

TEST(YamlSequences, ItemPaths) {
  // A lone item gets "[]" even when it has a name. With several items the segment comes from id or
  // name, and lines between two items belong to the second. Scalar items fall back to their
  // position from 0, so a comment before the second gives l.[1]. Mapping items without identifier
  // add no segment, which is why d is found at l.d. The dump writes s.name=web where the tracked
  // list has s.[name=web].
  const SeqCase cases[] = {
      {"single item is anonymous", "l:\n  # c\n  - name: web\n    # inner\n    port: 1",
       "tracked: \"l.[]\", \"l.[].port\"\nl.[] above comment \"c\"\nl.[].port above comment \"inner\"\n"},
      {"items named by name", "s:\n  # w\n  - name: web\n  # d\n  - name: db\n",
       "tracked: \"s.[name=db]\", \"s.[name=web]\"\ns.name=db above comment \"d\"\ns.name=web above comment \"w\"\n"},
      {"id beats name, at any depth", "- name: a\n  x:\n    id: 5\n# c\n- id: 7\n",
       "tracked: \"[id=7]\"\nid=7 above comment \"c\"\n"},
      {"several lines between identified items land above the second", "- id: 1\n# a\n{{ t }}\n  # b\n- id: 2",
       "tracked: \"[id=2]\"\nid=2 above comment \"a\"\nid=2 above template \" t \"\nid=2 above comment \"b\"\n"},
      {"unidentified items leave lines for the next key", "l:\n  - a: 1\n  - b: 2\n    # c\n    d: 3\n",
       "tracked: \"l.d\"\nl.d above comment \"c\"\n"},
      {"lines before an unnamed item stay above it, by its position", "l:\n  - x\n  # c\n  {{ t }}\n  - y\nz: 1",
       "tracked: \"l.[1]\"\nl.[1] above comment \"c\"\nl.[1] above template \" t \"\n"},
      {"lines before the first of several unnamed items", "l:\n  # c\n  - x\n  - y\n",
       "tracked: \"l.[0]\"\nl.[0] above comment \"c\"\n"},
      {"id from a template does not count", "- id: {{x}}\n- id: 2\n  # c\n  k: 1",
       "tracked: \"[id=2].k\", \"id\"\nid template_value [template \"x\"]\nid=2.k above comment \"c\"\n"},
      {"flow items share the anonymous item", "l: [a, # one\n  b]", "tracked: \"l.[]\"\nl.[] above comment \"one\"\n"},
  };
  for (const SeqCase& c : cases) EXPECT_EQ(metadata_of(c.text), c.expected) << c.name;
}

TEST(YamlSequences, ItemsWithLinesNeedAnIdentifier) {
  const SeqCase cases[] = {
      {"comment above an unnamed mapping item", "- a: 1\n# c\n- b: 2\n",
       "Syntax error at line 4, column 0: Sequence item mapping with comments/templates must have 'id' or 'name' "
       "attribute"},
      {"template line above an unnamed mapping item", "s:\n  - a: 1\n  {{ t }}\n  - b: 2\nz: 1",
       "Syntax error at line 5, column 0: Sequence item mapping with comments/templates must have 'id' or 'name' "
       "attribute"},
      {"comment inside before the first key", "- a: 1\n-\n  # c\n  b: 2",
       "Syntax error at line 4, column 6: Sequence item mapping with comments/templates must have 'id' or 'name' "
       "attribute"},
      {"id on the next line does not count", "- x: 1\n# c\n- id:\n    5\n",
       "Syntax error at line 5, column 0: Sequence item mapping with comments/templates must have 'id' or 'name' "
       "attribute"},
  };
  for (const SeqCase& c : cases) EXPECT_EQ(parsed(c.text), std::string("error: ") + c.expected) << c.name;
  // Without comment lines the same items parse.
  EXPECT_EQ(parsed("- a: 1\n- b: 2\n"), "[{\"a\": 1}, {\"b\": 2}]");
  // Scalar items may carry comments without identifiers.
  EXPECT_EQ(parsed("- a\n# c\n- b\n"), "[\"a\", \"b\"]");
}

TEST(YamlFlowCollections, Values) {
  // Inside brackets line breaks and indentation carry no structure, so c at column 3 is still an
  // item. Words without a comma form one scalar, as in "a b c", and the end of the text closes an
  // open collection. Keys are typed here too: 1.50 becomes "1.5".
  const SeqCase cases[] = {
      {"flow sequence", "[a, b]", "[\"a\", \"b\"]"},
      {"flow mapping", "{a: 1, b: x}", "{\"a\": 1, \"b\": \"x\"}"},
      {"nested", "k: {a: [1, {b: c}], d: []}", "{\"k\": {\"a\": [1, {\"b\": \"c\"}], \"d\": []}}"},
      {"no separators needed", "[a b c]", "[\"a b c\"]"},
      {"spanning lines", "k: [a,\nb,\n   c]\nz: 1", "{\"k\": [\"a\", \"b\", \"c\"], \"z\": 1}"},
      {"quoted items", "['a, b', \"c\"]", "[\"a, b\", \"c\"]"},
      {"unclosed sequence ends at the end", "[a, b", "[\"a\", \"b\"]"},
      {"unclosed mapping ends at the end", "{a: 1", "{\"a\": 1}"},
      {"null items", "[~, null]", "[null, null]"},
      {"in a block sequence item", "- [a]\n- {b: 1}", "[[\"a\"], {\"b\": 1}]"},
      {"keys typed", "{1.50: a, TRUE: b}", "{\"1.5\": \"a\", \"true\": \"b\"}"},
  };
  for (const SeqCase& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.name;
}

TEST(YamlFlowCollections, Errors) {
  // A key must be a scalar, and ~ is already typed as null, so it is refused. In "{a b}" the key
  // is the whole "a b" and the missing colon is noticed at the brace, column 4. In "{a, b: 1}" the
  // comma at column 2 is passed over and the error is placed at b, column 4.
  const SeqCase cases[] = {
      {"null key", "{~: 1}", "Syntax error at line 1, column 1: Expected scalar"},
      {"bracket key", "{[a]: 1}", "Syntax error at line 1, column 1: Expected scalar"},
      {"pair without colon", "{a b}", "Syntax error at line 1, column 4: Expected ':' in flow mapping"},
      {"pair without colon before the next key", "{a, b: 1}",
       "Syntax error at line 1, column 4: Expected ':' in flow mapping"},
      {"empty value", "{a: }", "Syntax error at line 1, column 4: Unexpected token: MappingEnd"},
      {"stray closer in a flow mapping", "{a: 1 ]}", "Syntax error at line 1, column 6: Expected scalar"},
  };
  for (const SeqCase& c : cases) EXPECT_EQ(parsed(c.text), std::string("error: ") + c.expected) << c.name;
}

}  // namespace
}  // namespace quon::yaml
