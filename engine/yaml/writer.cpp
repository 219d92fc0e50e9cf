/*
 * Writes values back as YAML text together with their metadata: comments, template lines, template
 * values and key order. It works in two steps. Serializer and StructSerializer walk the value,
 * keep a path stack that finds the metadata node for the current place, and collect the pieces as
 * a tree of OutputNode. flatten then turns the tree into text, since only there are a mapping's
 * keys put in order and the lines above them written. Each path visited is struck from a set of
 * tracked paths, and finish, called last, fails if some remain.
 */
#include "yaml/writer.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "infra/debug_quote.hpp"
#include "yaml/parser.hpp"
#include "yaml/tokenizer.hpp"

namespace quon::yaml {

namespace {

constexpr std::size_t INDENT_WIDTH = 2;

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives at least one piece, and a final newline yields an empty last piece: "a\n" becomes "a" and
// "". The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The tokens of `text`, or none when it does not tokenize.
std::optional<std::vector<TokenSpan>> tokens_of(std::string_view text) {
  auto tokens = Tokenizer(text).tokenize();
  if (!tokens) return std::nullopt;
  return std::move(*tokens);
}

bool is_token(const std::vector<TokenSpan>& t, std::size_t i, TokenKind kind) {
  return i < t.size() && t[i].token.kind == kind;
}

// Whether `text`, written plain after "k: ", reads back as one plain scalar
// with exactly this text.
bool plain_reads_back(std::string_view text) {
  auto t = tokens_of("k: " + std::string(text));
  // Five tokens are exactly indent, key, colon, value and end. A further token would mean that
  // part of the text was read as something else.
  return t && t->size() == 5 && is_token(*t, 0, TokenKind::Indent) && is_token(*t, 1, TokenKind::Scalar) &&
         is_token(*t, 2, TokenKind::MappingValue) && is_token(*t, 3, TokenKind::Scalar) &&
         (*t)[3].token.style == ScalarStyle::Plain && (*t)[3].token.text == text && is_token(*t, 4, TokenKind::Eof);
}

// Whether `text` written as a "|-" block reads back unchanged, both when the
// block ends the document and when an empty line and a key follow it.
bool literal_reads_back(std::string_view text) {
  // "|-" strips final newlines, so a text ending in one cannot survive as such a block.
  if (text.empty() || text.back() == '\n' || text.find('\r') != std::string_view::npos) return false;
  std::string block = "k: |-\n";
  for (std::string_view line : split_lines(text)) {
    block += "  ";
    block += line;
    block += '\n';
  }
  for (const std::string& doc : {block, block + "\nx: 1"}) {
    auto t = tokens_of(doc);
    if (!t || !is_token(*t, 3, TokenKind::Scalar) || (*t)[3].token.style != ScalarStyle::Literal ||
        (*t)[3].token.text != text) {
      return false;
    }
  }
  return true;
}

bool is_indicator(char c) {
  constexpr std::string_view indicators = "[]{}#&*!|>'\"%@`";
  return indicators.find(c) != std::string_view::npos;
}

// A mapping key is written plain when it reads back as the same key text.
bool plain_key_ok(std::string_view key) {
  if (key.empty() || key.find('\n') != std::string_view::npos) return false;
  // Keys are stored as the text of their typed scalar. A key "1.0" read as a float would come back
  // as "1", so it needs quotes, while an integer-like "8080" keeps its text and may stay plain.
  if (scalar_to_string(type_plain_scalar(key)) != key) return false;
  auto t = tokens_of(std::string(key) + ": x");
  return t && t->size() == 5 && is_token(*t, 1, TokenKind::Scalar) && (*t)[1].token.style == ScalarStyle::Plain &&
         (*t)[1].token.text == key && is_token(*t, 2, TokenKind::MappingValue);
}

void flatten_into(std::string& out, const OutputNode& node, const FieldOrder& order) {
  switch (node.kind) {
    case OutputNode::Kind::Text: out += node.text; return;
    case OutputNode::Kind::Sequence:
    case OutputNode::Kind::Concat:
      for (const OutputNode& c : node.children) flatten_into(out, c, order);
      return;
    case OutputNode::Kind::Mapping: break;
  }
  // The prefix is text that was buffered before the mapping began, such as the line break after a
  // parent's "key:", so it has to come before any entry.
  if (node.prefix) flatten_into(out, *node.prefix, order);
  // The entries in output order: a struct's fields in the file's key order;
  // a mapping with a repeated key (only keys no record declares repeat) in
  // the order given, so the document reads back with its pairs in place. A
  // repeated key's above lines stand above its first entry.
  std::vector<std::size_t> entries;
  // Collects the distinct keys in first-seen order. Equal counts below mean that no key repeats,
  // and only then can a key be mapped back to a single index.
  std::vector<std::string> unique;
  for (const std::string& k : node.keys) {
    if (std::find(unique.begin(), unique.end(), k) == unique.end()) unique.push_back(k);
  }
  if (unique.size() == node.keys.size()) {
    for (const std::string& key : order.reorder(node.type_name, unique)) {
      entries.push_back(
          static_cast<std::size_t>(std::find(node.keys.begin(), node.keys.end(), key) - node.keys.begin()));
    }
  } else {
    for (std::size_t i = 0; i < node.keys.size(); ++i) entries.push_back(i);
  }
  const std::string indent(node.level * INDENT_WIDTH, ' ');
  bool first = true;
  std::set<std::string_view> above_written;
  for (const std::size_t i : entries) {
    const std::string& key = node.keys[i];
    const Node* meta = node.meta ? node.meta->child(key) : nullptr;
    // The insert runs only for a key that has lines above it, and fails on the key's second entry,
    // which then gets none. The set holds views into node.keys, which stays unchanged during the
    // call.
    if (meta && !meta->above.empty() && above_written.insert(key).second) {
      if (!first) {
        // End the previous entry's line (a list or block text has ended
        // it already) and leave one empty line.
        out += out.ends_with('\n') ? "\n" : "\n\n";
      } else if (node.top && node.level > 0) {
        // The mapping of a sequence item: its first key follows "- ", so
        // the lines above it start on the next line.
        out += '\n';
      }
      for (const MetadataItem& item : meta->above) {
        // Template lines are written without indent, whereas comment lines take the indent of the
        // entry below them.
        if (item.kind == MetadataItem::Kind::TemplateLine) {
          out += "{{" + item.text + "}}\n";
        } else {
          for (std::string_view piece : split_lines(item.text)) {
            out += indent;
            // A blank comment line becomes a bare "#", without a trailing space.
            out += piece.empty() ? "#" : "# ";
            out += piece;
            out += '\n';
          }
        }
      }
      out += indent;
    } else if (first) {
      // A top mapping starts where its text already stands, at the document start or after "- ",
      // so its first key takes no indent.
      if (!node.top) out += indent;
    } else {
      // A block text has already ended its own line, so after one this break leaves an empty line.
      // literal_reads_back tests blocks in that position too.
      out += '\n';
      out += indent;
    }
    first = false;
    out += plain_key_ok(key) ? key : double_quoted(key);
    out += ':';
    // The value brings its own leading space or line break, so nothing is added after the colon. A
    // null may add nothing at all.
    flatten_into(out, node.children[i], order);
  }
}

}  // namespace

// Picks the plainest form that still reads back as the same text. The simple tests come first and
// the tokenizer round trip last; whatever fails a test is quoted.
TextForm text_form(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    return literal_reads_back(text) ? TextForm::Literal : TextForm::DoubleQuoted;
  }
  if (text.empty() || is_indicator(text.front())) return TextForm::DoubleQuoted;
  const std::string lower = to_lower_ascii(text);
  // Compared in lower case, so "No" and "OFF" are quoted as well, whatever type_plain_scalar makes
  // of them.
  for (const char* word : {"no", "on", "yes", "off", "true", "null", "false"}) {
    if (lower == word) return TextForm::DoubleQuoted;
  }
  // A text that would be typed as a number or another non-string kind needs quotes to remain a
  // text.
  if (!type_plain_scalar(text).is_string()) return TextForm::DoubleQuoted;
  // Stricter than the syntax requires: "a:b" is quoted although the colon has no space after it.
  if (text.find_first_of(":#") != std::string_view::npos) return TextForm::DoubleQuoted;
  return plain_reads_back(text) ? TextForm::Plain : TextForm::DoubleQuoted;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      // The backslash must be escaped too, or a text holding a backslash followed by "n" would
      // read back as a line break.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string flatten(const OutputNode& node, const FieldOrder& field_order) {
  std::string out;
  flatten_into(out, node, field_order);
  return out;
}

// ---- Serializer

Serializer::Serializer(const Metadata& metadata) : metadata_(metadata), unwritten_(metadata.tracked_paths) {}

// Leaves at_line_start_ set. The caller clears it once something follows on the line, or the next
// call would indent again.
void Serializer::write_indent() {
  if (at_line_start_ && indent_level_ > 0) buffer_.append(indent_level_ * INDENT_WIDTH, ' ');
}

// The node whose comments and template apply to the current place itself; null when it has none.
// lookup_node instead gives the node under which child keys are searched. The two differ only for
// a sequence item without identifier.
const Node* Serializer::current_node() const { return path_stack_.empty() ? &metadata_.root : path_stack_.back().node; }

const Node* Serializer::lookup_node() const {
  return path_stack_.empty() ? &metadata_.root : path_stack_.back().lookup;
}

// Each call needs a matching pop_path. With the path at "server", pushing the key "port" appends
// ".port" and records 5 added characters, so that the pop can cut exactly those, dot included.
void Serializer::push_path(const std::optional<Segment>& segment) {
  const Node* current = lookup_node();
  if (!segment) {
    // An item without identifier has no metadata of its own; the metadata
    // of its keys lives under the sequence's path, where the reader puts it.
    path_stack_.push_back({0, nullptr, current});
    return;
  }
  const Node* child = current ? current->step(*segment) : nullptr;
  const std::size_t before = current_path_.size();
  if (!current_path_.empty()) current_path_.push_back('.');
  current_path_ += segment->path_str();
  path_stack_.push_back({current_path_.size() - before, child, child});
  // Visiting a path counts as writing its metadata; finish reports the paths still in the set.
  unwritten_.erase(current_path_);
}

void Serializer::pop_path() {
  current_path_.resize(current_path_.size() - path_stack_.back().added);
  path_stack_.pop_back();
}

void Serializer::write_above() {
  const Node* node = current_node();
  if (!node) return;
  for (const MetadataItem& item : node->above) {
    if (item.kind == MetadataItem::Kind::TemplateLine) {
      write_indent();
      write_str("{{" + item.text + "}}\n");
      at_line_start_ = true;
    } else {
      for (std::string_view piece : split_lines(item.text)) {
        write_indent();
        write_str(piece.empty() ? "#" : "# ");
        write_str(piece);
        write_str("\n");
        at_line_start_ = true;
      }
    }
  }
}

// Writes what precedes a scalar, and the template if the file had one here. True means the
// template stands in for the value, so the caller must not write its own text. The order matters:
// the pending space after "key:" comes first, then the indent, which applies only at a line start.
bool Serializer::begin_scalar() {
  if (pending_space_) {
    write_str(" ");
    pending_space_ = false;
  }
  write_indent();
  at_line_start_ = false;
  const Node* node = current_node();
  if (!node || !node->template_value) return false;
  for (const TemplatePart& part : node->template_value->parts) {
    if (part.kind == TemplatePart::Kind::Literal) {
      write_str(part.text);
    } else {
      write_str("{{" + part.text + "}}");
    }
  }
  return true;
}

// Adds the inline comment, then hands over the buffered text as a node, which leaves the buffer
// free for the next piece.
OutputNode Serializer::end_scalar() {
  const Node* node = current_node();
  if (node && node->tail) write_str("  # " + *node->tail);
  return take_buffer();
}

OutputNode Serializer::write_bool(bool b) {
  if (!begin_scalar()) write_str(b ? "true" : "false");
  return end_scalar();
}

OutputNode Serializer::write_uint(std::uint64_t v) {
  if (!begin_scalar()) write_str(std::to_string(v));
  return end_scalar();
}

OutputNode Serializer::write_text(std::string_view text) {
  if (begin_scalar()) return end_scalar();
  return write_scalar_text(text);
}

// Expects begin_scalar to have run already, so that the space or indent is in the buffer and no
// template applies.
OutputNode Serializer::write_scalar_text(std::string_view text) {
  switch (text_form(text)) {
    case TextForm::Plain: write_str(text); break;
    case TextForm::DoubleQuoted: write_str(double_quoted(text)); break;
    case TextForm::Literal: {
      // The inline comment goes on the header line: after the block it
      // would read as a comment above the next key.
      write_str("|-");
      const Node* node = current_node();
      if (node && node->tail) write_str("  # " + *node->tail);
      write_str("\n");
      // The block's lines go one level deeper than the current one. The level is restored
      // afterwards because only the block uses it.
      ++indent_level_;
      const std::string indent(indent_level_ * INDENT_WIDTH, ' ');
      for (std::string_view line : split_lines(text)) {
        write_str(indent);
        write_str(line);
        write_str("\n");
      }
      --indent_level_;
      // The block ended its last line itself, so whatever is written next starts a fresh one.
      at_line_start_ = true;
      return take_buffer();
    }
  }
  return end_scalar();
}

OutputNode Serializer::write_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: {
      const Node* node = current_node();
      const bool templated = node && node->template_value;
      const bool tail = node && node->tail;
      // Only a plain null straight after a key may be left out. As a sequence item, at the top of
      // the document or with an inline comment it is written as "~", and a template replaces it.
      if (!templated && !tail && pending_space_) {
        // A key with nothing after its ":" reads as null.
        pending_space_ = false;
        return take_buffer();
      }
      if (!begin_scalar()) write_str("~");
      return end_scalar();
    }
    case Value::Kind::Bool: return write_bool(v.as_bool());
    case Value::Kind::Int:
      if (!begin_scalar()) write_str(std::to_string(v.as_int()));
      return end_scalar();
    case Value::Kind::Float: {
      if (!begin_scalar()) {
        std::string s = scalar_to_string(v);
        // Keep it a float when read back.
        if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
        write_str(s);
      }
      return end_scalar();
    }
    case Value::Kind::String: return write_text(v.as_string());
    case Value::Kind::Sequence: {
      const Value::Sequence& items = v.as_sequence();
      return write_sequence<Value>(items.size(), [&](auto&& each) {
        for (const Value& item : items) each(item);
      });
    }
    case Value::Kind::Mapping: {
      const Value::Mapping& entries = v.as_mapping();
      // A block mapping without entries would leave no text and read back as null, so the empty
      // one is written as "{}".
      if (entries.empty()) {
        if (pending_space_) write_str(" ");
        pending_space_ = false;
        write_indent();
        at_line_start_ = false;
        write_str("{}");
        return take_buffer();
      }
      StructSerializer s = serialize_struct("");
      for (const auto& [key, value] : entries) s.field(key, value);
      return s.end();
    }
  }
  return take_buffer();
}

StructSerializer Serializer::serialize_struct(std::string_view type_name) { return StructSerializer(*this, type_name); }

// Must come after the whole value has been serialized: by then the buffer holds no value text, so
// the trailing templates gather there alone and are appended after the flattened tree. Leftover
// tracked paths give an error instead of text, so metadata is not dropped silently.
Result<std::string> Serializer::finish(OutputNode value) {
  for (const std::string& t : metadata_.root.trailing_templates) {
    write_str("{{" + t + "}}\n");
    at_line_start_ = true;
  }
  if (!unwritten_.empty()) {
    std::string paths;
    for (const std::string& p : unwritten_) {
      if (!paths.empty()) paths += ", ";
      paths += infra::debug_quote(p);
    }
    // The tripled braces print one literal pair around the list, as in {"a.b", "c"}.
    return std::unexpected(
        Error::serialization(fmt::format("Metadata at the following paths was not written: {{{}}}", paths)));
  }
  std::string text = flatten(value, metadata_.field_order);
  if (!buffer_.empty()) {
    // Trailing template lines start on a line of their own.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += buffer_;
    buffer_.clear();
  }
  return text;
}

// ---- StructSerializer

StructSerializer::StructSerializer(Serializer& ser, std::string_view type_name)
    : ser_(ser), type_name_(type_name), nested_(ser.pending_space_) {
  // A pending space means the mapping is the value of a key. It then starts on a new line, one
  // level deeper, and the space is dropped so that no blank trails the colon.
  if (nested_) {
    ser_.write_str("\n");
    ++ser_.indent_level_;
    ser_.at_line_start_ = true;
    ser_.pending_space_ = false;
  }
  // Moves the buffered text out now, so that it stays ahead of the entries and does not end up in
  // the first field's value.
  if (!ser_.buffer_empty()) prefix_ = std::make_shared<OutputNode>(ser_.take_buffer());
  level_ = ser_.indent_level_;
  // Uses lookup_node and not current_node, so the keys of an item without identifier find their
  // metadata under the sequence.
  meta_ = ser_.lookup_node();
}

// Prepares the state for a value that follows "name:" on the same line. The key itself is not
// written here but by flatten_into, once the order of the keys is known.
void StructSerializer::begin_field(std::string_view name) {
  written_.insert(std::string(name));
  ser_.push_path(Segment::key(std::string(name)));
  ser_.at_line_start_ = false;
  ser_.pending_space_ = true;
}

void StructSerializer::end_field(std::string_view name, OutputNode value) {
  // Text still in the buffer belongs to this field. Joining it to the value keeps the two together
  // when the fields are reordered, and keeps it out of the next field.
  if (!ser_.buffer_empty()) {
    OutputNode cat;
    cat.kind = OutputNode::Kind::Concat;
    cat.children.push_back(std::move(value));
    cat.children.push_back(ser_.take_buffer());
    value = std::move(cat);
  }
  keys_.emplace_back(name);
  values_.push_back(std::move(value));
  ser_.pop_path();
}

// Call it once, after the last field: it moves the collected keys and values into the node.
OutputNode StructSerializer::end() {
  // Keys the record did not write but whose value the file gave as a
  // template, when the type declares them; in declaration order.
  if (meta_) {
    auto declared = ser_.metadata_.field_order.declared.find(type_name_);
    if (declared != ser_.metadata_.field_order.declared.end()) {
      for (const std::string& key : declared->second) {
        const Node* child = meta_->child(key);
        // A declared key that was written already had its template put in place by begin_scalar,
        // so adding it here would repeat the key.
        if (!child || !child->template_value || written_.contains(key)) continue;
        ser_.push_path(Segment::key(key));
        ser_.pending_space_ = true;
        ser_.at_line_start_ = false;
        ser_.begin_scalar();
        OutputNode node = ser_.end_scalar();
        keys_.push_back(key);
        values_.push_back(std::move(node));
        ser_.pop_path();
      }
    }
  }
  // Undoes the constructor's increment, and only now, since the templated fields above still
  // belong to the deeper level. level_ keeps the deeper value for flatten_into.
  if (nested_) --ser_.indent_level_;
  OutputNode node;
  node.kind = OutputNode::Kind::Mapping;
  node.keys = std::move(keys_);
  node.children = std::move(values_);
  node.type_name = type_name_;
  node.level = level_;
  node.prefix = std::move(prefix_);
  node.top = !nested_;
  node.meta = meta_;
  return node;
}

// ---- IdentifierExtractor

void IdentifierExtractor::offer(std::string_view name, std::string_view text) {
  if (name != "id" && name != "name") return;
  if (!attr_ || (name == "name" && *attr_ == "name")) {
    attr_ = std::string(name);
    text_ = std::string(text);
  }
}

std::optional<Segment> IdentifierExtractor::segment() const {
  if (!attr_) return std::nullopt;
  return Segment::id_item(*attr_, text_);
}

std::optional<Segment> IdentifierExtractor::of_value(const Value& item) {
  if (!item.is_mapping()) return std::nullopt;
  IdentifierExtractor e;
  for (const auto& [key, value] : item.as_mapping()) {
    // Null and collection values cannot identify an item. For {name: web, port: 80} the result is
    // built from "name" and "web"; with a null id before the name, the name is still used.
    if (value.is_null() || value.is_sequence() || value.is_mapping()) continue;
    e.offer(key, scalar_to_string(value));
  }
  return e.segment();
}

}  // namespace quon::yaml
