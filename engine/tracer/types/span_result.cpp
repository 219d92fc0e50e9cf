/*
 * Turns result numbers into names by table lookup, giving INVALID for numbers past the end.
 */
#include "tracer/types/span_result.hpp"

namespace quon::tracer {

std::string_view span_result_name(SpanResult r) {
  const uint8_t n = static_cast<uint8_t>(r);
  return n < SPAN_RESULT_COUNT ? SPAN_RESULT_NAMES[n] : std::string_view("INVALID");
}

std::string_view py_span_result_name(PySpanResult r) {
  const uint8_t n = static_cast<uint8_t>(r);
  // Number 11 has a different name in Python, so it must be caught before the shared table.
  if (n == static_cast<uint8_t>(PySpanResult::SKIPPED_AUTO)) return "SKIPPED_AUTO";
  return n < PY_SPAN_RESULT_COUNT ? span_result_name(static_cast<SpanResult>(n)) : std::string_view("INVALID");
}

}  // namespace quon::tracer
