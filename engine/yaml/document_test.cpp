#include "yaml/document.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "yaml/deserializer.hpp"
#include "yaml/testing/records.hpp"

namespace quon::yaml {
namespace {

using testing::Daemon;
using testing::Service;

// Reads `file` as T, lets `change` edit the record, and renders the updated
// document.
template <class T, class F>
std::string updated(std::string_view file, F&& change) {
  auto rich = from_text<T>(file);
  if (!rich) return "read error: " + rich.error().to_string();
  T now = rich->value;
  change(now);
  update_document(rich->document, now, &rich->value);
  auto text = render_checked(rich->document, rich->metadata);
  return text ? *text : "write error: " + text.error().to_string();
}

TEST(Document, KeepsUnknownKeysCommentsAndUnchangedSpellings) {
  // A setting spelled yes reads as true and, unchanged, keeps its spelling
  // (quoted, as the writer writes such words).
  const std::string file =
      "# written by hand\n"
      "listen:\n"
      "  web_port: \"8080\"  # quoted on purpose\n"
      "  listen_on_docker_bridge: yes\n"
      "  # added by a newer daemon\n"
      "  future_key: [a, b]\n"
      "other_tool:\n"
      "  x: 1\n";
  EXPECT_EQ(updated<Daemon>(file, [](Daemon&) {}),
            "# written by hand\n"
            "listen:\n"
            "  web_port: \"8080\"  # quoted on purpose\n"
            "  listen_on_docker_bridge: \"yes\"\n"
            "\n"
            "  # added by a newer daemon\n"
            "  future_key:\n"
            "    - a\n"
            "    - b\n"
            "\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  extra_listen_addrs: []\n"
            "  kv_port: 29120\n"
            "other_tool:\n"
            "  x: 1");
  // A changed value replaces the spelling in place.
  EXPECT_EQ(updated<Daemon>("listen:\n  web_port: \"8080\"  # port\n  kv_port: 1\n",
                            [](Daemon& d) { d.listen.web_port = 9090; }),
            "listen:\n"
            "  web_port: 9090  # port\n"
            "  kv_port: 1\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  extra_listen_addrs: []");
}

TEST(Document, FieldsTheRecordLeavesOutAreNotAddedButAreUpdated) {
  // id is written only when not empty.
  auto rich = from_text<Service>("name: web\n");
  ASSERT_OK(rich);
  update_document(rich->document, rich->value, &rich->value);
  EXPECT_EQ(render_checked(rich->document, rich->metadata).value(), "name: web\nport: 0\nenabled: true");

  auto with_id = from_text<Service>("name: web\nid: x\n");
  ASSERT_OK(with_id);
  Service now = with_id->value;
  now.id.clear();
  update_document(with_id->document, now, &with_id->value);
  EXPECT_EQ(render_checked(with_id->document, with_id->metadata).value(),
            "name: web\nid: \"\"\nport: 0\nenabled: true");
}

TEST(Document, NewDocumentGetsEveryWrittenFieldInDeclarationOrder) {
  Value doc;
  Daemon d;
  update_document(doc, d, static_cast<const Daemon*>(nullptr));
  Metadata md;
  EXPECT_EQ(render_checked(doc, md).value(), to_yaml(d, md).value());
}

// Keys the record does not know may repeat (a declared key given twice is
// refused when read): a rewrite keeps every pair where the file had it. The
// comments above a repeated key are kept for the key, not for one of its
// pairs: they stand above its first pair.
TEST(Document, RepeatedKeysKeepTheirFileOrder) {
  const std::string file =
      "other: 1\n"
      "listen:\n"
      "  web_port: 8080\n"
      "  extra: a\n"
      "  kv_port: 1\n"
      "  # the second extra\n"
      "  extra: b\n"
      "other: 2\n";
  EXPECT_EQ(updated<Daemon>(file, [](Daemon& d) { d.listen.kv_port = 2; }),
            "other: 1\n"
            "listen:\n"
            "  web_port: 8080\n"
            "\n"
            "  # the second extra\n"
            "  extra: a\n"
            "  kv_port: 2\n"
            "  extra: b\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  extra_listen_addrs: []\n"
            "other: 2");
}

TEST(Document, RefusesATextThatWouldLoseSomething) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      // The template of an item without id or name is stored for the list as
      // a whole, where the writer cannot put it back beside its item.
      {"listen:\n  extra_listen_addrs:\n    - 10.0.0.1\n    - {{ .vpn }}\n",
       "Serialization error: the rewritten document would read back with other values"},
      // A list is written in block form, without the flow form's inline comment.
      {"listen:\n  extra_listen_addrs: [10.0.0.1, 10.0.0.2]  # office\n",
       "Serialization error: the rewritten document would not keep all its comments and templates "
       "(lost: \"inline comment office\")"},
  };
  for (const Case& c : cases) {
    auto rich = from_text<Daemon>(c.file);
    ASSERT_OK(rich) << c.file;
    auto text = render_checked(rich->document, rich->metadata);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace quon::yaml
