// What a configuration record cannot hold, kept beside it by path.
//
// A `Metadata` store holds the comment lines, template lines, inline comments,
// template values and key order of one YAML document, addressed by the `Path`
// of the key or sequence item they belong to. The parser fills it while it
// reads; the writer walks the same paths and puts every piece back.
//
// Paths are lists of segments: a mapping `Key`, an anonymous sequence item
// (`AnyItem`, shown "[]"), an item identified by its "id" or "name" field
// (`IdItem`, shown "[name=web]") or, for the lines above an item that has no
// identifier in a list of several, the item's position (`IndexItem`, shown
// "[2]", counted from 0). `to_path_string` joins the segment texts with
// ".", so key uri under project is "project.uri" and the items of a sequence
// under listen.extra_listen_addrs are "listen.extra_listen_addrs.[]". Keys are
// not escaped: key "a.b" and key b under key a share the text "a.b".
//
// In the node tree, `Key`, `IdItem` and `IndexItem` children live in one map
// (under the key text, name + "=" + value, or the position in brackets), and
// all anonymous items of a sequence share the single `item` child.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "yaml/field_order.hpp"

namespace quon::yaml {

struct Segment {
  enum class Kind { Key, AnyItem, IdItem, IndexItem };

  static Segment key(std::string text) { return {Kind::Key, std::move(text), {}}; }
  static Segment any_item() { return {Kind::AnyItem, {}, {}}; }
  static Segment id_item(std::string name, std::string value) {
    return {Kind::IdItem, std::move(name), std::move(value)};
  }
  static Segment index_item(std::size_t index) { return {Kind::IndexItem, std::to_string(index), {}}; }

  // The segment text: the key unchanged, "[]", "[" + name + "=" + value + "]",
  // or "[" + index + "]".
  std::string path_str() const;
  // The `children` key of a Key, IdItem or IndexItem segment: the key,
  // name + "=" + value, or "[" + index + "]".
  std::string child_key() const;

  bool operator==(const Segment&) const = default;

  Kind kind;
  std::string text;   // the key (Key), the attribute name (IdItem) or the index (IndexItem)
  std::string value;  // the attribute value (IdItem)
};

class Path {
 public:
  Path() = default;
  Path(std::initializer_list<Segment> segments) : segments_(segments) {}

  void push(Segment segment) { segments_.push_back(std::move(segment)); }
  void pop() { segments_.pop_back(); }
  bool empty() const { return segments_.empty(); }
  std::size_t size() const { return segments_.size(); }
  const Segment& operator[](std::size_t i) const { return segments_[i]; }
  auto begin() const { return segments_.begin(); }
  auto end() const { return segments_.end(); }

  // The segment texts joined with "."; "" for the root.
  std::string to_path_string() const;

  bool operator==(const Path&) const = default;

 private:
  std::vector<Segment> segments_;
};

// One piece of a value written with templates: literal text, or the inner text
// of a "{{" ... "}}" template (stored without the braces).
struct TemplatePart {
  enum class Kind { Literal, Template };

  static TemplatePart literal(std::string text) { return {Kind::Literal, std::move(text)}; }
  static TemplatePart template_part(std::string text) { return {Kind::Template, std::move(text)}; }

  bool operator==(const TemplatePart&) const = default;

  Kind kind;
  std::string text;
};

struct TemplateString {
  std::vector<TemplatePart> parts;

  bool operator==(const TemplateString&) const = default;
};

// A line written above a key or item: a comment (its text without "#"), or a
// line holding only a template (its inner text without the braces).
struct MetadataItem {
  enum class Kind { Comment, TemplateLine };

  static MetadataItem comment(std::string text) { return {Kind::Comment, std::move(text)}; }
  static MetadataItem template_line(std::string text) { return {Kind::TemplateLine, std::move(text)}; }

  bool operator==(const MetadataItem&) const = default;

  Kind kind;
  std::string text;
};

// The metadata of one path.
struct Node {
  // Lines above the key or item, in the order they were added.
  std::vector<MetadataItem> above;
  // Template lines met after the content of this path; the writer emits those
  // of the root at the end of the document.
  std::vector<std::string> trailing_templates;
  // Inline comment after the scalar value.
  std::optional<std::string> tail;
  // A value written as a template; replaces the typed value on output.
  std::optional<TemplateString> template_value;
  // Children reached by Key (under the key) and IdItem (under name=value).
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  // The child reached by AnyItem, shared by all anonymous items of a sequence.
  std::unique_ptr<Node> item;

  // The child under a `children` key, or nullptr.
  const Node* child(const std::string& key) const;
  // The node a segment leads to, or nullptr.
  const Node* step(const Segment& segment) const;
};

// A configuration type that carries help comments supplies the key of its
// section (the top-level key it stands under in its file), the section's help
// text, and (field name, help text) pairs in field order.
struct FieldHelp {
  std::string_view field;
  std::string_view help;
};

template <class T>
concept HasFieldComments = requires {
  { T::section_key() } -> std::convertible_to<std::string_view>;
  { T::section_help() } -> std::convertible_to<std::string_view>;
  { T::field_help() } -> std::convertible_to<std::span<const FieldHelp>>;
};

class Metadata {
 public:
  // An empty store: empty root, nothing tracked, and an empty finalized field
  // order (no types known).
  Metadata() = default;
  Metadata(Metadata&&) = default;
  Metadata& operator=(Metadata&&) = default;

  // Records the path's text in `tracked_paths`.
  void track_path(const Path& path);
  // The node of the path, creating empty nodes on the way.
  Node& get_or_create(const Path& path);
  // The node of the path if it exists.
  const Node* find(const Path& path) const;

  void add_comment_above(const Path& path, std::string text);
  void add_template_above(const Path& path, std::string text);
  // Replaces an earlier template value or tail of the path.
  void set_template_value(const Path& path, TemplateString value);
  void set_tail(const Path& path, std::string text);
  void add_trailing_template(const Path& path, std::string text);

  // The section help of T as a comment above its section key.
  template <HasFieldComments T>
  void add_field_comments() {
    add_comment_above(Path{Segment::key(std::string(T::section_key()))}, std::string(T::section_help()));
  }

  // Each field help of T as a comment above `base` + the field's key.
  template <HasFieldComments T>
  void add_field_comments_at(const Path& base) {
    for (const FieldHelp& f : std::span<const FieldHelp>(T::field_help())) {
      Path p = base;
      p.push(Segment::key(std::string(f.field)));
      add_comment_above(p, std::string(f.help));
    }
  }

  Node root;
  FieldOrder field_order;
  // `to_path_string` of every path that received metadata; the writer must
  // reach each of them.
  std::set<std::string> tracked_paths;
};

// Every piece of metadata, one line each, in a stable order (children by key):
//   tracked: "", "project.uri"
//   (root) above comment "text"
//   project.uri tail "text"
//   project.uri template_value [literal "x", template " y "]
//   (root) trailing_template " t "
// `IdItem` children show as their `children` key (services.name=web), the
// shared item node as "[]".
std::string dump_metadata(const Metadata& metadata);

}  // namespace quon::yaml
