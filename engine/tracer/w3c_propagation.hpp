// The W3C Trace Context and Baggage header values: reading and writing
// `traceparent`, `tracestate` and `baggage`.
//
//   traceparent  "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"
//                lower-case hex; all-zero ids and version "ff" are invalid;
//                a later version may append "-..." after the 55 characters
//   tracestate   up to 32 "key=value" members joined by ",", keys unique
//   baggage      "key=value" members joined by ",", each optionally with
//                ";property" parts; values percent-encoded UTF-8; at most
//                64 members and 8192 bytes
//
// Parsing is strict: a value that breaks the grammar is rejected whole with a
// reason, never partly read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/result.hpp"

namespace quon::tracer {

using TraceState = std::vector<std::pair<std::string, std::string>>;

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t trace_flags = 0;
  // Received from another process.
  bool is_remote = false;
  TraceState trace_state;

  static constexpr uint8_t SAMPLED = 0x01;

  // Both ids non-zero.
  bool is_valid() const;
  // The span id read as a big-endian number.
  uint64_t span_id_u64() const;
  bool operator==(const SpanContext&) const = default;
};

// One baggage entry: its key, its decoded value and its properties as
// written (";"-joined, empty when none).
struct BaggageEntry {
  std::string key;
  std::string value;
  std::string properties;
  bool operator==(const BaggageEntry&) const = default;
};

class Baggage {
 public:
  static constexpr size_t MAX_MEMBERS = 64;
  static constexpr size_t MAX_BYTES = 8192;

  // Sets `key` (a later value replaces an earlier one, keeping its place).
  void set(std::string key, std::string value, std::string properties = {});
  const std::string* get(std::string_view key) const;
  const std::vector<BaggageEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<BaggageEntry> entries_;
};

// The traceparent value of a valid span context (version 00).
std::string format_traceparent(const SpanContext& ctx);
// The span context of a traceparent value (trace state empty, not remote).
infra::Expected<SpanContext, std::string> parse_traceparent(std::string_view value);

std::string format_tracestate(const TraceState& state);
infra::Expected<TraceState, std::string> parse_tracestate(std::string_view value);

// Bytes that are not baggage octets (controls, space, '"', ',', ';', '\',
// non-ASCII) and '%' itself as "%XX".
std::string baggage_encode(std::string_view value);
std::string format_baggage(const Baggage& baggage);
infra::Expected<Baggage, std::string> parse_baggage(std::string_view value);

}  // namespace quon::tracer
