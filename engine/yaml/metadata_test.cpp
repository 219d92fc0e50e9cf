/*
 * Checks how paths turn into text and tree positions, and what the store does when the same path
 * is written more than once. The tests fill a `Metadata` through its public methods, then compare
 * nodes, `tracked_paths` or the text of `dump_metadata`. No YAML is parsed here.
 */
#include <gtest/gtest.h>

#include "yaml/metadata.hpp"

namespace quon::yaml {
namespace {

TEST(MetadataPath, PathStrings) {
  struct Case {
    Path path;
    const char* text;
  };
  // The empty path and a path of one empty key both give "", so the text alone does not tell such
  // paths apart.
  const Case cases[] = {
      {Path{}, ""},
      {Path{Segment::key("project"), Segment::key("uri")}, "project.uri"},
      {Path{Segment::key("listen"), Segment::key("extra_listen_addrs"), Segment::any_item()},
       "listen.extra_listen_addrs.[]"},
      {Path{Segment::key("services"), Segment::id_item("name", "web")}, "services.[name=web]"},
      {Path{Segment::key("a.b")}, "a.b"},
      {Path{Segment::key("")}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path.to_path_string(), c.text);
}

TEST(Metadata, RootIsTheEmptyPath) {
  Metadata md;
  // With no segments the walk never leaves its starting node, so the very address of `root` is
  // expected, not an equal copy.
  EXPECT_EQ(&md.get_or_create(Path{}), &md.root);
  md.add_comment_above(Path{}, "top");
  EXPECT_EQ(md.tracked_paths, std::set<std::string>{""});
  EXPECT_EQ(md.root.above, std::vector{MetadataItem::comment("top")});
}

// Seven calls write to one path. The three lines above must keep their order across both kinds,
// while the second tail and the second template value win. The path is still tracked once, because
// `tracked_paths` is a set.
TEST(Metadata, AboveAppendsTailAndTemplateValueReplace) {
  Metadata md;
  const Path p{Segment::key("a")};
  md.add_comment_above(p, "one");
  md.add_template_above(p, " t ");
  md.add_comment_above(p, "two");
  md.set_tail(p, "first");
  md.set_tail(p, "second");
  md.set_template_value(p, TemplateString{{TemplatePart::template_part("x")}});
  md.set_template_value(p, TemplateString{{TemplatePart::literal("y")}});
  const Node* n = md.find(p);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->above, (std::vector{MetadataItem::comment("one"), MetadataItem::template_line(" t "),
                                   MetadataItem::comment("two")}));
  EXPECT_EQ(n->tail, "second");
  EXPECT_EQ(n->template_value, TemplateString{{TemplatePart::literal("y")}});
  EXPECT_EQ(md.tracked_paths.size(), 1u);
}

TEST(Metadata, AnonymousItemsShareOneNode) {
  Metadata md;
  md.add_comment_above(Path{Segment::key("l"), Segment::any_item()}, "first item");
  md.add_comment_above(Path{Segment::key("l"), Segment::any_item()}, "second item");
  const Node* l = md.root.child("l");
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->item, nullptr);
  // Both lines land on one node, so which item each belonged to can no longer be told.
  EXPECT_EQ(l->item->above.size(), 2u);
  EXPECT_TRUE(l->children.empty());
}

TEST(Metadata, IdItemsAndKeysShareTheChildrenMap) {
  Metadata md;
  Node& item = md.get_or_create(Path{Segment::key("services"), Segment::id_item("name", "web"), Segment::key("port")});
  item.tail = "x";
  const Node* services = md.root.child("services");
  ASSERT_NE(services, nullptr);
  ASSERT_NE(services->child("name=web"), nullptr);
  // A key spelled like the item's child key reaches the same node.
  EXPECT_EQ(md.find(Path{Segment::key("services"), Segment::key("name=web"), Segment::key("port")}), &item);
  // get_or_create tracks nothing by itself.
  EXPECT_TRUE(md.tracked_paths.empty());
}

TEST(Metadata, DottedKeyAndNestedKeysAreOneTrackedPath) {
  Metadata md;
  md.add_comment_above(Path{Segment::key("a.b")}, "flat");
  md.add_comment_above(Path{Segment::key("a"), Segment::key("b")}, "nested");
  EXPECT_EQ(md.tracked_paths, std::set<std::string>{"a.b"});
  // The tracked text is the same, yet the nodes differ: one hangs under the root as "a.b", the
  // other as "b" below "a".
  EXPECT_NE(md.find(Path{Segment::key("a.b")}), md.find(Path{Segment::key("a"), Segment::key("b")}));
}

TEST(Metadata, FreshStoreHasAFinalizedEmptyOrder) {
  Metadata md;
  EXPECT_FALSE(md.field_order.is_recording());
  EXPECT_TRUE(md.field_order.finalized.empty());
  EXPECT_TRUE(FieldOrder::recording().is_recording());
}

struct HelpedConfig {
  static constexpr std::string_view section_key() { return "listen"; }
  static constexpr std::string_view section_help() { return "Where the daemon listens"; }
  static std::span<const FieldHelp> field_help() {
    // The table is static because the returned span only points at it and must outlive the call.
    static constexpr FieldHelp table[] = {{"web_port", "HTTP port"}, {"kv_port", "KV port\nsecond line"}};
    return table;
  }
};

TEST(Metadata, FieldCommentsComeBeforeLaterComments) {
  Metadata md;
  md.add_field_comments<HelpedConfig>();
  md.add_field_comments_at<HelpedConfig>(Path{Segment::key("listen")});
  md.add_comment_above(Path{Segment::key("listen"), Segment::key("web_port")}, "from the file");
  // Lines for one path keep the order of the calls, so the help precedes the comment added last.
  // Paths come out sorted, which puts kv_port before web_port although the table lists them the
  // other way round.
  EXPECT_EQ(dump_metadata(md),
            "tracked: \"listen\", \"listen.kv_port\", \"listen.web_port\"\n"
            "listen above comment \"Where the daemon listens\"\n"
            "listen.kv_port above comment \"KV port\\nsecond line\"\n"
            "listen.web_port above comment \"HTTP port\"\n"
            "listen.web_port above comment \"from the file\"\n");
}

}  // namespace
}  // namespace quon::yaml
