#include "tracer/types/span_result.hpp"

namespace quon::tracer {

std::string_view span_result_name(SpanResult r) {
  static constexpr std::string_view names[SPAN_RESULT_COUNT] = {
      "NOT_SET",         "OK",     "FAILED",         "ERROR",    "SKIPPED_IN_CODE",   "KILLED", "XPASS",
      "XFAIL",           "SKIPPED_BY_CONFIG", "INTERNAL_ERROR", "OK_FLAKY", "SKIPPED_REDUNDANT",
      "SKIPPED_AFTER_ERROR",
  };
  const uint8_t n = static_cast<uint8_t>(r);
  return n < SPAN_RESULT_COUNT ? names[n] : std::string_view("INVALID");
}

}  // namespace quon::tracer
