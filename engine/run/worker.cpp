// The worker's start, its main loop and its handling of the master's
// commands. Running one test, the forked and discovery runs and the coverage
// are in worker_exec.cpp.
#include "run/worker.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "run/error.hpp"
#include "run/hello_messages.hpp"
#include "tracer/trace_context.hpp"

namespace quon::run {

using jobs::WorkerTask;
using jobs::WorkerTaskKind;
using scheduler::Sched2WorkerMsg;

using scheduler::Worker2SchedMsg;
using tracer::SpanResult;

namespace {

// Offsets, hex values and printable characters, 16 bytes a line.
std::string hex_dump(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t off = 0; off < bytes.size(); off += 16) {
    out += fmt::format("{:08x}  ", off);
    std::string text;
    for (size_t i = off; i < off + 16; ++i) {
      if (i < bytes.size()) {
        out += fmt::format("{:02x} ", bytes[i]);
        text += (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? static_cast<char>(bytes[i]) : '.';
      } else {
        out += "   ";
      }
    }
    out += " |" + text + "|\n";
  }
  return out;
}

// The master's hello reply; without a stop descriptor a plain blocking read.
live::Result<hub::ReadResult> read_hello_reply(hub::ClientConn& conn, int stop_fd) {
  if (stop_fd < 0) {
    auto reply = QUON_TRY(live::to_live(conn.read(std::nullopt), from_hub));
    return reply;
  }
  for (;;) {
    // A frame already in the connection's buffers does not wake the poll.
    auto reply = QUON_TRY(live::to_live(conn.read(std::chrono::milliseconds(0)), from_hub));
    if (!reply.is_no_data()) return reply;
    pollfd fds[2] = {{conn.as_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          live::Error::other(fmt::format("waiting for worker hello reply: {}", infra::os_error_text(errno))));
    }
    if (fds[1].revents != 0)
      return std::unexpected(live::Error::master_down("vassal closed while waiting for worker hello reply"));
  }
}

}  // namespace

Worker::Worker(std::shared_ptr<WorkerSession> session, uint64_t worker_num, std::unique_ptr<hub::ClientConn> conn,
               std::shared_ptr<WorkerHooks> hooks, WorkerOptions opts, WorkerIntervals intervals)
    : session_(std::move(session)),
      conn_(std::move(conn)),
      hooks_(std::move(hooks)),
      worker_num_(worker_num),
      pid_(::getpid()),
      opts_(opts),
      intervals_(intervals) {
  created_at_ = last_flush_ = last_mem_check_ = last_progress_ = std::chrono::steady_clock::now();
}

live::Result<std::unique_ptr<Worker>> Worker::create(std::shared_ptr<WorkerSession> session, uint64_t n,
                                                     uint64_t generation, std::unique_ptr<hub::ClientConn> conn,
                                                     std::shared_ptr<WorkerHooks> hooks, bool fork_mode,
                                                     WorkerIntervals intervals, int stop_fd) {
  auto reply = QUON_TRY(read_hello_reply(*conn, stop_fd));
  if (reply.is_no_data()) return std::unexpected(live::Error::other("no data in worker hello reply"));
  if (reply.is_closed()) return std::unexpected(live::Error::master_down("waiting for worker hello reply"));
  auto closing = QUON_TRY_CTX(live::to_live(decode_worker_hello_reply(reply.payload), live::Error::encoding),
                              "parsing worker hello reply");
  if (closing) return std::unexpected(live::Error::master_down("already closed in hello reply"));

  WorkerOptions opts = session->start(fork_mode);
  std::string name = generation == 1 ? fmt::format("jw{}", n) : fmt::format("jw{}.{}", n, generation);
  if (!fork_mode) (void)tracer::TraceContext::init_threaded_child(name);
  log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{}.{} inited, threaded={}", n, generation, !fork_mode);
  auto w =
      std::unique_ptr<Worker>(new Worker(std::move(session), n, std::move(conn), std::move(hooks), opts, intervals));
  if (fork_mode) w->base_private_kb_ = w->session_->private_memory_kb();
  w->stop_fd_ = stop_fd;
  return w;
}

live::Result<void> Worker::run() {
  if (auto init = hooks_->init_worker(worker_num_); !init) {
    std::string text = init.error().to_string();
    log::log(log::ERROR, WORKER_LOG_TARGET, "init_worker failed: {}", text);
    (void)hub::client_send_msg(*conn_, Worker2SchedMsg::init_failed(text));
    return std::unexpected(live::Error::init_failed());
  }
  live::Result<void> outcome = run_loop();

  if (auto r = flush_batch(); !r) log::log(log::ERROR, WORKER_LOG_TARGET, "Error flushing final batch: {}", r.error());
  if (!std::exchange(hooks_closed_, true)) {
    if (auto r = hooks_->close_worker(); !r)
      log::log(log::ERROR, WORKER_LOG_TARGET, "Error closing worker hooks: {}", r.error());
  }

  SpanResult result = SpanResult::OK;
  if (outcome) {
    result = failed_ != 0 ? SpanResult::FAILED : SpanResult::OK;
  } else if (outcome.error().kind() == live::Error::Kind::Signaled) {
    result = SpanResult::KILLED;
    log::log(log::INFO, WORKER_LOG_TARGET, "Worker #{}: killed by signal, exiting now", worker_num_);
  } else {
    result = SpanResult::ERROR;
    log::log(log::ERROR, WORKER_LOG_TARGET, "Error in worker: {}", outcome.error());
  }
  stop_responder();
  log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{} finished with result={}, flushing tracer and shutting down.",
           worker_num_, result);
  tracer::TraceContext::close(result);
  if (!opts_.threaded) session_->stop_tracer_threads();
  return outcome;
}

live::Result<void> Worker::run_loop() {
  if (auto r = poll_commands(); !r) return r;
  for (;;) {
    if (closed_) return {};
    if (!queue_.empty()) {
      WorkerTask task = take_front();
      took_task_ = true;
      // Before the last queued task the held finish reports go out: the
      // master then knows which task runs, and takes the last one for an
      // idle worker only while it has not started here.
      if (queue_.empty()) {
        if (auto r = flush_batch(); !r) return r;
      }
      if ((task.kind == WorkerTaskKind::Test || task.kind == WorkerTaskKind::Group) && !batch_span_open_) {
        open_batch_span(task);
      }
      switch (task.kind) {
        case WorkerTaskKind::Generic:
          log::log(log::WARNING, WORKER_LOG_TARGET, "Generic task type not implemented: {}", task.name);
          break;
        case WorkerTaskKind::Test: {
          ++count_in_batch_;
          QUON_TRY(run_test(task, 0, next_test_name()));
          break;
        }
        case WorkerTaskKind::Group:
          if (auto r = run_group(task); !r) return r;
          break;
        case WorkerTaskKind::Discovery:
          if (auto r = run_discovery(task); !r) return r;
          break;
      }
      if (queue_.empty()) {
        log::log(log::INFO, WORKER_LOG_TARGET, "finished test batch");
        close_batch_span();
      }
    }
    if (auto r = poll_commands(); !r) return r;
  }
}

std::optional<WorkerTask> Worker::pop_task() {
  if (queue_.empty()) return std::nullopt;
  return take_front();
}

WorkerTask Worker::take_front() {
  // The command thread is not serving between tests: no lock.
  WorkerTask t = std::move(queue_.front());
  queue_.pop_front();
  front_claimed_ = false;
  return t;
}

std::optional<std::string> Worker::next_test_name() const {
  if (queue_.empty()) return std::nullopt;
  const WorkerTask& next = queue_.front();
  switch (next.kind) {
    case WorkerTaskKind::Test: return next.name;
    case WorkerTaskKind::Group:
    case WorkerTaskKind::Discovery:
      if (next.children.empty()) return std::nullopt;
      return next.children.front().name;
    case WorkerTaskKind::Generic: return std::nullopt;
  }
  return std::nullopt;
}

void Worker::open_batch_span(const WorkerTask& task) {
  (void)tracer::TraceContext::start_span(
      db::Span::create("test.batch", fmt::format("jw{}.b{}", worker_num_, batch_no_)));
  batch_span_open_ = true;
  ++batch_no_;
  log::log(log::INFO, WORKER_LOG_TARGET, "started batch for worker #{} item: {}", worker_num_, task.name);
}

void Worker::close_batch_span() {
  if (batch_span_open_) (void)tracer::TraceContext::finish_span(SpanResult::OK);
  batch_span_open_ = false;
  count_in_batch_ = 0;
}

live::Result<void> Worker::run_group(const WorkerTask& group) {
  log::log(log::DEBUG, WORKER_LOG_TARGET, "Group started: {} ({} tests)", group.name, group.children.size());
  db::Span row = db::Span::create("test.batch", group.name);
  bool opened = tracer::TraceContext::start_span(row).has_value();
  for (size_t i = 0; i < group.children.size(); ++i) {
    if (auto r = poll_commands(); !r) return r;
    if (closed_) return {};
    ++count_in_batch_;
    const WorkerTask& test = group.children[i];
    log::log(log::DEBUG, WORKER_LOG_TARGET, "Batch test started, attempt {}, #{} in batch #{}", test.attempt,
             count_in_batch_, batch_no_);
    // After the last one, the test at the front of the queue now: a steal
    // or an assignment read between the group's tests changes it.
    group_next_ = i + 1 < group.children.size() ? std::optional<std::string>(group.children[i + 1].name) : std::nullopt;
    auto next = group_next_ ? group_next_ : next_test_name();
    auto ran = run_test(test, 0, std::move(next));
    group_next_.reset();
    QUON_TRY(std::move(ran));
  }
  if (opened) {
    if (auto frame = tracer::TraceContext::finish_span(SpanResult::OK)) row = std::move(frame->span);
  } else {
    row.result = tracer::to_u8(SpanResult::OK);
  }
  scheduler::TaskFinishedMsg msg;
  msg.task_id = group.id;
  msg.span = std::move(row);
  msg.payload = infra::encode(WorkerFinishedMsg{finished::BatchEnd{}});
  QUON_TRY_CTX(live::to_live(send(Worker2SchedMsg{Worker2SchedMsg::TaskFinished{std::move(msg)}}), from_hub),
               "sending batch finished");
  return {};
}

live::Result<void> Worker::poll_commands() {
  session_->kick_watchdog(WORKER_WATCHDOG);
  // What the command thread did during the last test comes first: a steal
  // that emptied the queue ends the batch, as one read here would.
  if (std::exchange(stolen_dry_, false) && queue_.empty()) {
    close_batch_span();
    if (auto r = hooks_->finish_batch(); !r) return r;
  }
  while (!stashed_.empty()) {
    auto got = std::move(stashed_.front());
    stashed_.pop_front();
    if (!got) {
      log::log(log::INFO, WORKER_LOG_TARGET, "Worker #{} failed to read: {}", worker_num_, got.error().to_string());
      return std::unexpected(from_hub(got.error()));
    }
    if (got->is_closed()) {
      log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{} connection closed by master", worker_num_);
      closed_ = true;
      return {};
    }
    if (auto r = handle_command(got->payload); !r) return r;
  }
  for (;;) {
    auto got = conn_->read(std::chrono::steady_clock::duration::zero());
    if (!got) {
      log::log(log::INFO, WORKER_LOG_TARGET, "Worker #{} failed to read: {}", worker_num_, got.error().to_string());
      return std::unexpected(from_hub(got.error()));
    }
    if (got->is_no_data()) {
      if (!queue_.empty()) return {};
      if (!requested_) {
        if (auto r = flush_batch(); !r) return r;
        requested_ = true;
        log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{} requesting work, assigned={} finished={}", worker_num_,
                 queue_.size(), finished_);
        if (auto r = send(Worker2SchedMsg{Worker2SchedMsg::RequestWork{finished_, assigned_}}); !r) {
          log::log(log::ERROR, WORKER_LOG_TARGET, "Failed to send request work message: {}", r.error().to_string());
          return std::unexpected(from_hub(r.error()).context("sending request work"));
        }
      }
      if (stop_fd_ < 0) {
        got = conn_->read(intervals_.idle_wait);
      } else {
        auto stop = QUON_TRY(wait_idle());
        if (stop) {
          log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{} asked to stop by its vassal while idle", worker_num_);
          closed_ = true;
          return {};
        }
        got = conn_->read(std::chrono::steady_clock::duration::zero());
      }
      if (!got) {
        log::log(log::INFO, WORKER_LOG_TARGET, "Worker #{} failed blocking read: {}", worker_num_,
                 got.error().to_string());
        return std::unexpected(from_hub(got.error()));
      }
      if (got->is_no_data()) return {};
    }
    if (got->is_closed()) {
      log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{} connection closed by master", worker_num_);
      closed_ = true;
      return {};
    }
    if (auto r = handle_command(got->payload); !r) return r;
  }
}

uint64_t Worker::give_up(uint64_t k) {
  const size_t stealable = queue_.size() - (front_claimed_ && !queue_.empty() ? 1 : 0);
  const uint64_t given = std::min<uint64_t>(k, stealable);
  queue_.erase(queue_.end() - static_cast<ptrdiff_t>(given), queue_.end());
  finished_ += given;
  return given;
}

// ---------------------------------------------------------------------------
// The command thread.
//
// The worker's thread hands it the connection for the length of one test
// (`begin_test` .. `end_test`, two uncontended lock round trips; the
// thread is not woken for it). The thread wakes every `answer_wait`; when it
// finds the same test running as at its previous look, that test has run at
// least that long and the thread serves the connection until the test ends:
// a steal it answers at once, anything else it keeps, unread beyond, for the
// worker's thread. Short tests never meet it, and a worker of tiny tests
// answers its steals between tests as before.

namespace {
// The worker whose test runs on this thread (threaded workers run side by
// side in one process).
thread_local Worker* running_worker = nullptr;
}  // namespace

live::Result<bool> send_test_progress(std::span<const uint8_t> payload) {
  Worker* w = running_worker;
  if (w == nullptr) return false;
  return w->send_progress(payload);
}

std::optional<std::string> claim_next_test() {
  Worker* w = running_worker;
  if (w == nullptr) return std::nullopt;
  if (w->group_next_) return w->group_next_;
  // The command thread may be answering a steal right now.
  std::lock_guard lock(w->cmd_mu_);
  auto next = w->next_test_name();
  w->front_claimed_ = next.has_value();
  return next;
}

live::Result<bool> Worker::send_progress(std::span<const uint8_t> payload) {
  if (child_pid_ != 0 || ::getpid() != pid_ || conn_ == nullptr) return false;
  auto packed = QUON_TRY_CTX(live::to_live(core::compress_bytes(opts_.codec, payload), live::Error::from_infra),
                             "compressing test progress");
  Worker2SchedMsg msg{
      Worker2SchedMsg::Ext{infra::encode(WorkerFinishedMsg{finished::TestProgress{std::move(packed)}})}};
  std::lock_guard lock(cmd_mu_);
  QUON_TRY_CTX(live::to_live(hub::client_send_msg(*conn_, msg), from_hub), "sending test progress");
  return true;
}

void Worker::begin_test() {
  if (child_pid_ == 0 && ::getpid() == pid_) running_worker = this;
  if (intervals_.answer_wait <= std::chrono::steady_clock::duration::zero()) return;
  // Never in a child the worker forked for a test: the connection is the
  // worker's.
  if (child_pid_ != 0 || ::getpid() != pid_) return;
  if (!responder_.joinable()) start_responder();
  std::lock_guard lock(cmd_mu_);
  in_test_ = true;
  ++test_seq_;
}

void Worker::start_responder() {
  // Signals sent to the process are the test's thread's: a Ctrl-C must
  // interrupt the test's sleep or read, not wake this thread. Faults in
  // the thread itself still reach the crash handler.
  sigset_t all, old;
  ::sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::sigdelset(&all, sig);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  responder_ = std::thread([this] { responder_main(); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool pause_test_threads() {
  Worker* w = running_worker;
  if (w == nullptr || !w->responder_.joinable() || ::getpid() != w->pid_) return false;
  w->stop_responder();
  w->responder_paused_ = true;
  return true;
}

void resume_test_threads() {
  Worker* w = running_worker;
  if (w == nullptr || !w->responder_paused_ || ::getpid() != w->pid_) return;
  w->responder_paused_ = false;
  if (!w->responder_.joinable()) w->start_responder();
}

void Worker::end_test() {
  if (running_worker == this) running_worker = nullptr;
  if (!responder_.joinable() || ::getpid() != pid_) return;
  std::vector<ServedSteal> served;
  {
    std::lock_guard lock(cmd_mu_);
    in_test_ = false;
    served.swap(served_);
  }
  for (const auto& st : served) {
    if (st.given == st.queue_len) stolen_dry_ = true;
    if (st.asked >= st.queue_len) {
      log::log(log::INFO, WORKER_LOG_TARGET, "Worker #{} got steal op for already finished tests: {} stolen, {} left",
               worker_num_, st.asked, st.queue_len);
    }
    log::log(log::INFO, WORKER_LOG_TARGET, "Got steal op during a test, n_stolen={} finished={}", st.given, finished_);
  }
}

void Worker::stop_responder() {
  if (!responder_.joinable() || ::getpid() != pid_) return;
  {
    std::lock_guard lock(cmd_mu_);
    responder_stop_ = true;
  }
  cmd_cv_.notify_all();
  responder_.join();
  responder_ = std::thread();
  std::lock_guard lock(cmd_mu_);
  responder_stop_ = false;
}

Worker::~Worker() { stop_responder(); }

bool Worker::serve_frame(std::span<const uint8_t> bytes) {
  auto msg = scheduler::Sched2WorkerView::decode(bytes);
  if (!msg) return false;
  const auto* steal = msg->get_if<Sched2WorkerMsg::StealWork>();
  if (steal == nullptr) return false;
  ServedSteal st{steal->count, 0, queue_.size()};
  st.given = give_up(steal->count);
  // A failed send is left to the worker's thread: the connection is broken
  // and its next read or send says so.
  (void)hub::client_send_msg(*conn_, Worker2SchedMsg{Worker2SchedMsg::StealAnswer{st.given}});
  served_.push_back(st);
  return true;
}

void Worker::responder_main() {
  const auto tick = intervals_.answer_wait;
  const int tick_ms = static_cast<int>(
      std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tick).count(), 1, 1000));
  std::unique_lock lock(cmd_mu_);
  uint64_t seen = 0;
  while (!responder_stop_) {
    cmd_cv_.wait_for(lock, tick, [&] { return responder_stop_; });
    if (responder_stop_) break;
    if (!in_test_ || test_seq_ != seen) {
      seen = test_seq_;
      continue;
    }
    // The same test as a tick ago: serve until it ends, unless a frame for
    // the worker's thread is waiting, after which nothing more is read.
    while (!responder_stop_ && in_test_ && test_seq_ == seen && stashed_.empty()) {
      auto got = conn_->read(std::chrono::steady_clock::duration::zero());
      if (got && got->is_data()) {
        if (!serve_frame(got->payload)) stashed_.push_back(std::move(got));
        continue;
      }
      if (!got || got->is_closed()) {
        stashed_.push_back(std::move(got));
        break;
      }
      // Nothing yet: wait for the socket without the lock, so that the
      // test's end never waits for us.
      const int fd = conn_->as_fd();
      lock.unlock();
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, tick_ms);
      lock.lock();
    }
  }
}

live::Result<bool> Worker::wait_idle() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(intervals_.idle_wait).count();
  for (;;) {
    pollfd fds[2] = {{conn_->as_fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          live::Error::other(fmt::format("waiting for the master: {}", infra::os_error_text(errno))));
    }
    // The master's frames first: its close or its work is never dropped.
    if (fds[0].revents != 0) return false;
    return fds[1].revents != 0;
  }
}

live::Result<void> Worker::handle_command(std::span<const uint8_t> bytes) {
  // Read in place: the frame outlives this call; queued tasks are copied out.
  auto msg = scheduler::Sched2WorkerView::decode(bytes);
  if (!msg) {
    log::log(log::ERROR, WORKER_LOG_TARGET, "Worker #{} failed to deserialize command: {}, hexdump:\n{}", worker_num_,
             msg.error().to_string(), hex_dump(bytes));
    return std::unexpected(live::Error::encoding(msg.error()).context("deserializing worker command"));
  }
  if (auto* a = msg->get_if<scheduler::Sched2WorkerView::AssignWork>()) {
    log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{} received work batch: {} items, first={}", worker_num_,
             a->tasks.size(), a->tasks.empty() ? std::string_view() : a->tasks.front().name);
    if (auto r = flush_batch(); !r) return r;
    requested_ = false;
    send_started_ = true;
    ++assigned_;
    for (const auto& t : a->tasks) queue_.push_back(t.to_owned());
  } else if (auto* s = msg->get_if<Sched2WorkerMsg::StealWork>()) {
    if (auto r = flush_batch(); !r) return r;
    const size_t len = queue_.size();
    const uint64_t given = give_up(s->count);
    if (s->count >= len) {
      log::log(log::INFO, WORKER_LOG_TARGET, "Worker #{} got steal op for already finished tests: {} stolen, {} left",
               worker_num_, s->count, len);
    }
    log::log(log::INFO, WORKER_LOG_TARGET, "Got steal op, n_stolen={} finished={}", given, finished_);
    if (auto r = send(Worker2SchedMsg{Worker2SchedMsg::StealAnswer{given}}); !r) {
      return std::unexpected(from_hub(r.error()).context("sending steal answer"));
    }
    if (queue_.empty()) {
      close_batch_span();
      if (auto r = hooks_->finish_batch(); !r) return r;
    }
  } else if (msg->get_if<Sched2WorkerMsg::SetAffinity>()) {
    // The master's CPU list: not used.
  } else if (auto* e = msg->get_if<scheduler::Sched2WorkerView::Ext>()) {
    auto cmd = infra::decode<WorkerCommandMsg>(e->data);
    if (!cmd) {
      log::log(log::ERROR, WORKER_LOG_TARGET, "Worker #{} received unexpected Ext message ({} bytes)", worker_num_,
               e->data.size());
      return {};
    }
    return close_early();
  }
  return {};
}

live::Result<void> Worker::close_early() {
  // Work queued after the run's end is not expected; the hooks then close
  // at the worker's end, as before.
  if (queue_.empty() && !std::exchange(hooks_closed_, true)) {
    log::log(log::DEBUG, WORKER_LOG_TARGET, "Worker #{} closing its hooks before the run ends", worker_num_);
    // The teardown's errors go to the master as test progress.
    const bool own = child_pid_ == 0 && ::getpid() == pid_;
    if (own) running_worker = this;
    auto r = hooks_->close_worker();
    if (own) running_worker = nullptr;
    if (!r) log::log(log::ERROR, WORKER_LOG_TARGET, "Error closing worker hooks: {}", r.error());
  }
  QUON_TRY(flush_batch());
  // A worker that ran nothing holds the program graph the vassal sent with
  // its collection, and no test's coverage: the master has all of it.
  CoverageMsg cov = coverage::None{};
  if (took_task_) cov = QUON_TRY(live::to_live(session_->flush_coverage(), live::Error::from_infra));
  Worker2SchedMsg msg{Worker2SchedMsg::Ext{infra::encode(WorkerFinishedMsg{finished::Closed{std::move(cov)}})}};
  QUON_TRY_CTX(live::to_live(send(std::move(msg)), from_hub), "sending worker closed");
  return {};
}

}  // namespace quon::run
