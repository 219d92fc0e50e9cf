/*
 * Joins a process to a run and reports its coverage when it ends. `create` opens a hub connection,
 * and `create_over` turns the first message on it into a configured tracer and then a Python
 * session, so no `AppSession` exists until each step that can fail has succeeded. `close` folds
 * what was recorded into one collector, compresses it under the Python-session lock, then sends it
 * under the connection lock. A failure there only costs the message: the trace context and the
 * tracer's threads are shut down regardless.
 */
#include "run/app_session.hpp"

#include <fmt/format.h>

#include "core/compress.hpp"
#include "core/fat_deps.hpp"
#include "graph_serde/serde_session.hpp"
#include "infra/codec.hpp"
#include "infra/log.hpp"
#include "infra/uuid.hpp"
#include "run/error.hpp"
#include "run/hello_messages.hpp"
#include "scheduler/client.hpp"
#include "tracer/otel_env.hpp"
#include "tracer/trace_context.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

live::Result<std::unique_ptr<AppSession>> AppSession::create(py::PySessionContext ctx, std::string entrypoint) {
  const hub::ClientKey key = hub::ClientKey::app(infra::new_uuid_v4());
  auto client = QUON_TRY(live::to_live(
      scheduler::SchedClient::create(ctx.session.config.role_config, key, scheduler::ClientType::Pytest), from_hub));
  return create_over(std::move(ctx), std::move(entrypoint), std::move(client).take_conn());
}

live::Result<std::unique_ptr<AppSession>> AppSession::create_over(py::PySessionContext ctx, std::string entrypoint,
                                                                  std::unique_ptr<hub::ClientConn> conn) {
  auto reply = QUON_TRY_CTX(live::to_live(conn->read(std::nullopt)), "reading process hello reply");
  // Closed and empty reads arrive as successful results, which the macro above lets through, so
  // both are ruled out before the payload is decoded.
  if (reply.is_closed()) return std::unexpected(live::Error::master_down("waiting for process hello reply"));
  if (reply.is_no_data()) return std::unexpected(live::Error::other("no data in process hello reply"));
  auto hello = QUON_TRY_CTX(live::to_live(decode_app_hello_reply(reply.payload)), "parsing process hello reply");

  tracer::EnvExtractor from_env;
  tracer::PropagatedContext propagated = tracer::extract_propagated_context(from_env);
  std::optional<std::string> span_key = propagated.span_key();

  // A reference into `ctx`: the edits below reach the Python session through it, and have to be
  // finished before `ctx` is moved into `PySession::create`.
  live::SessionConfig& cfg = ctx.session.config;
  hello.run_config.apply_to(cfg);
  cfg.tracer_config.capture_output = false;
  // Runs after the reply is applied, so the process's own environment wins over the run's options,
  // as with a debug level set there.
  cfg.tracer_config.apply_env();
  const db::Uuid job_id = hello.job_id;
  tracer::Tracer::instance().configure(cfg.tracer_config, cfg.role_config, "app", job_id, false, std::nullopt);
  QUON_LOG_INFO(APP_SESSION_LOG_TARGET, "App session started with span_key={}, job_id={}",
                span_key ? *span_key : std::string("<none>"), job_id.to_string());

  auto session = QUON_TRY(py::PySession::create(std::move(ctx)));
  session->detect_external_packages();
  session->add_master_module_hashes(hello.module_hashes);

  std::unique_ptr<AppSession> app(new AppSession());
  app->span_key_ = std::move(span_key);
  app->session_ = std::move(session);
  app->mutex_.session = app->session_.get();
  // The entry point's name is interned in the session's arena, so `session_` is set first;
  // declared before `collector_`, it is also destroyed after it.
  app->collector_ = core::DepsCollector(app->session_->inner().arena->intern_str(entrypoint));
  app->conn_ = std::move(conn);
  return app;
}

AppSession::~AppSession() = default;

void AppSession::close(const py::PyModuleRef* entry_module, const core::DepsCollector* process) {
  if (span_key_) {
    std::vector<uint8_t> compressed;
    size_t unit_count = 0;
    bool ok = true;
    {
      auto guard = session_ref().lock();
      if (process != nullptr) collector_.aggregate(*process);
      if (py::PySourceModule* source = entry_module != nullptr ? entry_module->as_source() : nullptr) {
        for (core::CodeUnit* unit : source->file_module->core->units) {
          collector_.aggregate(unit->collector);
          // A unit with this bit set is left out itself, though what its collector holds was just
          // merged: a flagged #0 that recorded #1 adds #1 and not #0.
          if ((unit->flags & 0x01) == 0) collector_.units.insert(unit);
        }
      }
      unit_count = collector_.units.size();
      const core::GraphSymbolModules symbols(guard->inner().graph);
      core::FatDepsCollector fat = core::FatDepsCollector::create(symbols, collector_);
      std::lock_guard lk(scratch_mu_);
      graph_serde::SerializeSession fresh;
      auto bytes = core::compress(fat, fresh, core::CompressType::Zstd);
      if (bytes) {
        compressed = std::move(*bytes);
      } else {
        QUON_LOG_ERROR(APP_SESSION_LOG_TARGET, "Failed to compress coverage: {}", bytes.error().to_string());
        // Without bytes there is nothing to send, but the shutdown at the end still has to run,
        // hence a flag and not a return.
        ok = false;
      }
    }
    if (ok) {
      QUON_LOG_DEBUG(APP_SESSION_LOG_TARGET, "Sending span coverage for {}, {} units", *span_key_, unit_count);
      App2MasterMsg msg = AppCoverage{*span_key_, std::move(compressed)};
      const std::vector<uint8_t> payload = infra::encode(msg);
      std::lock_guard lk(conn_mu_);
      if (auto sent = conn_->send(payload); !sent) {
        QUON_LOG_ERROR(APP_SESSION_LOG_TARGET, "Failed to send span coverage for {}, {}", *span_key_,
                       sent.error().to_string());
      }
    }
  }
  tracer::TraceContext::close(tracer::SpanResult::OK);
  if (tracer::Tracer* t = tracer::Tracer::current()) t->stop_threads();
}

}  // namespace quon::run
