/*
 * Pins the exact text the YAML writer produces, with indentation, blank lines and the final line
 * break all part of the comparison. Some cases fill a Metadata by hand and pass it with a default
 * record; others use rewrite, which reads a text and hands both the value and its collected
 * metadata to to_yaml. A first pass may add default fields and change spacing, so round-trip cases
 * write the result again and expect no further change. Metadata paths must name places the writer
 * reaches, since one unreached path fails the whole write.
 */
#include "yaml/writer.hpp"

#include <gtest/gtest.h>

#include "infra/debug_quote.hpp"
#include "infra/testing/assert_ok.hpp"
#include "yaml/deserializer.hpp"
#include "yaml/parser.hpp"
#include "yaml/testing/records.hpp"

namespace quon::yaml {
namespace {

using testing::Daemon;
using testing::Note;
using testing::Service;
using testing::Services;

// Makes a path of mapping keys, outermost first, so {"listen", "web_port"} prints as
// listen.web_port in error messages. Sequence items need other segment kinds, which this helper
// does not build.
Path path(std::initializer_list<std::string> keys) {
  Path p;
  for (const std::string& k : keys) p.push(Segment::key(k));
  return p;
}

// Reads `text` as T and writes it back with the metadata it read.
template <class T>
std::string rewrite(std::string_view text) {
  // A failed read or write is returned as text, so the caller's EXPECT_EQ prints the reason as a
  // mismatch instead of the test using a result that holds an error.
  auto rich = from_text<T>(text);
  if (!rich) return "read error: " + rich.error().to_string();
  auto out = to_yaml(rich->value, rich->metadata);
  return out ? *out : "write error: " + out.error().to_string();
}

TEST(Writer, DaemonFileFromDefaultsWithOneHelpCommentAndOneExtraAddress) {
  Daemon d;
  d.listen.extra_listen_addrs = {"10.8.0.2"};
  Metadata md;
  md.add_comment_above(path({"listen", "docker_bridge_addr"}), "Docker bridge gateway address.");
  // The blank line before web_port follows from the list above it, which ends its last item with
  // its own line break. The comment above docker_bridge_addr gets no blank line because that key
  // is the first in its mapping.
  EXPECT_EQ(to_yaml(d, md).value(),
            "listen:\n"
            "  # Docker bridge gateway address.\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  extra_listen_addrs:\n"
            "    - 10.8.0.2\n"
            "\n"
            "  web_port: 29111\n"
            "  kv_port: 29120");
}

// Lines above one key pile up in the order they were added: "two\nlines" becomes two comment lines
// and the empty text a bare "#". Comments take the indentation of their key, while the template
// line starts in the first column. A key with lines above it is set off by a blank line unless it
// comes first, which is why one follows the empty list "[]" here.
TEST(Writer, CommentsAboveKeys) {
  Daemon d;
  Metadata md;
  md.add_comment_above(path({"listen"}), "Section");
  md.add_comment_above(path({"listen", "web_port"}), "two\nlines");
  md.add_comment_above(path({"listen", "web_port"}), "");
  md.add_template_above(path({"listen", "kv_port"}), " if .kv ");
  EXPECT_EQ(to_yaml(d, md).value(),
            "# Section\n"
            "listen:\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  extra_listen_addrs: []\n"
            "\n"
            "  # two\n"
            "  # lines\n"
            "  #\n"
            "  web_port: 29111\n"
            "\n"
            "{{ if .kv }}\n"
            "  kv_port: 29120");
}

TEST(Writer, RootCommentsComeFirstAndTrailingTemplatesOnTheirOwnLine) {
  Daemon d;
  Metadata md;
  md.add_comment_above(Path{}, "after the body");
  // Trailing templates change how the document ends: without them the text stops right after
  // 29120, with them a line break is added there and each template line ends with one as well.
  md.add_trailing_template(Path{}, " end ");
  md.add_trailing_template(Path{}, " end2 ");
  const std::string text = to_yaml(d, md).value();
  EXPECT_TRUE(text.starts_with("# after the body\nlisten:\n")) << text;
  EXPECT_TRUE(text.ends_with("  kv_port: 29120\n{{ end }}\n{{ end2 }}\n")) << text;
}

TEST(Writer, TemplateValuesAndTails) {
  Daemon d;
  d.listen.extra_listen_addrs = {"10.0.0.1"};
  Metadata md;
  // Template parts are put between the braces unchanged, so " .port " gives "{{ .port }}" while
  // ".n" below gives "{{.n}}". Spaces inside the braces belong to the stored text.
  md.set_template_value(path({"listen", "web_port"}), TemplateString{{TemplatePart::template_part(" .port ")}});
  md.set_template_value(path({"listen", "docker_bridge_addr"}),
                        TemplateString{{TemplatePart::literal("10.0."), TemplatePart::template_part(".n")}});
  md.set_tail(path({"listen", "kv_port"}), "the kv port");
  md.set_template_value(path({"listen", "extra_listen_addrs"}),
                        TemplateString{{TemplatePart::template_part(" .addrs ")}});
  md.set_tail(path({"listen", "extra_listen_addrs"}), "list");
  EXPECT_EQ(to_yaml(d, md).value(),
            "listen:\n"
            "  docker_bridge_addr: 10.0.{{.n}}\n"
            "  listen_on_docker_bridge: false\n"
            "  extra_listen_addrs: {{ .addrs }}  # list\n"
            "  web_port: {{ .port }}\n"
            "  kv_port: 29120  # the kv port");
}

TEST(Writer, MetadataThatIsNeverReachedFailsTheWrite) {
  Daemon d;
  Metadata md;
  // The record writes no field of this name, so the path stays in the writer's set of unwritten
  // paths and is reported at the end. Dropping the comment silently would lose part of a user's
  // file.
  md.add_comment_above(path({"listen", "no_such_key"}), "lost");
  auto r = to_yaml(d, md);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(r.error().text(), "Metadata at the following paths was not written: {\"listen.no_such_key\"}");
}

// kv_port and web_port keep the order of the file, although the record declares them the other way
// round. The three fields the file lacks follow with their default values, in the order they are
// declared.
TEST(Writer, FieldsComeInTheFilesOrderThenInDeclarationOrder) {
  EXPECT_EQ(rewrite<Daemon>("listen:\n  kv_port: 1\n  web_port: 2\n"),
            "listen:\n"
            "  kv_port: 1\n"
            "  web_port: 2\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  extra_listen_addrs: []");
}

TEST(Writer, UserFileWithCommentsAndTemplatesSurvivesReadAndRewrite) {
  const std::string file =
      "# my daemon\n"
      "listen:\n"
      "  # the web port\n"
      "  web_port: 30000  # not the default\n"
      "  # where else to listen\n"
      "  extra_listen_addrs:\n"
      "    - 10.8.0.1\n"
      "    - 10.9.0.1\n"
      "{{ if .kv }}\n"
      "  kv_port: {{ .kv }}\n"
      "  docker_bridge_addr: 10.0.{{ .n }}\n"
      "{{ end }}\n";
  // The file does not mention listen_on_docker_bridge, so it is added after the last known key but
  // still before "{{ end }}", which is kept as a trailing template of the root. That trailing line
  // is also why this output ends with a line break.
  const std::string once = rewrite<Daemon>(file);
  EXPECT_EQ(once,
            "# my daemon\n"
            "listen:\n"
            "  # the web port\n"
            "  web_port: 30000  # not the default\n"
            "\n"
            "  # where else to listen\n"
            "  extra_listen_addrs:\n"
            "    - 10.8.0.1\n"
            "    - 10.9.0.1\n"
            "\n"
            "{{ if .kv }}\n"
            "  kv_port: {{ .kv }}\n"
            "  docker_bridge_addr: 10.0.{{ .n }}\n"
            "  listen_on_docker_bridge: false\n"
            "{{ end }}\n");
  // A second round changes nothing.
  EXPECT_EQ(rewrite<Daemon>(once), once);
}

// A comment above an item of a list nested in a mapping stays above that item
// through any number of read-write rounds.
TEST(Writer, CommentsAboveItemsOfNestedListsStayInPlace) {
  const std::string file =
      "listen:\n"
      "  extra_listen_addrs:\n"
      "    # the office\n"
      "    - 10.8.0.1\n"
      "    # the VPN\n"
      "    # (two lines)\n"
      "    - 10.9.0.1\n"
      "  web_port: 30000\n";
  // Plain text items have no id or name, so their comments are kept by position: "the office"
  // belongs to index 0 and "the VPN" to index 1. The writer steps into the index path just to
  // write these lines, then writes the item itself.
  const std::string once = rewrite<Daemon>(file);
  EXPECT_EQ(once,
            "listen:\n"
            "  extra_listen_addrs:\n"
            "    # the office\n"
            "    - 10.8.0.1\n"
            "    # the VPN\n"
            "    # (two lines)\n"
            "    - 10.9.0.1\n"
            "\n"
            "  web_port: 30000\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  kv_port: 29120");
  EXPECT_EQ(rewrite<Daemon>(once), once);
  EXPECT_EQ(rewrite<Daemon>(rewrite<Daemon>(once)), once);
  // The list last in the file: its comment does not move to the top.
  const std::string last =
      "listen:\n"
      "  web_port: 30000\n"
      "  extra_listen_addrs:\n"
      "    - 10.8.0.1\n"
      "    # the VPN\n"
      "    - 10.9.0.1\n"
      "    - 10.10.0.1\n";
  // The default fields now follow the list, so it is no longer last after the first round. The
  // comment must still be found at index 1 when the new text is read.
  const std::string once2 = rewrite<Daemon>(last);
  EXPECT_EQ(once2,
            "listen:\n"
            "  web_port: 30000\n"
            "  extra_listen_addrs:\n"
            "    - 10.8.0.1\n"
            "    # the VPN\n"
            "    - 10.9.0.1\n"
            "    - 10.10.0.1\n"
            "\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  kv_port: 29120");
  EXPECT_EQ(rewrite<Daemon>(once2), once2);
}

TEST(Writer, SequenceOfStructsIdentifiedByName) {
  const std::string file =
      "title: demo\n"
      "services:\n"
      "  # the web service\n"
      "  - name: web\n"
      "    port: 80  # http\n"
      "    # off for now\n"
      "    enabled: false\n"
      "  # the database\n"
      "  -\n"
      "    # its name\n"
      "    name: db\n"
      "    port: 5432\n";
  // Items are found by name here, so the metadata of the first lies under [name=web]. A comment
  // above an item's first field cannot share the line with the dash, so "- " is left alone, with
  // its space, and the field starts below it. The list is the last value and its items end with a
  // line break, so the document does too.
  const std::string once = rewrite<Services>(file);
  EXPECT_EQ(once,
            "title: demo\n"
            "services:\n"
            "  # the web service\n"
            "  - name: web\n"
            "    port: 80  # http\n"
            "\n"
            "    # off for now\n"
            "    enabled: false\n"
            "  # the database\n"
            "  - \n"
            "    # its name\n"
            "    name: db\n"
            "    port: 5432\n"
            "    enabled: true\n");
  EXPECT_EQ(rewrite<Services>(once), once);
}

// The values are passed as strings so that they take the text branch of field. A port is text here
// as well, but its name does not make it an identifier, so no segment results and the table shows
// that as "".
TEST(Writer, IdentifierOfAnItem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string segment;  // path text, or "" for none
  };
  const Case cases[] = {
      {{{"name", "web"}}, "[name=web]"},
      {{{"id", "5"}, {"name", "web"}}, "[id=5]"},
      {{{"name", "web"}, {"id", "5"}}, "[name=web]"},
      {{{"name", "a"}, {"name", "b"}}, "[name=b]"},
      {{{"port", "80"}}, ""},
  };
  for (const Case& c : cases) {
    IdentifierExtractor e;
    for (const auto& [k, v] : c.fields) e.field(k, v);
    auto seg = e.segment();
    EXPECT_EQ(seg ? seg->path_str() : "", c.segment);
  }
}

TEST(Writer, TextForms) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Text is quoted when its plain form would read back as something else, such as a boolean, null,
  // number or list item: "- x" needs quotes, "-x" does not. Twenty nines are quoted although they
  // exceed a 64-bit integer. A tab inside the text stays plain but one at the end is quoted. A
  // literal block is used for "a\nb", while a final line break, a leading space or a carriage
  // return forces escapes.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "plain text"},
      {"yes please", "yes please"},
      {"1.2.3", "1.2.3"},
      {"a-b", "a-b"},
      {"10.0.0.1", "10.0.0.1"},
      {"a\tb", "a\tb"},
      {"a\rb", "a\rb"},
      {"Yes", "\"Yes\""},
      {"NULL", "\"NULL\""},
      {"off", "\"off\""},
      {"007", "\"007\""},
      {"+1", "\"+1\""},
      {"-12", "\"-12\""},
      {"1e3", "\"1e3\""},
      {".5", "\".5\""},
      {"inf", "\"inf\""},
      {"NaN", "\"NaN\""},
      {"99999999999999999999", "\"99999999999999999999\""},
      {"a: b", "\"a: b\""},
      {"x://y", "\"x://y\""},
      {"a#b", "\"a#b\""},
      {"[x", "\"[x\""},
      {"{x", "\"{x\""},
      {"'q", "\"'q\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"@x", "\"@x\""},
      {"%x", "\"%x\""},
      {"`x", "\"`x\""},
      {"*.py", "\"*.py\""},
      {"!x", "\"!x\""},
      {"~", "\"~\""},
      {"- x", "\"- x\""},
      {"-x", "-x"},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"tab\t", "\"tab\\t\""},
      {"cr\r", "\"cr\\r\""},
      {"a {{ b }}", "\"a {{ b }}\""},
      {"a]b", "\"a]b\""},
      {"a}b", "\"a}b\""},
      {"---", "\"---\""},
      {"...", "\"...\""},
      {"back\\slash", "back\\slash"},
      {"a\nb", "|-\n  a\n  b\n\n"},
      {"a\n\nb", "|-\n  a\n  \n  b\n\n"},
      {"a\nb\n", "\"a\\nb\\n\""},
      {" a\nb", "\" a\\nb\""},
      {"a\r\nb", "\"a\\r\\nb\""},
  };
  for (const Case& c : cases) {
    Note n;
    n.text = c.text;
    auto out = to_yaml(n, Metadata());
    ASSERT_OK(out) << c.text;
    // The field after the text shows that the next key still starts on its own line. A literal
    // block brings its own line breaks, so "a\nb" gives "text: |-\n  a\n  b\n\nafter: 1"; other
    // forms need one added here.
    EXPECT_EQ(*out, "text: " + c.written + (c.written.ends_with("\n") ? "" : "\n") + "after: 1")
        << infra::debug_quote(c.text);
  }
}

TEST(Writer, AwkwardTextsRoundTrip) {
  const std::string texts[] = {
      "",
      "~",
      "null",
      "- x",
      "-",
      " lead",
      "trail ",
      "{{ t }}",
      "a {{b}}",
      "[a, b]",
      "a]",
      "{a: 1}",
      "---",
      "...",
      "--- x",
      "a\n",
      "\n",
      "\na",
      " a\nb",
      "a\n b",
      "a\n\n\nb",
      "a\r\nb\r\n",
      "a\n  ",
      "\t\n\tb",
      "#x",
      "x #y",
      "a: b",
      "a:b",
      "x, y",
      "?",
      ": x",
      "a\\nb",
      "\"",
      "'",
      "\\",
      "tab\tin",
      "\u00e9t\u00e9",
      "\u00a0nbsp\u00a0",
      "0x1F",
      "1_000",
      "TRUE",
      "False",
      "on",
      "-.5",
      "+inf",
      "1e400",
      "\x01ctl",
      "|",
      ">",
      "a |",
      "% x",
      "line\u2028sep",
  };
  for (const std::string& t : texts) {
    // Each text is tried as a mapping value and as a list item, since a form that is harmless
    // after a key may mean something else after a dash.
    for (bool in_list : {false, true}) {
      testing::Listen l;
      std::string* target = &l.docker_bridge_addr;
      if (in_list) {
        l.extra_listen_addrs = {t, "after"};
        // The pointer is taken after the list is assigned, because assigning the vector again
        // could leave it dangling.
        target = &l.extra_listen_addrs[0];
      } else {
        l.docker_bridge_addr = t;
      }
      Daemon d;
      d.listen = l;
      auto text = to_yaml(d, Metadata());
      ASSERT_OK(text) << infra::debug_quote(t);
      auto back = from_text<Daemon>(*text);
      ASSERT_OK(back) << infra::debug_quote(t) << "\n" << *text << "\n";
      // Using at(0) makes a list that was read back empty raise an exception, which fails the
      // test, instead of reading past its end.
      const std::string& got =
          in_list ? back->value.listen.extra_listen_addrs.at(0) : back->value.listen.docker_bridge_addr;
      EXPECT_EQ(got, *target) << infra::debug_quote(t) << " written as\n" << *text;
      // Comparing the whole record also catches a text that spills over into its neighbours, such
      // as the "after" item or the following fields.
      EXPECT_EQ(back->value.listen, l) << *text;
      // Writing what was read gives the same text again.
      EXPECT_EQ(to_yaml(back->value, back->metadata).value(), *text) << infra::debug_quote(t);
    }
  }
}

// The record holds no id, so serialize_fields does not offer that field, yet the metadata has a
// template at its path. The writer has to add the entry from the metadata alone, or the path would
// stay unwritten and the write would fail.
TEST(Writer, ExtraTemplateEntryForADeclaredFieldTheRecordLeftOut) {
  // id is written only when set; a template given for it in the file stays.
  const std::string once = rewrite<Services>(
      "services:\n"
      "  - name: web\n"
      "    id: {{ .id }}\n");
  EXPECT_EQ(once,
            "title: \"\"\n"
            "services:\n"
            "  - name: web\n"
            "    id: {{ .id }}\n"
            "    port: 0\n"
            "    enabled: true\n");
}

TEST(Writer, ValueDocumentsKeepUnknownKeysAndComments) {
  const std::string file =
      "# top\n"
      "project:\n"
      "  uri: x\n"
      "\n"
      "  # mine\n"
      "  custom: [1, 2.0, true, ~, text]\n"
      "  nested:\n"
      "    deep: {{ .v }}\n"
      "    empty: {}\n"
      "    \"007\": key\n"
      "    none:\n"
      "other: 1.5\n";
  Metadata md;
  // No record type is involved, so parse supplies the value tree and fills md with the comments,
  // templates and key order that to_yaml needs.
  auto doc = parse(file, md);
  ASSERT_OK(doc);
  auto out = to_yaml(*doc, md);
  ASSERT_OK(out);
  // The inline list comes back in block form, one item per line, while the empty mapping stays
  // "{}". Null is written as "~" in a list but as nothing after a key. The key "007" keeps its
  // quotes, as it would otherwise look like a number, and 2.0 keeps its decimal part.
  EXPECT_EQ(*out,
            "# top\n"
            "project:\n"
            "  uri: x\n"
            "\n"
            "  # mine\n"
            "  custom:\n"
            "    - 1\n"
            "    - 2.0\n"
            "    - true\n"
            "    - ~\n"
            "    - text\n"
            "\n"
            "  nested:\n"
            "    deep: {{ .v }}\n"
            "    empty: {}\n"
            "    \"007\": key\n"
            "    none:\n"
            "other: 1.5");
  Metadata md2;
  auto again = parse(*out, md2);
  ASSERT_OK(again);
  // Equal values show that the change from inline to block form alters only the layout, and the
  // line below shows that this layout is stable.
  EXPECT_EQ(*again, *doc);
  EXPECT_EQ(to_yaml(*again, md2).value(), *out);
}

}  // namespace
}  // namespace quon::yaml
