/*
 * Carries the trace position across a process start through environment variables. On the way out,
 * a trace parent becomes a span context and baggage, which are formatted into a map for the child;
 * on the way in, the same names are read and parsed back. Malformed input is dropped with a debug
 * log, so it never stops the caller.
 */
#include "tracer/otel_env.hpp"

#include <cstdlib>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "tracer/trace_access.hpp"

namespace quon::tracer {

namespace {

constexpr std::string_view OTEL_ENV_LOG_TARGET = "quon_tracer::otel_env";

// Changes ASCII letters only, independent of the locale; other bytes, such as dots, stay as they
// are.
std::string upper(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

void EnvInjector::set(std::string_view key, std::string value) { map_.insert_or_assign(upper(key), std::move(value)); }

std::optional<std::string> EnvExtractor::get(std::string_view key) const {
  const std::string name = upper(key);
  if (auto it = found_.find(name); it != found_.end()) return it->second;
  const char* value = std::getenv(name.c_str());
  // Returns without storing anything, so a variable set later can still be found.
  if (value == nullptr || !infra::is_valid_utf8(value)) return std::nullopt;
  return found_.emplace(name, value).first->second;
}

std::optional<std::string> PropagatedContext::span_key() const {
  if (const std::string* v = baggage.get(SPAN_KEY_BAGGAGE)) return *v;
  return std::nullopt;
}

void inject_context(EnvInjector& to, const SpanContext& ctx, const Baggage& baggage) {
  if (ctx.is_valid()) {
    to.set("traceparent", format_traceparent(ctx));
    to.set("tracestate", format_tracestate(ctx.trace_state));
  }
  if (!baggage.empty()) to.set("baggage", format_baggage(baggage));
}

PropagatedContext extract_propagated_context(const EnvExtractor& from) {
  PropagatedContext out;
  if (auto tp = from.get("traceparent")) {
    auto ctx = parse_traceparent(*tp);
    if (!ctx) {
      QUON_LOG_DEBUG(OTEL_ENV_LOG_TARGET, "ignoring TRACEPARENT: {}", ctx.error());
    } else {
      // The span was opened in another process, which the text form itself does not say.
      ctx->is_remote = true;
      if (auto ts = from.get("tracestate")) {
        auto state = parse_tracestate(*ts);
        if (state) {
          ctx->trace_state = std::move(*state);
        } else {
          QUON_LOG_DEBUG(OTEL_ENV_LOG_TARGET, "ignoring TRACESTATE: {}", state.error());
        }
      }
      out.parent = std::move(*ctx);
    }
  }
  // Read independently of traceparent, so baggage survives a missing or malformed parent.
  if (auto bg = from.get("baggage")) {
    auto baggage = parse_baggage(*bg);
    if (baggage) {
      out.baggage = std::move(*baggage);
    } else {
      QUON_LOG_DEBUG(OTEL_ENV_LOG_TARGET, "ignoring BAGGAGE: {}", baggage.error());
    }
  }
  return out;
}

EnvMap otel_env_for(const TraceParent& parent) {
  SpanContext ctx;
  ctx.trace_id = parent.job_id.bytes;
  ctx.span_id = parent.span_id;
  ctx.trace_flags = SpanContext::SAMPLED;
  ctx.is_remote = true;
  EnvInjector env;
  // Baggage is left empty here and added below, so the span key is exported even when the context
  // is invalid.
  inject_context(env, ctx, {});
  if (!parent.span_key.empty()) {
    Baggage baggage;
    baggage.set(std::string(SPAN_KEY_BAGGAGE), parent.span_key);
    env.set("baggage", format_baggage(baggage));
  }
  return std::move(env).take();
}

EnvMap export_otel_env() {
  auto parent = with_trace_context([](TraceContext& c) { return c.trace_parent(); });
  if (!parent) return {};
  return otel_env_for(*parent);
}

}  // namespace quon::tracer
