/*
 * Keeps comments and templates in a tree of nodes that mirrors the document's paths, and prints
 * that tree as text. Each adding method first records the path's text in `tracked_paths`, then
 * walks down from `root` with `get_or_create` and changes the node it reaches. Lookups go through
 * `find`, `step` and `child`, which create nothing and answer null when a branch is absent. The
 * text from `child_key` decides where a node lives in the tree, while `path_str` shapes the
 * tracked text.
 */
#include "yaml/metadata.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "infra/debug_quote.hpp"
#include "yaml/error.hpp"

namespace quon::yaml {

std::string Segment::path_str() const {
  switch (kind) {
    case Kind::Key: return text;
    case Kind::AnyItem: return "[]";
    case Kind::IdItem: return "[" + text + "=" + value + "]";
    case Kind::IndexItem: return "[" + text + "]";
  }
  return {};
}

// Storing and finding both go through this spelling, so a change here must hold for
// `get_or_create` and `step` alike. Position 2 becomes "[2]", which keeps it apart from a key
// written 2 in the shared map.
std::string Segment::child_key() const {
  if (kind == Kind::IdItem) return text + "=" + value;
  if (kind == Kind::IndexItem) return "[" + text + "]";
  return text;
}

std::string Path::to_path_string() const {
  std::string out;
  for (const Segment& s : segments_) {
    // The test is on the text so far, not on the number of segments: a leading empty key followed
    // by key a gives "a", without a dot.
    if (!out.empty()) out.push_back('.');
    out += s.path_str();
  }
  return out;
}

const Node* Node::child(const std::string& key) const {
  auto it = children.find(key);
  return it == children.end() ? nullptr : it->second.get();
}

const Node* Node::step(const Segment& segment) const {
  if (segment.kind == Segment::Kind::AnyItem) return item.get();
  return child(segment.child_key());
}

void Metadata::track_path(const Path& path) { tracked_paths.insert(path.to_path_string()); }

Node& Metadata::get_or_create(const Path& path) {
  Node* node = &root;
  for (const Segment& s : path) {
    // `operator[]` inserts an empty pointer for a new key, and binding a reference lets the next
    // line fill that very slot. Nodes are held by pointer, so a node reference returned earlier
    // stays valid when the map grows.
    std::unique_ptr<Node>& next = s.kind == Segment::Kind::AnyItem ? node->item : node->children[s.child_key()];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  return *node;
}

const Node* Metadata::find(const Path& path) const {
  const Node* node = &root;
  for (const Segment& s : path) {
    node = node->step(s);
    if (!node) return nullptr;
  }
  return node;
}

void Metadata::add_comment_above(const Path& path, std::string text) {
  track_path(path);
  get_or_create(path).above.push_back(MetadataItem::comment(std::move(text)));
}

void Metadata::add_template_above(const Path& path, std::string text) {
  track_path(path);
  get_or_create(path).above.push_back(MetadataItem::template_line(std::move(text)));
}

void Metadata::set_template_value(const Path& path, TemplateString value) {
  track_path(path);
  get_or_create(path).template_value = std::move(value);
}

void Metadata::set_tail(const Path& path, std::string text) {
  track_path(path);
  get_or_create(path).tail = std::move(text);
}

void Metadata::add_trailing_template(const Path& path, std::string text) {
  track_path(path);
  get_or_create(path).trailing_templates.push_back(std::move(text));
}

namespace {

void dump_node(std::string& out, const Node& node, const std::string& path) {
  const std::string shown = path.empty() ? "(root)" : path;
  for (const MetadataItem& item : node.above) {
    out += fmt::format("{} above {} {}\n", shown, item.kind == MetadataItem::Kind::Comment ? "comment" : "template",
                       infra::debug_quote(item.text));
  }
  if (node.tail) out += fmt::format("{} tail {}\n", shown, infra::debug_quote(*node.tail));
  if (node.template_value) {
    std::string parts;
    for (const TemplatePart& p : node.template_value->parts) {
      if (!parts.empty()) parts += ", ";
      parts += p.kind == TemplatePart::Kind::Literal ? "literal " : "template ";
      parts += infra::debug_quote(p.text);
    }
    out += fmt::format("{} template_value [{}]\n", shown, parts);
  }
  for (const std::string& t : node.trailing_templates) {
    out += fmt::format("{} trailing_template {}\n", shown, infra::debug_quote(t));
  }
  std::vector<const std::string*> keys;
  for (const auto& [k, child] : node.children) keys.push_back(&k);
  // An `unordered_map` has no defined order, so the keys are sorted to make the dump repeatable;
  // sorting pointers avoids copying the strings.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* k : keys) {
    dump_node(out, *node.children.at(*k), path.empty() ? *k : path + "." + *k);
  }
  if (node.item) dump_node(out, *node.item, path.empty() ? "[]" : path + ".[]");
}

}  // namespace

std::string dump_metadata(const Metadata& metadata) {
  std::string out = "tracked:";
  bool first = true;
  for (const std::string& p : metadata.tracked_paths) {
    out += first ? " " : ", ";
    first = false;
    out += infra::debug_quote(p);
  }
  out.push_back('\n');
  dump_node(out, metadata.root, "");
  return out;
}

}  // namespace quon::yaml
