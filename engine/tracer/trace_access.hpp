// How a thread reaches its trace context.
//
// Every thread has a binding, kept in a thread-local cell:
//   Unset   never bound; the first access binds it to the main context
//   Local   a context of its own (a threaded-mode worker), touched only by
//           this thread
//   Shared  the process's main context, which several threads share under
//           its mutex
// `with_trace_context` is the single way in: it reaches the calling thread's
// context, runs one operation on it and gives it back.
//
//   with_trace_context([&](TraceContext& c) { c.log(30, "careful"); });
//
// An operation may not start another one on the same thread (a sink callback
// that logs while a span finishes, say): with a Local binding that would
// alias the context and with a Shared one the mutex, which is not
// re-entrant, would deadlock. Such a nested access is refused with
// ContextUnavailable::Nested and the inner operation does not run. At thread
// exit the cell drops its binding (a Local context's open spans are dropped
// unsent); accesses after that are refused with ThreadExiting.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "infra/result.hpp"
#include "tracer/trace_context.hpp"

namespace quon::tracer {

// A context that several threads share: the process's main context.
struct SharedTraceContext {
  explicit SharedTraceContext(TraceContext ctx) : context(std::move(ctx)) {}
  std::mutex mutex;
  TraceContext context;
};

// Where an unbound thread finds the main context: the tracer installs a
// function that makes itself on first use and returns its main context.
// Without one (or when it returns null) unbound threads get NoMainContext.
using MainContextSource = std::shared_ptr<SharedTraceContext> (*)();
void set_main_context_source(MainContextSource source);

enum class ContextBinding { Unset, Local, Shared };
// The calling thread's binding.
ContextBinding current_binding();

// Makes `context` the calling thread's own (Local), dropping the old binding.
// Refused (Nested) while an operation of this thread runs.
infra::Expected<void, ContextUnavailable> set_trace_context(TraceContext context);
// Binds the calling thread to a shared context (the tracer does this for the
// thread that makes it, and again after a fork); null unbinds it. Refused
// like set_trace_context.
infra::Expected<void, ContextUnavailable> bind_shared_trace_context(std::shared_ptr<SharedTraceContext> shared);

namespace detail {

// The calling thread's context, held for one operation: the own context, or
// the shared one with its mutex locked and an extra reference taken.
class ContextLease {
 public:
  ContextLease(TraceContext* ctx, std::shared_ptr<SharedTraceContext> shared, bool* busy);
  ContextLease(ContextLease&& other) noexcept;
  ContextLease& operator=(ContextLease&&) = delete;
  ContextLease(const ContextLease&) = delete;
  ~ContextLease();

  TraceContext& context() { return *ctx_; }

 private:
  TraceContext* ctx_;
  std::shared_ptr<SharedTraceContext> shared_;  // released after the lock
  std::unique_lock<std::mutex> lock_;
  bool* busy_;
};

infra::Expected<ContextLease, ContextUnavailable> acquire_context();

}  // namespace detail

// Runs `op` on the calling thread's context and returns what it returns.
template <class F>
auto with_trace_context(F&& op) -> infra::Expected<std::invoke_result_t<F&, TraceContext&>, ContextUnavailable> {
  using R = std::invoke_result_t<F&, TraceContext&>;
  auto lease = QUON_TRY(detail::acquire_context());
  if constexpr (std::is_void_v<R>) {
    op(lease.context());
    return {};
  } else {
    return op(lease.context());
  }
}

}  // namespace quon::tracer
