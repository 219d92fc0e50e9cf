// SpanResult: the one-byte outcome of a span or of a test.
//
// The number of each value is a stored and wire format: the tracer's span rows,
// the result store's result columns, the messages between processes and the
// saved program graphs all hold it. Thirteen values, 0 to 12; no other byte is
// a valid result.
//
// Python sees the results 0 to 11 as the class `SpanResult` of the extension,
// with SKIPPED_REDUNDANT (11) named SKIPPED_AUTO there; SKIPPED_AFTER_ERROR
// (12) has no Python counterpart. `PySpanResult` is that twelve-value twin;
// converting between the two keeps the number.
//
// Encodings: one byte holding the number, both in the compact message
// encoding (span_result_codec.hpp) and in the graph stream, whose schema
// describes the type as "enum SpanResult(NOT_SET=0()OK=1()...)"
// (span_result_serde.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace quon::tracer {

enum class SpanResult : uint8_t {
  NOT_SET = 0,
  OK = 1,
  FAILED = 2,
  ERROR = 3,
  SKIPPED_IN_CODE = 4,
  KILLED = 5,
  XPASS = 6,
  XFAIL = 7,
  SKIPPED_BY_CONFIG = 8,
  INTERNAL_ERROR = 9,
  OK_FLAKY = 10,
  SKIPPED_REDUNDANT = 11,
  SKIPPED_AFTER_ERROR = 12,
};

// Number of values; every byte below it is a valid result.
inline constexpr uint8_t SPAN_RESULT_COUNT = 13;

// The names as written above, in number order: the one table behind the
// display text and the graph stream's schema (span_result_serde.hpp).
inline constexpr std::array<std::string_view, SPAN_RESULT_COUNT> SPAN_RESULT_NAMES = {
    "NOT_SET",
    "OK",
    "FAILED",
    "ERROR",
    "SKIPPED_IN_CODE",
    "KILLED",
    "XPASS",
    "XFAIL",
    "SKIPPED_BY_CONFIG",
    "INTERNAL_ERROR",
    "OK_FLAKY",
    "SKIPPED_REDUNDANT",
    "SKIPPED_AFTER_ERROR",
};
static_assert(
    [] {
      for (std::string_view name : SPAN_RESULT_NAMES)
        if (name.empty()) return false;
      return true;
    }(),
    "every result has its name");

// The display text: the name as written above ("INTERNAL_ERROR"), or
// "INVALID" for a byte outside the thirteen.
std::string_view span_result_name(SpanResult r);

// The result with number `byte`, or none for 13 and above.
inline std::optional<SpanResult> span_result_from_u8(uint8_t byte) {
  if (byte >= SPAN_RESULT_COUNT) return std::nullopt;
  return static_cast<SpanResult>(byte);
}

inline uint8_t to_u8(SpanResult r) { return static_cast<uint8_t>(r); }

// The results Python knows, under their Python names.
enum class PySpanResult : uint8_t {
  NOT_SET = 0,
  OK = 1,
  FAILED = 2,
  ERROR = 3,
  SKIPPED_IN_CODE = 4,
  KILLED = 5,
  XPASS = 6,
  XFAIL = 7,
  SKIPPED_BY_CONFIG = 8,
  INTERNAL_ERROR = 9,
  OK_FLAKY = 10,
  SKIPPED_AUTO = 11,
};

inline constexpr uint8_t PY_SPAN_RESULT_COUNT = 12;

// The Python attribute name ("SKIPPED_AUTO" for 11).
std::string_view py_span_result_name(PySpanResult r);

// The Python twin of a result, or none for SKIPPED_AFTER_ERROR.
inline std::optional<PySpanResult> to_py(SpanResult r) {
  if (to_u8(r) >= PY_SPAN_RESULT_COUNT) return std::nullopt;
  return static_cast<PySpanResult>(to_u8(r));
}

inline SpanResult from_py(PySpanResult r) { return static_cast<SpanResult>(static_cast<uint8_t>(r)); }

}  // namespace quon::tracer

template <>
struct fmt::formatter<quon::tracer::SpanResult> : fmt::formatter<std::string_view> {
  auto format(quon::tracer::SpanResult r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quon::tracer::span_result_name(r), ctx);
  }
};
