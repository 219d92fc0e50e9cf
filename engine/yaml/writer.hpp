// The YAML writer: a configuration record (or a parsed `Value`) back to text,
// with the document's metadata put back in place.
//
// Serialization builds a small tree of `OutputNode`s: each struct field
// becomes one entry holding the text of its value. A rendering pass then
// writes each struct's entries in the file's key order (`FieldOrder::reorder`)
// with the comment and template lines that stand above each key. A mapping
// with a repeated key (a key no record declares) keeps its pairs in the order
// given; the lines above such a key stand above its first pair. Inline
// comments after scalar values and values written as templates are put back
// while the values are written. Every path that carries metadata must be
// reached; otherwise the write fails and nothing is produced.
//
//   Metadata md;                                   // fresh: declaration order
//   md.add_comment_above(Path{Segment::key("listen"), Segment::key("web_port")}, "the port");
//   auto text = to_yaml(DaemonConfig{}, md);     // "listen:\n  docker_bridge_addr: ..."
//
// A record type `T` takes part with
//   static constexpr std::string_view TYPE_NAME = "ListenConfig";
//   template <class W> void serialize_fields(W& w) const {
//     w.field("web_port", web_port);
//     w.optional_field("disable_python", disable_python, /*present=*/disable_python);
//   }
// Field values may be booleans, unsigned integers, texts, `Value`s, vectors of
// these, and other record types.
//
// Texts are written plain when the plain form reads back as the same text,
// otherwise in double quotes ("" for the empty text; Yes, 007, 1e3, a: b,
// ~, " x", - y ...); a multi-line text is written as a literal block ("|-")
// when its lines read back exactly, else double-quoted with escapes. The
// document ends right after its last value, without a final line break;
// trailing template lines of the root start on a line of their own.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/metadata.hpp"
#include "yaml/value.hpp"

namespace quon::yaml {

// The output tree of one document.
struct OutputNode {
  enum class Kind { Text, Mapping, Sequence, Concat };

  static OutputNode text_node(std::string text) {
    OutputNode n;
    n.kind = Kind::Text;
    n.text = std::move(text);
    return n;
  }

  Kind kind = Kind::Text;
  std::string text;                  // Text
  std::vector<OutputNode> children;  // Sequence, Concat: the parts; Mapping: the values
  // Mapping only.
  std::vector<std::string> keys;  // entry keys, parallel to `children`
  std::string type_name;
  std::size_t level = 0;
  std::shared_ptr<OutputNode> prefix;
  bool top = false;
  // The metadata node whose children hold the metadata of the entries (keys'
  // above lines); nullptr when there is none.
  const Node* meta = nullptr;
};

// How a text scalar is written.
enum class TextForm { Plain, DoubleQuoted, Literal };
TextForm text_form(std::string_view text);
// The text in double quotes, with \", \\, \t, \r and \n escaped.
std::string double_quoted(std::string_view text);

// Renders an output tree; `field_order` orders the entries of each mapping.
std::string flatten(const OutputNode& node, const FieldOrder& field_order);

class StructSerializer;

template <class T>
concept YamlStruct = requires(const T& t) {
  { T::TYPE_NAME } -> std::convertible_to<std::string_view>;
};

class Serializer {
 public:
  explicit Serializer(const Metadata& metadata);

  // Writes one whole document and returns its text.
  template <class T>
  Result<std::string> serialize_value(const T& value) &&;

  // ---- the steps used by struct, sequence and scalar writing
  void write_str(std::string_view s) { buffer_ += s; }
  void write_indent();
  // Steps into a child path (`segment` none: a sequence item without
  // identifier, which keeps the current node and path text).
  void push_path(const std::optional<Segment>& segment);
  void pop_path();
  const Node* current_node() const;
  // The node that holds the children of the current position: the current
  // node, or for a sequence item without identifier the sequence's node.
  const Node* lookup_node() const;
  void write_above();
  // The buffer's text as a Text node; the buffer is emptied.
  OutputNode take_buffer() { return OutputNode::text_node(std::exchange(buffer_, {})); }
  bool buffer_empty() const { return buffer_.empty(); }

  // Values: each returns its output node.
  OutputNode write_bool(bool b);
  OutputNode write_uint(std::uint64_t v);
  OutputNode write_text(std::string_view text);
  OutputNode write_value(const Value& v);
  template <class T>
  OutputNode write(const T& value);

  StructSerializer serialize_struct(std::string_view type_name);

  std::size_t level() const { return indent_level_; }
  const Metadata& metadata() const { return metadata_; }

 private:
  friend class StructSerializer;
  template <class T>
  friend class SeqWriter;

  // Pending space, indentation, and the template value if there is one.
  // Returns whether the template value was written in place of the value.
  bool begin_scalar();
  OutputNode end_scalar();
  OutputNode write_scalar_text(std::string_view text);

  template <class Item, class ForEach>
  OutputNode write_sequence(std::size_t count, ForEach&& for_each);

  Result<std::string> finish(OutputNode value);

  const Metadata& metadata_;
  std::string buffer_;
  struct StackEntry {
    std::size_t added;
    const Node* node;    // the metadata of this path
    const Node* lookup;  // where the children of this path are found
  };
  std::vector<StackEntry> path_stack_;
  std::string current_path_;
  std::set<std::string> unwritten_;
  std::size_t indent_level_ = 0;
  bool at_line_start_ = true;
  bool pending_space_ = false;
};

// The state of one struct being written.
class StructSerializer {
 public:
  StructSerializer(Serializer& ser, std::string_view type_name);

  template <class T>
  void field(std::string_view name, const T& value);
  // A field written only when `present`.
  template <class T>
  void optional_field(std::string_view name, const T& value, bool present) {
    if (present) field(name, value);
  }
  OutputNode end();

 private:
  void begin_field(std::string_view name);
  void end_field(std::string_view name, OutputNode value);

  Serializer& ser_;
  std::string type_name_;
  std::vector<std::string> keys_;
  std::vector<OutputNode> values_;
  std::shared_ptr<OutputNode> prefix_;
  std::set<std::string, std::less<>> written_;
  std::size_t level_;
  bool nested_;
  const Node* meta_;
};

// Finds a sequence item's identifier: the first text field named "id" or
// "name" ("id" beats an identifier that came from "name").
class IdentifierExtractor {
 public:
  template <class T>
  void field(std::string_view name, const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
      offer(name, value);
    }
  }
  template <class T>
  void optional_field(std::string_view name, const T& value, bool present) {
    if (present) field(name, value);
  }
  void offer(std::string_view name, std::string_view text);
  std::optional<Segment> segment() const;

  template <class T>
  static std::optional<Segment> of(const T& item) {
    if constexpr (YamlStruct<T>) {
      IdentifierExtractor e;
      item.serialize_fields(e);
      return e.segment();
    } else if constexpr (std::same_as<T, Value>) {
      return of_value(item);
    } else {
      return std::nullopt;
    }
  }
  static std::optional<Segment> of_value(const Value& item);

 private:
  std::optional<std::string> attr_;
  std::string text_;
};

// Writes `value` with `metadata` into a text.
template <class T>
Result<std::string> to_yaml(const T& value, const Metadata& metadata) {
  return Serializer(metadata).serialize_value(value);
}

// ---- implementation of the templates

template <class T>
Result<std::string> Serializer::serialize_value(const T& value) && {
  unwritten_.erase("");
  write_above();
  OutputNode node = write(value);
  return finish(std::move(node));
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
OutputNode Serializer::write(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return write_bool(value);
  } else if constexpr (std::unsigned_integral<T>) {
    return write_uint(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return write_text(value);
  } else if constexpr (std::same_as<T, Value>) {
    return write_value(value);
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    return write_sequence<Item>(value.size(), [&](auto&& each) {
      for (const Item& item : value) each(item);
    });
  } else {
    static_assert(YamlStruct<T>, "not a type the YAML writer knows");
    StructSerializer s = serialize_struct(T::TYPE_NAME);
    value.serialize_fields(s);
    return s.end();
  }
}

template <class Item, class ForEach>
OutputNode Serializer::write_sequence(std::size_t count, ForEach&& for_each) {
  const Node* seq_node = current_node();
  if (seq_node && seq_node->template_value) {
    begin_scalar();
    return end_scalar();
  }
  if (count == 0) {
    if (pending_space_) write_str(" ");
    pending_space_ = false;
    write_str("[]");
    return take_buffer();
  }
  bool opened = false;
  if (pending_space_) {
    write_str("\n");
    ++indent_level_;
    at_line_start_ = true;
    pending_space_ = false;
    opened = true;
  }
  OutputNode seq;
  seq.kind = OutputNode::Kind::Sequence;
  std::size_t index = 0;
  for_each([&](const Item& item) {
    std::optional<Segment> segment;
    if (seq_node && seq_node->item) {
      segment = Segment::any_item();
    } else {
      segment = IdentifierExtractor::of(item);
    }
    if (!segment && seq_node && seq_node->step(Segment::index_item(index))) {
      // The lines the reader found above this item, kept by its position.
      push_path(Segment::index_item(index));
      write_above();
      pop_path();
    }
    ++index;
    push_path(segment);
    write_above();
    write_indent();
    at_line_start_ = false;
    write_str("- ");
    OutputNode prefix = take_buffer();
    ++indent_level_;
    OutputNode value = write(item);
    --indent_level_;
    if (!at_line_start_) {
      write_str("\n");
      at_line_start_ = true;
    }
    OutputNode cat;
    cat.kind = OutputNode::Kind::Concat;
    cat.children.push_back(std::move(prefix));
    cat.children.push_back(std::move(value));
    cat.children.push_back(take_buffer());
    seq.children.push_back(std::move(cat));
    pop_path();
  });
  if (opened) --indent_level_;
  return seq;
}

template <class T>
void StructSerializer::field(std::string_view name, const T& value) {
  begin_field(name);
  OutputNode node = ser_.write(value);
  end_field(name, std::move(node));
}

}  // namespace quon::yaml
