/*
 * Reads parsed values as strings, booleans and 16-bit numbers, and walks a mapping pair by pair.
 * Readers hold plain pointers into the value tree, so the tree must outlive them, while the
 * key-order recorder is shared through a shared_ptr. In MapDeserializer, next_key parks a value
 * that next_value then hands out once. read_text_file supplies the raw text that parsing starts
 * from.
 */
#include "yaml/deserializer.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "infra/error.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::yaml {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error u16_range_error(std::string_view number) {
  return Error::serialization(fmt::format("invalid value: integer `{}`, expected u16", number));
}

Result<std::uint16_t> u16_from_int(std::uint64_t v) {
  if (v > 0xFFFF) return std::unexpected(u16_range_error(std::to_string(v)));
  return static_cast<std::uint16_t>(v);
}

}  // namespace

void Deserializer::record_keys(std::string_view type_name, std::span<const std::string_view> fields) const {
  // Without a recorder there is nothing to do. Past this line the value must be a mapping, which
  // deserialize_struct tests before calling; undeclared keys are recorded too.
  if (!order_) return;
  std::vector<std::string> keys;
  keys.reserve(value_->as_mapping().size());
  for (const auto& [k, v] : value_->as_mapping()) keys.push_back(k);
  order_->record(type_name, fields, keys);
}

Result<std::string> Deserializer::deserialize_string() const {
  if (value_->is_sequence() || value_->is_mapping()) return std::unexpected(Error::invalid_value("expected string"));
  return scalar_to_string(*value_);
}

Result<bool> Deserializer::deserialize_bool() const {
  switch (value_->kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return value_->as_bool();
    case Value::Kind::String: {
      const std::string lower = ascii_lower(value_->as_string());
      if (lower == "true" || lower == "yes" || lower == "on") return true;
      if (lower == "false" || lower == "no" || lower == "off") return false;
      return std::unexpected(Error::invalid_value(fmt::format("expected bool, got '{}'", value_->as_string())));
    }
    default: return std::unexpected(Error::invalid_value("expected bool"));
  }
}

Result<std::uint16_t> Deserializer::deserialize_u16() const {
  switch (value_->kind()) {
    case Value::Kind::Null: return std::uint16_t{0};
    case Value::Kind::Int: {
      const std::int64_t v = value_->as_int();
      // Tested before the cast, which would turn -1 into a huge unsigned number and report it as
      // out of range.
      if (v < 0) return std::unexpected(Error::invalid_value("expected unsigned integer"));
      return u16_from_int(static_cast<std::uint64_t>(v));
    }
    case Value::Kind::Float: {
      const double f = value_->as_float();
      // NaN needs its own test because it compares false with everything and would reach the final
      // cast. The sign is tested before truncation, so -0.5 fails instead of becoming 0, whereas
      // 65535.9 truncates to 65535 and is accepted.
      if (std::isnan(f) || f < 0) return std::unexpected(Error::invalid_value("expected unsigned integer"));
      const double t = std::trunc(f);
      if (t > 65535.0) {
        return std::unexpected(u16_range_error(std::isinf(t) ? std::string("inf") : fmt::format("{:.0f}", t)));
      }
      return static_cast<std::uint16_t>(t);
    }
    case Value::Kind::String: {
      std::string_view s = value_->as_string();
      const std::string_view written = s;
      // from_chars takes no leading '+', so one is dropped here; written keeps it for the error
      // text.
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::uint64_t v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      // The end pointer must reach the end of the text, or "8a" would read as 8. A number too big
      // for 64 bits also fails here, while 70000 parses and gets the range error below.
      if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::unexpected(Error::invalid_value(fmt::format("expected unsigned integer, got '{}'", written)));
      }
      return u16_from_int(v);
    }
    default: return std::unexpected(Error::invalid_value("expected unsigned integer"));
  }
}

std::optional<std::string_view> MapDeserializer::next_key() {
  if (!entries_ || next_ >= entries_->size()) {
    pending_ = nullptr;
    return std::nullopt;
  }
  const auto& [key, value] = (*entries_)[next_++];
  pending_ = &value;
  return std::string_view(key);
}

Result<Deserializer> MapDeserializer::next_value() {
  // Null before the first next_key, after the last key and once the value is taken or skipped, so
  // a second call for the same key fails.
  if (!pending_) return std::unexpected(Error::invalid_value("expected value"));
  const Value* v = pending_;
  pending_ = nullptr;
  return Deserializer(*v, order_);
}

Error missing_field(std::string_view name) { return Error::serialization(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error::serialization(fmt::format("duplicate field `{}`", name)); }

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::serialization(infra::Error::last_os_error().message()));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::serialization(infra::Error::from_errno(err).message()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text since a character may straddle two reads.
  if (!infra::is_valid_utf8(text)) return std::unexpected(Error::serialization("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace quon::yaml
