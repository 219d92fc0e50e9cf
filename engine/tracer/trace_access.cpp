#include "tracer/trace_access.hpp"

#include <atomic>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "infra/log.hpp"

namespace quon::tracer {

namespace {

constexpr std::string_view TRACE_ACCESS_LOG_TARGET = "quon_tracer::trace_context";

using Mode = std::variant<std::monostate, std::unique_ptr<TraceContext>, std::shared_ptr<SharedTraceContext>>;

// Set when the thread's cell has been destroyed; trivially destructible, so
// it stays readable through the rest of the thread's exit.
thread_local bool t_cell_gone = false;

struct Cell {
  Mode mode;
  // An operation of this thread holds the context.
  bool busy = false;

  ~Cell() {
    t_cell_gone = true;
    busy = true;
    mode = std::monostate{};  // a Local context's open frames go unsent
  }
};

Cell& cell() {
  thread_local Cell c;
  return c;
}

std::atomic<MainContextSource> g_main_source{nullptr};

infra::Expected<void, ContextUnavailable> rebind(Mode mode) {
  if (t_cell_gone) return std::unexpected(ContextUnavailable::ThreadExiting);
  Cell& c = cell();
  if (c.busy) return std::unexpected(ContextUnavailable::Nested);
  Mode old = std::exchange(c.mode, std::move(mode));
  // The old binding goes after the cell holds the new one, so that whatever
  // its release does finds a consistent cell.
  c.busy = true;
  old = std::monostate{};
  c.busy = false;
  return {};
}

}  // namespace

void set_main_context_source(MainContextSource source) { g_main_source.store(source); }

ContextBinding current_binding() {
  if (t_cell_gone) return ContextBinding::Unset;
  const Mode& m = cell().mode;
  if (std::holds_alternative<std::unique_ptr<TraceContext>>(m)) return ContextBinding::Local;
  if (std::holds_alternative<std::shared_ptr<SharedTraceContext>>(m)) return ContextBinding::Shared;
  return ContextBinding::Unset;
}

infra::Expected<void, ContextUnavailable> set_trace_context(TraceContext context) {
  return rebind(std::make_unique<TraceContext>(std::move(context)));
}

infra::Expected<void, ContextUnavailable> bind_shared_trace_context(std::shared_ptr<SharedTraceContext> shared) {
  if (!shared) return rebind(std::monostate{});
  return rebind(std::move(shared));
}

namespace detail {

ContextLease::ContextLease(TraceContext* ctx, std::shared_ptr<SharedTraceContext> shared, bool* busy)
    : ctx_(ctx), shared_(std::move(shared)), busy_(busy) {
  if (shared_) lock_ = std::unique_lock(shared_->mutex);
  *busy_ = true;
}

ContextLease::ContextLease(ContextLease&& other) noexcept
    : ctx_(other.ctx_),
      shared_(std::move(other.shared_)),
      lock_(std::move(other.lock_)),
      busy_(std::exchange(other.busy_, nullptr)) {}

ContextLease::~ContextLease() {
  if (busy_ != nullptr) *busy_ = false;
  if (lock_.owns_lock()) lock_.unlock();
  shared_.reset();
}

infra::Expected<ContextLease, ContextUnavailable> acquire_context() {
  if (t_cell_gone) return std::unexpected(ContextUnavailable::ThreadExiting);
  Cell& c = cell();
  if (c.busy) return std::unexpected(ContextUnavailable::Nested);

  if (auto* own = std::get_if<std::unique_ptr<TraceContext>>(&c.mode)) {
    return ContextLease(own->get(), nullptr, &c.busy);
  }
  if (auto* shared = std::get_if<std::shared_ptr<SharedTraceContext>>(&c.mode)) {
    std::shared_ptr<SharedTraceContext> ref = *shared;
    TraceContext* ctx = &ref->context;
    return ContextLease(ctx, std::move(ref), &c.busy);
  }

  // Unbound: share the main context from now on.
  const MainContextSource source = g_main_source.load();
  std::shared_ptr<SharedTraceContext> main = source != nullptr ? source() : nullptr;
  if (!main) return std::unexpected(ContextUnavailable::NoMainContext);
  // Making the main context may have exited this thread's cell or left an
  // operation running on it only in misuse; look again.
  if (t_cell_gone) return std::unexpected(ContextUnavailable::ThreadExiting);
  if (c.busy) return std::unexpected(ContextUnavailable::Nested);
  c.mode = main;

  if (log::enabled(log::TRACE)) {
    std::string current;
    {
      std::lock_guard lock(main->mutex);
      const auto& frames = main->context.frames;
      current = frames.empty() ? std::string("<none>")
                               : fmt::format("{}:{}", frames.back().span.type, frames.back().span.name);
    }
    QUON_LOG_TRACE(TRACE_ACCESS_LOG_TARGET,
                   "Thread tid={} has no tracing context, will share main thread's context. current span: {}",
                   current_thread_id(), current);
    // The event's sink ran on this thread: dispatch again on whatever
    // binding the cell holds now (normally the one just made).
    if (t_cell_gone) return std::unexpected(ContextUnavailable::ThreadExiting);
    if (c.busy) return std::unexpected(ContextUnavailable::Nested);
    if (!std::holds_alternative<std::monostate>(c.mode)) return acquire_context();
  }
  TraceContext* ctx = &main->context;
  return ContextLease(ctx, std::move(main), &c.busy);
}

}  // namespace detail

infra::Expected<void, ContextUnavailable> TraceContext::init_threaded_child(std::string name) {
  struct Continued {
    std::shared_ptr<TraceSink> sink;
    std::optional<uint64_t> parent;
    db::Uuid job_id;
  };
  auto current = [](TraceContext& c) {
    Continued k{c.sink, c.parent_span_id, c.job_id};
    if (!c.frames.empty()) k.parent = c.frames.back().span.id;
    return k;
  };
  Continued continued = QUON_TRY(with_trace_context(current));

  TraceSink& sink = *continued.sink;
  const infra::ResourceSnapshot s = sink.snapshot();
  db::Resource resource = sink.create_resource(name, {});
  TraceContext child(continued.sink, s, std::move(name), resource.id, continued.job_id, continued.parent);
  sink.send_resource(std::move(resource));
  return set_trace_context(std::move(child));
}

}  // namespace quon::tracer
