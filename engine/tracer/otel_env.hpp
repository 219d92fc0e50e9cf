// Trace context handed to child processes through their environment.
//
// A parent writes its trace position as the W3C keys upper-cased into
// variables: TRACEPARENT (the job id as trace id, the innermost span opened
// with a coverage mode as parent span), TRACESTATE, and BAGGAGE with the
// entry "quon.span_key" naming that span ("type:name"). The child reads them
// back when its tracer is created; malformed values are ignored with a
// debug-level log.
//
//   auto env = export_otel_env();          // {"TRACEPARENT": "00-...-01", ...}
//   EnvExtractor from_env;
//   PropagatedContext parent = extract_propagated_context(from_env);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tracer/trace_context.hpp"
#include "tracer/w3c_propagation.hpp"

namespace quon::tracer {

using EnvMap = std::unordered_map<std::string, std::string>;

// The baggage key under which a child learns its parent's span.
inline constexpr std::string_view SPAN_KEY_BAGGAGE = "quon.span_key";

// Writes propagated fields into a variable map under upper-cased names.
class EnvInjector {
 public:
  // Stores `value` under `key` upper-cased; a later value replaces an earlier one.
  void set(std::string_view key, std::string value);
  EnvMap& map() { return map_; }
  EnvMap take() && { return std::move(map_); }

 private:
  EnvMap map_;
};

// Reads propagated fields from the process environment.
class EnvExtractor {
 public:
  // The value of the variable named `key` upper-cased, when set and valid
  // UTF-8. A value once found is remembered for the extractor's lifetime;
  // an unset variable is looked up again next time.
  std::optional<std::string> get(std::string_view key) const;

 private:
  mutable std::map<std::string, std::string, std::less<>> found_;
};

// What a process inherits from the one that started it.
struct PropagatedContext {
  // The remote parent span, when a valid traceparent was given.
  std::optional<SpanContext> parent;
  Baggage baggage;

  // The parent span id as a number, 0 when there is none.
  uint64_t parent_span_id() const { return parent ? parent->span_id_u64() : 0; }
  // The baggage entry "quon.span_key", when present.
  std::optional<std::string> span_key() const;
};

// Injects a span context (when valid: traceparent and tracestate) and
// baggage (when not empty).
void inject_context(EnvInjector& to, const SpanContext& ctx, const Baggage& baggage);

// Reads traceparent (and, with a valid one, tracestate) and baggage.
PropagatedContext extract_propagated_context(const EnvExtractor& from);

// The variables for a child process of the calling thread: TRACEPARENT and
// TRACESTATE when the job id and the span id are both set, BAGGAGE when a
// span opened with a coverage mode is open.
EnvMap export_otel_env();
// The same for a given trace parent.
EnvMap otel_env_for(const TraceParent& parent);

}  // namespace quon::tracer
