// A configuration file kept as the document that was read, so that a rewrite
// keeps what the record type does not know: keys of other programs or newer
// versions, their values, and every comment and template.
//
// `update_document` writes a record's fields into the parsed document: a key
// the document has keeps its place and takes the record's value when that
// value changed since the file was read (so `yes` stays `yes` while the
// setting is unchanged); a key it lacks is appended, in declaration order.
// `render_checked` writes the document with its metadata and reads the text
// back: when that would not give the same document with the same comments and
// templates (a template stored where the writer cannot place it), it fails
// instead of handing out a text that loses something.
//
//   auto rich = from_file<DaemonConfig>(path);            // record + document
//   update_document(rich->document, rich->value, &rich->value);
//   auto text = render_checked(rich->document, rich->metadata);
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/metadata.hpp"
#include "yaml/value.hpp"
#include "yaml/writer.hpp"

namespace quon::yaml {

namespace detail {

// Collects a record's fields as values: every field (`all`), or only those
// the record writes.
class ValueBuilder {
 public:
  explicit ValueBuilder(bool all) : all_(all) {}

  template <class T>
  void field(std::string_view name, const T& value) {
    entries_.emplace_back(std::string(name), convert(value));
  }
  template <class T>
  void optional_field(std::string_view name, const T& value, bool present) {
    if (present || all_) field(name, value);
  }
  Value take() { return Value::mapping(std::move(entries_)); }

  template <class T>
  Value convert(const T& value) {
    if constexpr (std::same_as<T, bool>) {
      return Value::boolean(value);
    } else if constexpr (std::unsigned_integral<T>) {
      return Value::integer(static_cast<std::int64_t>(value));
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
      return Value::string(std::string(std::string_view(value)));
    } else if constexpr (std::same_as<T, Value>) {
      return value;
    } else if constexpr (IsVector<T>::value) {
      Value::Sequence items;
      for (const auto& item : value) items.push_back(convert(item));
      return Value::sequence(std::move(items));
    } else {
      static_assert(YamlStruct<T>, "not a type the YAML writer knows");
      ValueBuilder inner(all_);
      value.serialize_fields(inner);
      return inner.take();
    }
  }

 private:
  bool all_;
  Value::Mapping entries_;
};

}  // namespace detail

// The record as a mapping value: every field when `all`, else only the
// fields the record writes.
template <YamlStruct T>
Value to_value(const T& record, bool all = false) {
  detail::ValueBuilder b(all);
  return b.convert(record);
}

// Merges `after` (every field of the record now) into `doc` (a mapping or
// null): a present key takes its `after` value when that differs from
// `before` (the fields as read); a missing key is appended when `written`
// holds it. Mapping-valued fields merge key by key.
void merge_fields(Value& doc, const Value& after, const Value& before, const Value& written);

// Updates the document from `record`; `read` is the record as the document
// gave it, or nullptr for a document that did not hold it.
template <YamlStruct T>
void update_document(Value& doc, const T& record, const T* read) {
  const Value after = to_value(record, true);
  const Value before = read ? to_value(*read, true) : Value();
  merge_fields(doc, after, before, to_value(record, false));
}

// Writes `doc` with `metadata`, then checks that the text reads back as the
// same document with the same comments, template lines, inline comments and
// template values. A text that would not fails with a `Serialization` error.
Result<std::string> render_checked(const Value& doc, const Metadata& metadata);

}  // namespace quon::yaml
