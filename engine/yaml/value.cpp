#include "yaml/value.hpp"

#include <charconv>
#include <cmath>

#include "infra/debug_quote.hpp"
#include "yaml/error.hpp"

namespace quon::yaml {

// Scans the pairs in order, so the cost grows with the size of the mapping. The pointer leads into
// this value's own storage: changing the mapping or destroying the value can leave it dangling.
const Value* Value::get(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& [k, v] : as_mapping()) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

std::string float_to_string(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest digits that read back as `d` (from the scientific form),
  // then placed around the decimal point without an exponent: 1.2345e19
  // gives 12345000000000000000, 1e-7 gives 0.0000001.
  char buf[64];
  // 64 bytes are ample: the longest shortest-form double has 24 characters, as in
  // -1.7976931348623157e+308.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign, so the "+" of "e+20" has to go first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  // For 0.00125 the digits are "125" and the exponent is -3, so point is -2 and two zeros follow
  // "0.". For 1e20, point is 21 with one digit, so 20 zeros are appended. For 123.456, point is 3
  // and splits "123456".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

void debug_into(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent > 0) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(indent * lvl), ' ');
    }
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: {
      std::string s = float_to_string(v.as_float());
      // Only digits and a sign means a whole number, so 1.0 prints as 1.0 and not like the integer
      // 1. "inf" and "NaN" contain letters and stay as they are.
      if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
      out += s;
      return;
    }
    case Value::Kind::String: out += infra::debug_quote(v.as_string()); return;
    case Value::Kind::Sequence: {
      const auto& items = v.as_sequence();
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += indent > 0 ? "," : ", ";
        newline(level + 1);
        debug_into(out, items[i], indent, level + 1);
      }
      // An empty collection skips this line break and stays "[]" even when indenting.
      if (!items.empty()) newline(level);
      out.push_back(']');
      return;
    }
    case Value::Kind::Mapping: {
      const auto& entries = v.as_mapping();
      out.push_back('{');
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += indent > 0 ? "," : ", ";
        newline(level + 1);
        out += infra::debug_quote(entries[i].first);
        out += ": ";
        debug_into(out, entries[i].second, indent, level + 1);
      }
      if (!entries.empty()) newline(level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string scalar_to_string(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(value.as_int());
    case Value::Kind::Float: return float_to_string(value.as_float());
    case Value::Kind::String: return value.as_string();
    case Value::Kind::Null:
    case Value::Kind::Sequence:
    case Value::Kind::Mapping: return {};
  }
  return {};
}

std::string to_debug_string(const Value& value, int indent) {
  std::string out;
  debug_into(out, value, indent, 0);
  return out;
}

}  // namespace quon::yaml
