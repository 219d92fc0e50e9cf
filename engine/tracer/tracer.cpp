/*
 * Creates the process's one tracer on demand and joins a telemetry sender, a console logger, an
 * output capture and a main trace context through it. Spans, logs and resource rows leave the
 * contexts through Sink, which hands them to the sender; captured output lines become logs of the
 * main context and go to the same sender. The sender buffers until configure gives it a role and,
 * unless that role is offline, starts its thread. Around a fork the threads are stopped or paused
 * first, and the child runs setup_post_fork before it starts its own.
 */
#include "tracer/tracer.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/uuid.hpp"
#include "tracer/backtrace_dump.hpp"
#include "tracer/otel_env.hpp"

namespace quon::tracer {

namespace {

// Null until the constructor has returned. The release store in instance() pairs with the acquire
// load in current(), so a thread that sees the pointer also sees a fully built tracer.
std::atomic<Tracer*> g_current{nullptr};
// Set while the tracer is being made: logging during creation must not try
// to reach the main context (it would wait for the creation it is part of).
std::atomic<bool> g_creating{false};

db::UtcTime current_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string host_name() {
  char buf[256] = {};
  // One byte less than the buffer, so the zero fill leaves a terminator even if a long name is
  // cut. A failed call and a name that is not UTF-8 both give an empty string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  return infra::is_valid_utf8(name) ? name : std::string();
}

// Objects a forked child must never touch again (a mutex held by a thread
// that does not exist there), kept reachable.
void abandon(std::shared_ptr<void> p) {
  // Allocated and never deleted, so no static destructor releases the kept objects at exit. There
  // is no lock: the caller is a freshly forked child with a single thread.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(p));
}

// The process's handler of internal fatal errors (std::terminate): log the
// error with a backtrace, give telemetry up to 5 seconds, then abort.
[[noreturn]] void fatal_error_hook() {
  std::string what = "terminate called without an active exception";
  if (const std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  const std::string trace = capture_backtrace_text();
  QUON_LOG_ERROR(TRACER_LOG_TARGET, "quon panic: {}\n{}", what, trace);
  // Uses current(), not instance(): a fatal error before the tracer exists must not start building
  // one.
  if (Tracer* t = Tracer::current()) t->tele().flush(std::chrono::seconds(5));
  std::abort();
}

std::shared_ptr<SharedTraceContext> main_context_source() {
  if (g_creating.load()) return nullptr;
  return Tracer::instance().main_context();
}

}  // namespace

std::string primary_local_ip() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the null test has to come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) {
      out = text;
      // Leaves the loop instead of returning, so that the list is still freed.
      break;
    }
  }
  ::freeifaddrs(list);
  return out;
}

// What the trace contexts measure with and hand their output to.
class Tracer::Sink : public TraceSink {
 public:
  // Keeps only a reference and looks up the sender and logger at each call, so a Sink must not
  // outlive its tracer.
  explicit Sink(Tracer& t) : t_(t) {}
  infra::ResourceSnapshot snapshot() override { return infra::ResourceMonitor::snapshot(); }
  bool connected() const override { return t_.tele_->is_connected(); }
  void send_span(db::Span span) override { t_.tele_->send(TeleMessage::span(std::move(span))); }
  void send_sub_spans(SubSpanMap sub_spans) override { t_.tele_->send(TeleMessage::sub_spans(std::move(sub_spans))); }
  void send_log(db::Log log) override { t_.tele_->send_log(std::move(log)); }
  void send_resource(db::Resource resource) override { t_.tele_->send(TeleMessage::resource(std::move(resource))); }
  void print_log(const db::Log& log, std::string_view prefix) override { t_.logger_->print_log(log, prefix); }
  db::Resource create_resource(std::string label, db::StringMap attribs) override {
    return t_.create_resource(std::move(label), std::move(attribs));
  }

 private:
  Tracer& t_;
};

// What the backtrace dump and the crash handler use of the sender.
class Tracer::Hooks : public TelemetryHooks {
 public:
  explicit Hooks(TeleSender& tele) : tele_(tele) {}
  bool sender_running() override { return tele_.is_connected() && tele_.thread_running(); }
  void send_logs_direct(std::vector<db::Log> logs) override { tele_.send_logs_direct(std::move(logs)); }
  void flush(std::chrono::milliseconds timeout) override { tele_.flush(timeout); }

 private:
  TeleSender& tele_;
};

Tracer* Tracer::current() { return g_current.load(std::memory_order_acquire); }

Tracer& Tracer::instance() {
  if (Tracer* t = current()) return *t;
  static std::once_flag once;
  // Threads that arrive during creation wait here until the lambda ends, so they find the root
  // span already open.
  std::call_once(once, [] {
    g_creating.store(true);
    auto* t = new Tracer();  // never released
    // Published before g_creating is cleared: a log call that sees the flag down must find the
    // tracer through current(), otherwise this thread would enter call_once again and wait for
    // itself.
    g_current.store(t, std::memory_order_release);
    g_creating.store(false);
    (void)bind_shared_trace_context(t->main_context());
    std::set_terminate(&fatal_error_hook);
    // The root span; the sender is still buffering, so nothing is sent.
    EnvExtractor from_env;
    const uint64_t parent = extract_propagated_context(from_env).parent_span_id();
    db::Span root = db::Span::create("trace.root", "root");
    root.parent_id = parent;
    auto main = t->main_context();
    std::lock_guard lock(main->mutex);
    main->context.start_span_impl(std::move(root), std::nullopt);
  });
  return *current();
}

// Members are initialised in the order the class declares them, and the sender comes before the
// logger whose callback uses it. The body keeps an order too: the resource row and the sink must
// exist before the main context, which takes the row's ids and the sink. The row is only built
// here; configure sends it.
Tracer::Tracer()
    : process_start_(tracer::process_start()),
      tele_(std::make_unique<TeleSender>()),
      logger_(std::make_unique<Logger>([this](db::Log l) { tele_->send_log(std::move(l)); })),
      monitor_(std::chrono::seconds(60)) {
  logger_->install();
  resource_ = create_resource(fmt::format("p{}", ::getpid()), {});
  const infra::ResourceSnapshot snap = infra::ResourceMonitor::snapshot();
  TracerConfig cfg;
  cfg.logger_abs = [] {
    const char* v = std::getenv("QUON_LOGGER_ABS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  cfg.apply_env();
  config_.store(std::make_shared<const TracerConfig>(cfg));
  logger_->set_config(cfg);
  // Holds until configure or set_console_level replaces it; the levels that the environment put
  // into cfg are not applied at this point.
  logger_->set_console_level(20);
  sink_ = std::make_shared<Sink>(*this);
  main_.store(std::make_shared<SharedTraceContext>(
      TraceContext(sink_, snap, resource_.short_id, resource_.id, db::Uuid{}, std::nullopt)));
  set_main_context_source(&main_context_source);
  hooks_ = std::make_unique<Hooks>(*tele_);
  set_telemetry_hooks(hooks_.get());
  tele_->set_backtrace_dumper(&log_all_backtraces);
}

// Only fills in a row; storing and sending it is left to the caller. The pid is read on each call,
// so a forked child gets its own.
db::Resource Tracer::create_resource(std::string label, db::StringMap attribs) const {
  db::Resource r;
  r.id = infra::new_uuid_v4();
  r.short_id = std::move(label);
  r.hostname = host_name();
  r.pid = static_cast<uint32_t>(::getpid());
  r.framework = "quon_py";
  r.app_name = "pytest";
  r.ip_addr = primary_local_ip();
  r.create_time = current_utc();
  r.attribs = std::move(attribs);
  return r;
}

TracerConfig Tracer::config() const { return *config_.load(); }

db::Resource Tracer::resource() const {
  std::lock_guard lock(resource_mu_);
  return resource_;
}

void Tracer::configure(TracerConfig config, env::RoleConfig role, std::string process_name, db::Uuid job_id,
                       bool console, std::optional<uint64_t> parent_span) {
  db::Resource res;
  {
    // Only the label changes; the id made in the constructor stays, so contexts that already carry
    // it still match the row. The copy lets the lock go before the calls below.
    std::lock_guard lock(resource_mu_);
    resource_.short_id = process_name;
    res = resource_;
  }
  (void)with_trace_context([&](TraceContext& c) { c.set_identity(process_name, job_id, res.id, parent_span); });
  logger_->set_console_level(console ? config.console_level : config.worker_console_level);
  tele_->send(TeleMessage::resource(res));
  // Read now because role is moved into the sender on the next line.
  const env::EnvType typ = role.env.typ;
  tele_->configure(std::move(role), config, job_id);
  config_.store(std::make_shared<const TracerConfig>(config));
  logger_->set_config(config);
  if (typ != env::EnvType::Offline) {
    if (auto r = tele_->start_thread(); !r) QUON_LOG_ERROR(TRACER_LOG_TARGET, "{}", r.error().message());
  }
}

void Tracer::stop_pty_logger() {
  std::optional<infra::PtyLogger> pty;
  {
    std::lock_guard lock(pty_mu_);
    // Taken out under the lock but destroyed after it, so the join does not block other users of
    // pty_mu_. A moved-from optional still holds a value; the reset is what marks the capture as
    // ended.
    pty = std::move(pty_logger_);
    pty_logger_.reset();
  }
  pty.reset();  // restores the descriptors and joins the reader
}

namespace {

// The process whose exit waits for the sender (a child forked later has no
// such thread).
std::atomic<pid_t> g_sender_ends_at_exit_of{0};

}  // namespace

void Tracer::stop_threads_by_exit() {
  // The capture first: its last lines go out with the rest.
  stop_pty_logger();
  tele_->begin_stop();
  // A child inherits both this value and the exit handler. If process 100 stores 100, its child
  // 101 compares 100 with 101 at exit and does not wait for a thread it lacks.
  g_sender_ends_at_exit_of.store(::getpid());
  // Registered now, after whatever the module constructed before: it runs
  // before their destructors. The tracer is never released.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)std::atexit([] {
      Tracer* t = current();
      if (t != nullptr && g_sender_ends_at_exit_of.load() == ::getpid()) t->tele_->stop_thread();
    });
  });
}

void Tracer::stop_threads(HeldRows held) {
  const auto t0 = std::chrono::steady_clock::now();
  tele_->stop_thread(held);
  stop_pty_logger();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // Compared in whole milliseconds: 1000 stays silent, 1001 is logged.
  if (ms > std::chrono::seconds(1)) QUON_LOG_DEBUG(TRACER_LOG_TARGET, "Stopped threads in {}ms", ms.count());
}

void Tracer::start_threads() {
  if (auto r = tele_->start_thread(); !r) QUON_LOG_ERROR(TRACER_LOG_TARGET, "{}", r.error().message());
}

int Tracer::pause_threads() {
  std::lock_guard lock(pty_mu_);
  int ended = 0;
  if (tele_->stop_thread(HeldRows::Keep)) {
    // Set only when a sender thread was really ended, so resume_threads does not start one that
    // was not running. A second pause in a row leaves the mark in place.
    tele_paused_ = true;
    ++ended;
  }
  if (pty_logger_ && pty_logger_->pause()) ++ended;
  return ended;
}

void Tracer::resume_threads() {
  std::lock_guard lock(pty_mu_);
  if (pty_logger_) pty_logger_->resume();
  // Clears the mark as it reads it, so a repeated resume does not start the sender again.
  if (std::exchange(tele_paused_, false)) start_threads();
}

void Tracer::start_pty_logger() {
  if (!config().capture_output) return;
  {
    std::lock_guard lock(pty_mu_);
    if (pty_logger_) return;
  }
  auto pty = infra::PtyLogger::create([this](std::string line) { on_captured_line(std::move(line)); });
  if (!pty) {
    QUON_LOG_ERROR(TRACER_LOG_TARGET, "Cannot capture the output: {}", pty.error().to_string());
    return;
  }
  std::lock_guard lock(pty_mu_);
  // The lock was free while the capture was being made, so another thread may have stored one
  // meanwhile; the stored one is kept.
  if (!pty_logger_) pty_logger_ = std::move(*pty);
}

// Called by the capture for each line. It must not take pty_mu_, because pause_threads ends the
// reader while holding that mutex.
void Tracer::on_captured_line(std::string line) {
  auto main = main_context();
  std::pair<db::Log, std::string> rec;
  {
    std::lock_guard lock(main->mutex);
    rec = main->context.create_log_impl({}, 21, std::move(line), {});
  }
  // With a console level of 20 the level 21 record is printed; with 50 it is only sent. Printing
  // comes first because the send moves the record away.
  if (rec.first.level >= console_level()) logger_->print_log(rec.first, rec.second);
  tele_->send_log(std::move(rec.first));
}

std::optional<db::Span> Tracer::setup_post_fork(std::string label, db::StringMap attribs) {
  db::Resource res = create_resource(label, std::move(attribs));
  tele_->send(TeleMessage::resource(res));

  std::shared_ptr<SharedTraceContext> main = main_context();
  // A plain lock could wait forever here, for an owner that the fork did not copy.
  std::unique_lock lock(main->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A thread of the parent held the main context at the fork; it does not
    // exist here, so its mutex stays locked. Continue on a copy under a new
    // mutex (nothing else runs in the child yet) and leave the old one be.
    auto fresh = std::make_shared<SharedTraceContext>(std::move(main->context));
    abandon(main);
    main = fresh;
    main_.store(main);
    lock = std::unique_lock(main->mutex);
  }
  TraceContext& c = main->context;
  std::optional<db::Span> continuation;
  if (!c.frames.empty()) {
    // A reference into frames, so everything needed from it is copied before the clear below. With
    // open frames of ids 1 and 2 and no parent set, the parent becomes 2 and the continuation
    // copies span 2's type, name and flags. A parent that is already set stays.
    const db::Span& top = c.frames.back().span;
    if (!c.parent_span_id) c.parent_span_id = top.id;
    continuation = db::Span::create(top.type, top.name);
    continuation->flags = top.flags;
  }
  c.frames.clear();
  c.current_frame = 0;
  c.txn_frame.reset();
  c.log_prefix = label;
  c.resource_id = res.id;
  lock.unlock();
  {
    std::lock_guard rlock(resource_mu_);
    resource_ = std::move(res);
  }
  (void)bind_shared_trace_context(main);
  // Not started here: the caller gets the span and decides when to open it.
  return continuation;
}

void Tracer::update_base_snapshot() {
  const infra::ResourceSnapshot s = infra::ResourceMonitor::snapshot();
  (void)with_trace_context([&](TraceContext& c) { c.update_base(s); });
}

}  // namespace quon::tracer
