// Typed reading: a parsed `Value` into a configuration record.
//
// A `Deserializer` reads one value into one target: a text, a boolean, an
// unsigned 16-bit number, a sequence, or a struct through the record type's
// field-by-field reader. Every mapping read as a struct reports its key
// order to the document's `FieldOrder`, so the writer can put the keys back in
// the file's order. `from_file` reads, parses and deserializes one file and
// returns the record with its metadata as a `RichYaml`; its errors name the
// file ("daemon.yaml: Invalid value: expected bool, got 'maybe'").
//
// A record type `T` takes part with
//   static constexpr std::string_view TYPE_NAME = "ListenConfig";
//   static constexpr std::array<std::string_view, N> FIELDS = {...};
//   static Result<T> deserialize(Deserializer& d);
// and usually reads its fields with `read_struct`:
//
//   Result<ListenConfig> ListenConfig::deserialize(Deserializer& d) {
//     ListenConfig c;
//     QUON_TRY(read_struct(d, TYPE_NAME, FIELDS, [&](std::string_view key, Deserializer& v) -> Result<void> {
//       if (key == "web_port") return read(v, c.web_port);
//       ...
//       return {};
//     }));
//     return c;
//   }
//
// Conversions: a text field takes any scalar in its text form (true, 12, 1.5;
// null gives ""); a boolean takes true/false and the words true, yes, on,
// false, no, off in any case (null gives false); an unsigned 16-bit number
// takes integers, non-negative floats (truncated) and decimal texts (null
// gives 0); a sequence takes null as empty.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/field_order.hpp"
#include "yaml/metadata.hpp"
#include "yaml/parser.hpp"
#include "yaml/value.hpp"

namespace quon::yaml {

class MapDeserializer;

class Deserializer {
 public:
  // `order`, when given, receives the key order of every struct read.
  explicit Deserializer(const Value& value, std::shared_ptr<FieldOrder> order = nullptr)
      : value_(&value), order_(std::move(order)) {}

  const Value& value() const { return *value_; }

  // A mapping (null reads as an empty one) handed to
  // `reader(MapDeserializer&) -> Result<void>`; anything else fails with
  // "expected mapping".
  template <class F>
  Result<void> deserialize_struct(std::string_view type_name, std::span<const std::string_view> fields, F&& reader);

  // Each item of a sequence (null reads as empty) handed to
  // `item(Deserializer&) -> Result<void>`, stopping at the first error;
  // anything else fails with "expected sequence".
  template <class F>
  Result<void> deserialize_seq(F&& item);

  Result<std::string> deserialize_string() const;
  Result<bool> deserialize_bool() const;
  Result<std::uint16_t> deserialize_u16() const;

 private:
  friend class MapDeserializer;
  void record_keys(std::string_view type_name, std::span<const std::string_view> fields) const;

  const Value* value_;
  std::shared_ptr<FieldOrder> order_;
};

// The pairs of one mapping in file order, key by key.
class MapDeserializer {
 public:
  MapDeserializer(const Value::Mapping* entries, std::shared_ptr<FieldOrder> order)
      : entries_(entries), order_(std::move(order)) {}

  // The next key, or none at the end. Its value is set aside for `next_value`.
  std::optional<std::string_view> next_key();
  // A reader of the value set aside by `next_key`; "expected value" when
  // there is none.
  Result<Deserializer> next_value();
  // Discards the value set aside.
  void skip_value() { pending_ = nullptr; }

 private:
  const Value::Mapping* entries_;  // nullptr for an empty mapping
  std::size_t next_ = 0;
  const Value* pending_ = nullptr;
  std::shared_ptr<FieldOrder> order_;
};

template <class F>
Result<void> Deserializer::deserialize_struct(std::string_view type_name, std::span<const std::string_view> fields,
                                              F&& reader) {
  if (value_->is_mapping()) {
    record_keys(type_name, fields);
    MapDeserializer map(&value_->as_mapping(), order_);
    return reader(map);
  }
  if (value_->is_null()) {
    MapDeserializer map(nullptr, order_);
    return reader(map);
  }
  return std::unexpected(Error::invalid_value("expected mapping"));
}

template <class F>
Result<void> Deserializer::deserialize_seq(F&& item) {
  if (value_->is_null()) return {};
  if (!value_->is_sequence()) return std::unexpected(Error::invalid_value("expected sequence"));
  for (const Value& v : value_->as_sequence()) {
    Deserializer d(v, order_);
    QUON_TRY(item(d));
  }
  return {};
}

// ---- reading into targets

template <class T>
concept YamlReadable = requires(Deserializer& d) {
  { T::deserialize(d) } -> std::same_as<Result<T>>;
};

inline Result<void> read(Deserializer& d, std::string& out) {
  auto v = QUON_TRY(d.deserialize_string());
  out = std::move(v);
  return {};
}

inline Result<void> read(Deserializer& d, bool& out) {
  auto v = QUON_TRY(d.deserialize_bool());
  out = v;
  return {};
}

inline Result<void> read(Deserializer& d, std::uint16_t& out) {
  auto v = QUON_TRY(d.deserialize_u16());
  out = v;
  return {};
}

template <YamlReadable T>
Result<void> read(Deserializer& d, T& out) {
  auto v = QUON_TRY(T::deserialize(d));
  out = std::move(v);
  return {};
}

template <class T>
Result<void> read(Deserializer& d, std::vector<T>& out) {
  std::vector<T> items;
  QUON_TRY(d.deserialize_seq([&](Deserializer& item) -> Result<void> {
    T v{};
    QUON_TRY(read(item, v));
    items.push_back(std::move(v));
    return {};
  }));
  out = std::move(items);
  return {};
}

// "missing field `{name}`" and "duplicate field `{name}`", the errors of a
// record's reader.
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

// Reads a struct field by field: `on_field(key, Deserializer&) -> Result<void>`
// is called for each declared field in file order; undeclared keys are skipped
// with their values; a declared key given twice fails with
// "duplicate field `{key}`".
template <class F>
Result<void> read_struct(Deserializer& d, std::string_view type_name, std::span<const std::string_view> fields,
                         F&& on_field) {
  return d.deserialize_struct(type_name, fields, [&](MapDeserializer& map) -> Result<void> {
    std::vector<bool> seen(fields.size(), false);
    while (auto key = map.next_key()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i] != *key) ++i;
      if (i == fields.size()) {
        map.skip_value();
        continue;
      }
      if (seen[i]) return std::unexpected(duplicate_field(fields[i]));
      seen[i] = true;
      auto value = QUON_TRY(map.next_value());
      QUON_TRY(on_field(fields[i], value));
    }
    return {};
  });
}

// A record read from a file, with the file's metadata (its `field_order`
// finalized) and the parsed document it came from.
template <class T>
struct RichYaml {
  T value;
  Metadata metadata;
  Value document;
};

// Parses `text` and reads it as a `T`; errors are not wrapped with a file.
template <YamlReadable T>
Result<RichYaml<T>> from_text(std::string_view text);

// Reads the file at `path` as a `T`. Every error is wrapped as
// `Error::InFile` with the path; a file that cannot be read gives a
// `Serialization` error with the system's text.
template <YamlReadable T>
Result<RichYaml<T>> from_file(const std::filesystem::path& path);

// The whole file as UTF-8 text, or a `Serialization` error with the system's
// text (not wrapped with the path).
Result<std::string> read_text_file(const std::filesystem::path& path);

template <YamlReadable T>
Result<RichYaml<T>> from_text(std::string_view text) {
  Metadata metadata;
  auto doc = QUON_TRY(parse(text, metadata));
  auto order = std::make_shared<FieldOrder>(FieldOrder::recording());
  std::optional<T> value;
  {
    Deserializer d(doc, order);
    auto v = QUON_TRY(T::deserialize(d));
    value.emplace(std::move(v));
  }
  metadata.field_order = order.use_count() == 1 ? std::move(*order) : FieldOrder(*order);
  metadata.field_order.finalize();
  return RichYaml<T>{std::move(*value), std::move(metadata), std::move(doc)};
}

template <YamlReadable T>
Result<RichYaml<T>> from_file(const std::filesystem::path& path) {
  auto in_file = [&](Error e) { return Error::in_file(path, std::move(e)); };
  const auto text = QUON_TRY_MAP(read_text_file(path), in_file);
  return QUON_TRY_MAP(from_text<T>(text), in_file);
}

}  // namespace quon::yaml
