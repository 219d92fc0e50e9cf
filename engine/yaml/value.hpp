// The value tree of a YAML document.
//
// A `Value` is null, a boolean, a signed 64-bit integer, a double, a text, a
// sequence of values or a mapping. A mapping is an ordered list of
// (key text, value) pairs: keys keep the order of the file and a repeated key
// stays a second pair. A value owns its children.
//
//   Value v = Value::mapping({{"port", Value::integer(8080)}});
//   v.get("port")->as_int();   // 8080
//   to_debug_string(v);        // {"port": 8080}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quon::yaml {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping };
  using Sequence = std::vector<Value>;
  using Entry = std::pair<std::string, Value>;
  using Mapping = std::vector<Entry>;

  Value() = default;  // Null

  static Value null() { return {}; }
  static Value boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
  static Value integer(std::int64_t i) { return Value(Data(std::in_place_index<2>, i)); }
  static Value floating(double d) { return Value(Data(std::in_place_index<3>, d)); }
  static Value string(std::string s) { return Value(Data(std::in_place_index<4>, std::move(s))); }
  static Value sequence(Sequence items) { return Value(Data(std::in_place_index<5>, std::move(items))); }
  static Value mapping(Mapping entries) { return Value(Data(std::in_place_index<6>, std::move(entries))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_sequence() const { return kind() == Kind::Sequence; }
  bool is_mapping() const { return kind() == Kind::Mapping; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(data_); }
  std::int64_t as_int() const { return std::get<2>(data_); }
  double as_float() const { return std::get<3>(data_); }
  const std::string& as_string() const { return std::get<4>(data_); }
  const Sequence& as_sequence() const { return std::get<5>(data_); }
  Sequence& as_sequence() { return std::get<5>(data_); }
  const Mapping& as_mapping() const { return std::get<6>(data_); }
  Mapping& as_mapping() { return std::get<6>(data_); }

  // The value of the first pair with this key, or nullptr (also when this is
  // not a mapping).
  const Value* get(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, Sequence, Mapping>;
  explicit Value(Data d) : data_(std::move(d)) {}

  Data data_;
};

// The text form of a scalar: "" for null, "true"/"false", decimal integers,
// floats as the shortest decimal text that reads back as the same number and
// never in exponent form ("1" for 1.0, "0.0000001", "inf", "-inf", "NaN",
// "-0"), the text itself; "" for sequences and mappings. Mapping keys are
// stored in this form.
std::string scalar_to_string(const Value& value);

// A compact, unambiguous one-line form for tests and tools: null, true, 12,
// 1.5 / 1.0 (floats always show a fraction or are inf/-inf/NaN), "text"
// quoted with escapes, [a, b], {"key": value}. With `indent` > 0 nested
// collections are spread over lines, `indent` spaces per level.
std::string to_debug_string(const Value& value, int indent = 0);

}  // namespace quon::yaml
