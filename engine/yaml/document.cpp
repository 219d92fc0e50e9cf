/*
 * Writes changed record fields into a parsed document and turns that document back into text.
 * merge_fields edits the value tree in place and asks same_value whether a field changed since it
 * was read. render_checked then prints the tree, parses its own output and compares both halves:
 * values through same_value, metadata through sorted lists of tagged texts. Nothing is kept
 * between the two calls; the caller holds the document and its metadata.
 */
#include "yaml/document.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "infra/debug_quote.hpp"
#include "yaml/parser.hpp"

namespace quon::yaml {

namespace {

// Stops at the first match, so of a repeated key only the first pair is updated. The pointer leads
// into the mapping's own storage, so look it up again after an append.
Value* find_entry(Value& mapping, std::string_view key) {
  for (auto& [k, v] : mapping.as_mapping()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Equality that takes a not-a-number as equal to itself.
bool same_value(const Value& a, const Value& b) {
  // Kinds must match before contents count: the string "true" read back as a boolean is a
  // difference, not a near match.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float:
      return a.as_float() == b.as_float() || (std::isnan(a.as_float()) && std::isnan(b.as_float()));
    case Value::Kind::Sequence: {
      const auto& x = a.as_sequence();
      const auto& y = b.as_sequence();
      // Order matters here and for mappings below: the same pairs in another order are unequal.
      // The four-iterator form also makes differing lengths unequal.
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_value);
    }
    case Value::Kind::Mapping: {
      const auto& x = a.as_mapping();
      const auto& y = b.as_mapping();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
        return p.first == q.first && same_value(p.second, q.second);
      });
    }
    default: return a == b;
  }
}

// Every comment, template line, inline comment and template value of a
// store, as tagged texts in sorted order (where they stand is not compared).
void collect(const Node& node, std::vector<std::string>& out) {
  for (const MetadataItem& item : node.above) {
    if (item.kind == MetadataItem::Kind::TemplateLine) {
      out.push_back("template line " + item.text);
      continue;
    }
    // A comment of several lines is written, and read back, line by line.
    std::string_view text = item.text;
    for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
      out.push_back("comment " + std::string(text.substr(0, nl)));
    }
    // The rest after the last newline, or the whole text if it has none: "a\nb" yields "comment a"
    // and "comment b".
    out.push_back("comment " + std::string(text));
  }
  for (const std::string& t : node.trailing_templates) out.push_back("template line " + t);
  if (node.tail) out.push_back("inline comment " + *node.tail);
  if (node.template_value) {
    std::string parts = "template value";
    for (const TemplatePart& p : node.template_value->parts) {
      parts += p.kind == TemplatePart::Kind::Literal ? " " + p.text : " {{" + p.text + "}}";
    }
    out.push_back(std::move(parts));
  }
  for (const auto& [key, child] : node.children) collect(*child, out);
  if (node.item) collect(*node.item, out);
}

std::vector<std::string> collected(const Metadata& metadata) {
  std::vector<std::string> out;
  collect(metadata.root, out);
  // set_difference in render_checked needs sorted input, and sorting makes the comparison ignore
  // order while still counting duplicates.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void merge_fields(Value& doc, const Value& after, const Value& before, const Value& written) {
  if (!doc.is_mapping()) doc = Value::mapping({});
  for (const auto& [key, now] : after.as_mapping()) {
    const Value* was = before.get(key);
    const Value* write = written.get(key);
    Value* present = find_entry(doc, key);
    if (now.is_mapping()) {
      if (!present) {
        // A nested mapping the record does not write is not added, not even as an empty one.
        if (!write) continue;
        doc.as_mapping().emplace_back(key, Value::mapping({}));
        present = &doc.as_mapping().back().second;
      }
      // A scalar or list standing where the record has a mapping is replaced only if the record's
      // mapping changed; otherwise the file's value stays.
      if (present->is_mapping() || present->is_null()) {
        merge_fields(*present, now, was ? *was : Value(), write ? *write : Value());
      } else if (!was || !same_value(now, *was)) {
        *present = write ? *write : now;
      }
      continue;
    }
    if (present) {
      // Takes the value from after, not written: an optional field cleared from "x" to "" is
      // absent from written, yet the key in the document must still become "".
      if (!was || !same_value(now, *was)) *present = now;
    } else if (write) {
      doc.as_mapping().emplace_back(key, *write);
    }
  }
}

Result<std::string> render_checked(const Value& doc, const Metadata& metadata) {
  std::string text = QUON_TRY(to_yaml(doc, metadata));
  Metadata reread;
  auto back = parse(text, reread);
  if (!back) {
    return std::unexpected(
        Error::serialization("the rewritten document would not read back: " + back.error().to_string()));
  }
  if (!same_value(*back, doc)) {
    return std::unexpected(Error::serialization("the rewritten document would read back with other values"));
  }
  const auto want = collected(metadata);
  const auto got = collected(reread);
  // Also true when the text reads back with extra entries only; lost is then empty and the message
  // names no example.
  if (want != got) {
    std::vector<std::string> lost;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
    return std::unexpected(
        Error::serialization("the rewritten document would not keep all its comments and templates" +
                             (lost.empty() ? std::string() : " (lost: " + infra::debug_quote(lost.front()) + ")")));
  }
  return text;
}

}  // namespace quon::yaml
