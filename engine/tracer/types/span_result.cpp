#include "tracer/types/span_result.hpp"

namespace quon::tracer {

std::string_view span_result_name(SpanResult r) {
  static constexpr std::string_view names[SPAN_RESULT_COUNT] = {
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
  const uint8_t n = static_cast<uint8_t>(r);
  return n < SPAN_RESULT_COUNT ? names[n] : std::string_view("INVALID");
}

std::string_view py_span_result_name(PySpanResult r) {
  const uint8_t n = static_cast<uint8_t>(r);
  if (n == static_cast<uint8_t>(PySpanResult::SKIPPED_AUTO)) return "SKIPPED_AUTO";
  return n < PY_SPAN_RESULT_COUNT ? span_result_name(static_cast<SpanResult>(n)) : std::string_view("INVALID");
}

}  // namespace quon::tracer
