// What a worker does with one test: the memory check, the test span, the
// package callbacks, the started and finished messages with their coverage,
// tiny-test batching, tests in forked children and the dependency-discovery
// run of a group.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "run/error.hpp"
#include "run/fork_guard.hpp"
#include "run/worker.hpp"
#include "tracer/trace_context.hpp"
#include "tracer/types/span_flags.hpp"

namespace quon::run {

using jobs::WorkerTask;
using scheduler::TaskFinishedMsg;

using scheduler::Worker2SchedMsg;
using tracer::SpanResult;

namespace {

// KILLED and NOT_SET are not failures here, so a caller that treats a dead or silent child as
// failed has to test for them itself, as discovery_phase does.
bool is_failure(SpanResult r) {
  return r == SpanResult::FAILED || r == SpanResult::ERROR || r == SpanResult::INTERNAL_ERROR;
}

// A byte that maps to no SpanResult reads as NOT_SET, which is_failure does not count.
SpanResult result_of(uint8_t byte) { return tracer::span_result_from_u8(byte).value_or(SpanResult::NOT_SET); }

// One write to a pipe may take just part of the data, so the loop goes on from where the last one
// stopped. EINTR is retried; any other error, or a write of zero bytes, gives up with the frame
// possibly half written.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What a forked test child handed back over its pipe: whole frames of a
// 4-byte host-order length and an encoded Worker2SchedMsg.
struct ChildReports {
  // Bytes received but not yet cut into messages. After take_frames at most one incomplete frame
  // is left, at the front.
  Bytes buf;
  std::vector<Worker2SchedMsg> msgs;

  // Cuts every whole frame off the front. With 10 bytes buffered and a first length of 3, that
  // frame ends at 7; the 3 bytes left cannot hold a length, so they stay for the next read. A
  // frame that does not decode is dropped, but its length still moves pos on, so the frames behind
  // it are still read.
  void take_frames() {
    size_t pos = 0;
    while (buf.size() - pos >= 4) {
      uint32_t len = 0;
      std::memcpy(&len, buf.data() + pos, 4);
      if (buf.size() - pos - 4 < len) break;
      auto m = Worker2SchedMsg::decode(std::span<const uint8_t>(buf).subspan(pos + 4, len));
      if (m) msgs.push_back(std::move(*m));
      pos += 4 + len;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(pos));
  }
};

// Reads the child's reports until it ends, then reaps it: the wait status.
int collect_child(pid_t pid, int fd, ChildReports& reports) {
  // A negative fd means there is no pipe: the loop then goes straight to a blocking waitpid.
  bool open = fd >= 0;
  for (;;) {
    if (open) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit lets the loop look at the child's state even when the pipe stays silent
      // but open, as it does when a grandchild inherited the write end.
      int ready = ::poll(&p, 1, 50);
      if (ready > 0) {
        uint8_t chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
          reports.buf.insert(reports.buf.end(), chunk, chunk + n);
          reports.take_frames();
          // Reading again before waiting keeps the pipe drained; a child blocked on a full pipe
          // could not exit.
          continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;  // every writer is gone
      }
    }
    int status = 0;
    // While the pipe is open this just looks, so reading can go on. Once it is closed there is
    // nothing left to read and the wait may block.
    pid_t r = ::waitpid(pid, &status, open ? WNOHANG : 0);
    if (r == pid) {
      // A grandchild may still hold the pipe: take what is there and stop.
      if (open) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // With O_NONBLOCK set, the read fails once the pipe is empty instead of waiting for the
        // grandchild to close its end.
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) reports.buf.insert(reports.buf.end(), chunk, chunk + n);
        reports.take_frames();
      }
      return status;
    }
    // Callers take -1 as a failed wait and read errno for the reason, so nothing may overwrite
    // errno on the way out.
    if (r < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

// The two baseline flags are dropped from the caller's bits and derived again from the selection.
// A baseline of 0 marks a new test, 4 selected of 10 marks a partial baseline, and 10 of 10 sets
// neither.
uint32_t test_span_flags(const WorkerTask& task, uint32_t extra) {
  uint32_t bits = tracer::SpanFlags(extra).with_coverage(1).bits() | tracer::SpanFlags::TXN;
  bits &= ~(FLAG_PARTIAL_BASELINE | FLAG_NEW_TEST);
  if (task.select.baseline_count == 0) {
    bits |= FLAG_NEW_TEST;
  } else if (task.select.selected_count < task.select.baseline_count) {
    bits |= FLAG_PARTIAL_BASELINE;
  }
  return bits;
}

// Reads back the exit code that run_forked_child made from the test's result. Codes 1 to 12 are
// result values; 0 and anything above 12 carry no result and give NOT_SET.
SpanResult forked_result(int status) {
  if (WIFSIGNALED(status)) return SpanResult::KILLED;
  if (WIFEXITED(status)) {
    int s = WEXITSTATUS(status);
    if (s >= 1 && s <= 12) return static_cast<SpanResult>(s);
  }
  return SpanResult::NOT_SET;
}

void Worker::memory_checkpoint() {
  auto now = std::chrono::steady_clock::now();
  // The time is noted before the other conditions, so a check that ends early for one of them also
  // uses up its interval.
  if (now - last_mem_check_ < intervals_.mem_check) return;
  last_mem_check_ = now;
  // A limit of 0 turns the check off. Threaded workers and forked test children skip it too.
  if (opts_.threaded || opts_.max_worker_mem_mb == 0 || child_pid_ != 0) return;
  auto kb = session_->private_memory_kb();
  if (!kb || !base_private_kb_) return;
  // What counts is the growth over the base figure, not the total: a base of 204800 kB and 512000
  // kB now give 300.0 MB.
  double mem_mb = (static_cast<double>(*kb) - static_cast<double>(*base_private_kb_)) / 1024.0;
  double limit = static_cast<double>(opts_.max_worker_mem_mb);
  if (mem_mb > limit) {
    log::log(log::WARNING, WORKER_LOG_TARGET,
             "Worker memory usage exceeded limit, restarting worker: mem={:.1f} > {:.1f}", mem_mb, limit);
    // The _exit that follows runs no destructors, so the session has to be closed explicitly
    // first.
    session_->close_session(SpanResult::KILLED);
    ::_exit(9);
  }
}

// Picks the way out by process. The worker itself writes to the hub connection; a forked child
// must not use that inherited connection and frames the message for its parent's pipe. A child
// without a pipe, as in discovery, drops the message and reports success.
hub::Result<void> Worker::send(const Worker2SchedMsg& msg) {
  if (child_pid_ == 0) return hub::client_send_msg(*conn_, msg);
  if (child_report_fd_ < 0) return {};
  // The first four bytes are reserved for the length, which is known once the message has been
  // encoded behind them. It counts the message without those four bytes, as take_frames expects.
  Bytes frame(4, 0);
  msg.encode_into(frame);
  uint32_t len = static_cast<uint32_t>(frame.size() - 4);
  std::memcpy(frame.data(), &len, 4);
  if (!write_all(child_report_fd_, frame)) {
    return std::unexpected(hub::Error::io(infra::ErrorKind::BrokenPipe, "writing to the worker's report pipe"));
  }
  return {};
}

void Worker::progress_line(SpanResult result, const db::Span& span, const WorkerTask& task) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_progress_ < intervals_.progress) return;
  last_progress_ = now;
  // run_test raises finished_ before it calls this, so the current test is included: 30 finished
  // with 90 queued shows 30/120=25.0%.
  uint64_t total = finished_ + queue_.size();
  double pct = total == 0 ? 100.0 : static_cast<double>(finished_) * 100.0 / static_cast<double>(total);
  log::log(opts_.quiet_item_log ? log::TRACE : log::INFO, WORKER_LOG_TARGET,
           "Worker item finished {} ({}/{}={:.1f}%) elapsed={:.1f}s in batch #{}: #{} {}", result, finished_, total,
           pct, static_cast<double>(span.elapsed) / 1e9, batch_no_, task.id, task.name);
}

// Runs one test in the current process, be it the worker or a forked child; child_pid_ decides
// which. The order is fixed: start the span, announce the test, run it, make sure this is still
// the same process, then send or hold the result. next is handed to the hooks as the name of the
// test to follow.
live::Result<SpanResult> Worker::run_test(const WorkerTask& task, uint32_t extra_flags,
                                          std::optional<std::string> next) {
  memory_checkpoint();
  db::Span span = db::Span::create("test", task.name);
  span.flags = test_span_flags(task, extra_flags);
  span.attempt = task.attempt;
  QUON_TRY(hooks_->start_test(task, std::move(span)));

  log::log(log::DEBUG, WORKER_LOG_TARGET, "Test started, attempt {}, #{} in batch #{} {}{}", task.attempt,
           count_in_batch_, batch_no_, task.name, task.select.start_note());
  // A forked child does not batch: it exits after its work, and its parent waits for the messages
  // on the pipe.
  bool batching = opts_.tiny_tests && child_pid_ == 0;
  // When batching, a started message goes out just when send_started_ asks for one, and sending it
  // clears the request.
  if (!batching || send_started_) {
    QUON_TRY_CTX(live::to_live(send(Worker2SchedMsg{Worker2SchedMsg::TaskStarted{task.id}}), from_hub),
                 "sending test started");
    send_started_ = false;
  }

  // The command thread serves the connection while the test runs; a
  // process the test forked never touches it (end_test checks the pid).
  begin_test();
  auto ran = hooks_->run_test(task, std::move(next));
  end_test();
  // The result is unwrapped after end_test, so the command thread's turn is ended even when the
  // hooks returned an error.
  auto out = QUON_TRY(std::move(ran));

  // A fork the test made itself has come back here: it must not go on as
  // this worker (or as this worker's own test child).
  pid_t expected = child_pid_ != 0 ? child_pid_ : pid_;
  // A fork copies the stored ids unchanged, while getpid gives the real one, so a mismatch exposes
  // a stray copy before it can send anything or touch the counters.
  if (::getpid() != expected) {
    log::log(log::WARNING, WORKER_LOG_TARGET, "Test had forked then returned, exiting now. worker_pid={} forked_pid={}",
             expected, ::getpid());
    ::_exit(0);
  }

  Bytes payload;
  if (!out.payload.empty()) {
    auto packed = QUON_TRY_CTX(live::to_live(core::compress_bytes(opts_.codec, out.payload), live::Error::from_infra),
                               "compressing test payload");
    payload = std::move(packed);
  }
  SpanResult result = result_of(out.span.result);
  ++finished_;
  if (is_failure(result)) ++failed_;
  progress_line(result, out.span, task);

  // Coverage takes one of three forms. A batched test carries none, because flush_batch sends it
  // once for the whole batch. A forked test carries its own collector, and any other test flushes
  // what the session has gathered.
  CoverageMsg cov = coverage::None{};
  if (batching) {
    cov = coverage::None{};
  } else if ((out.span.flags & FLAG_FORKED) != 0) {
    // The key is the span's type and name joined by a colon, such as test:name, and must match the
    // key under which the session filed the span.
    auto fat =
        QUON_TRY(live::to_live(session_->fat_collector(fmt::format("{}:{}", out.span.type, out.span.name), opts_.codec),
                               live::Error::from_infra));
    cov = coverage::FatCollector{std::move(fat)};
  } else {
    auto c = QUON_TRY(live::to_live(session_->flush_coverage(), live::Error::from_infra));
    cov = std::move(c);
  }

  TaskFinishedMsg msg;
  msg.task_id = task.id;
  msg.span = std::move(out.span);
  msg.payload = infra::encode(
      WorkerFinishedMsg{finished::TestFinished{std::move(cov), std::move(payload), static_cast<uint32_t>(::getpid())}});
  if (!batching) {
    QUON_TRY_CTX(live::to_live(send(Worker2SchedMsg{Worker2SchedMsg::TaskFinished{std::move(msg)}}), from_hub),
                 "sending test finished message");
  } else {
    finished_batch_.push_back(std::move(msg));
    // A failure leaves at once with what is held: a stop on the first
    // failures (-x, --maxfail) and a retry wait for it, and the tests after it
    // may run for long. Failures are few; passing tests still go in batches.
    if (is_failure(result) || std::chrono::steady_clock::now() - last_flush_ >= intervals_.flush) {
      QUON_TRY(flush_batch());
    }
  }
  return result;
}

// Sends the held results with one shared coverage payload. An empty batch returns early and leaves
// last_flush_ alone.
live::Result<void> Worker::flush_batch() {
  if (finished_batch_.empty()) return {};
  // Coverage is fetched before the results are moved out, so if this fails they are still in
  // finished_batch_.
  auto cov = QUON_TRY(live::to_live(session_->flush_coverage(), live::Error::from_infra));
  Worker2SchedMsg::FinishedBatch batch;
  batch.results = std::move(finished_batch_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
  // test is added.
  finished_batch_.clear();
  batch.payload = infra::encode(WorkerFinishedMsg{finished::BareCoverage{std::move(cov)}});
  QUON_TRY_CTX(live::to_live(send(Worker2SchedMsg{std::move(batch)}), from_hub), "sending batch finished");
  last_flush_ = std::chrono::steady_clock::now();
  return {};
}

// Returns twice, like fork itself: 0 in the child and the child's id in the worker.
live::Result<pid_t> Worker::fork_child() {
  // No thread of ours lives on into the fork: the command thread starts
  // again with the next test.
  stop_responder();
  // Just the calling thread exists in a forked child, so a lock held by another thread at that
  // moment would stay locked there. The tracer's threads are therefore stopped first.
  session_->stop_tracer_threads();
  auto pid = hooks_->fork("", std::nullopt);
  // Runs in both processes, and also when the fork failed, because the result is not looked at
  // until afterwards.
  session_->start_tracer_threads();
  return live::to_live(std::move(pid));
}

void Worker::run_forked_child(const WorkerTask& task, uint32_t flags, int report_fd) {
  // This must come before run_test: send, the memory check, batching and the stray-fork check all
  // go by child_pid_.
  child_pid_ = ::getpid();
  child_report_fd_ = report_fd;
  // These are copies of results the parent still holds and will send itself.
  finished_batch_.clear();
  {
    ForkGuard guard(3);
    auto r = run_test(task, flags, std::nullopt);
    if (r) {
      session_->stop_tracer_threads();
      // The result travels as the exit code for forked_result to read back. Values outside 1 to 12
      // leave as 0, which reads as NOT_SET.
      uint8_t code = tracer::to_u8(*r);
      ::_exit(code >= 1 && code <= 12 ? code : 0);
    }
    log::log(log::ERROR, WORKER_LOG_TARGET, "Forked test {} failed: {}", task.name, r.error());
  }  // the guard ends the child with status 3
  __builtin_unreachable();
}

// Runs the test in a child and waits for it. With report set, the child's messages come back over
// a pipe and go on to the hub; without it, as in discovery, the exit status is the whole answer
// and no counter changes.
live::Result<SpanResult> Worker::run_test_forked(const WorkerTask& task, uint32_t flags, bool report) {
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps programs started by the test from holding the write end open.
  if (report && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(live::Error::from_errno(errno, "creating the forked test's report pipe"));
  }
  auto pid = fork_child();
  if (!pid) {
    if (report) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return std::unexpected(pid.error());
  }
  if (*pid == 0) {
    if (report) ::close(pipe_fds[0]);
    run_forked_child(task, flags | FLAG_FORKED, report ? pipe_fds[1] : -1);
  }
  // The parent's copy of the write end has to go, or the read would not see end of file when the
  // child exits.
  if (report) ::close(pipe_fds[1]);
  ChildReports reports;
  int status = collect_child(*pid, report ? pipe_fds[0] : -1, reports);
  if (report) ::close(pipe_fds[0]);
  if (status == -1) {
    return std::unexpected(live::Error::from_errno(errno, "waiting for the forked test"));
  }
  SpanResult result = forked_result(status);
  std::string error;
  if (WIFSIGNALED(status)) {
    error = fmt::format("Forked child killed by signal {}", WTERMSIG(status));
    log::log(log::WARNING, WORKER_LOG_TARGET, "{}", error);
  } else if (!WIFEXITED(status)) {
    error = fmt::format("Forked child exited with unexpected status: {}", status);
    log::log(log::WARNING, WORKER_LOG_TARGET, "{}", error);
  }
  if (!report) return result;

  // Forward what the child reported; report the test ourselves when it could not.
  bool started = false;
  std::optional<SpanResult> reported;
  for (auto& m : reports.msgs) {
    if (m.get_if<Worker2SchedMsg::TaskStarted>()) started = true;
    if (auto* f = m.get_if<Worker2SchedMsg::TaskFinished>()) reported = result_of(f->msg.span.result);
    QUON_TRY_CTX(live::to_live(hub::client_send_msg(*conn_, m), from_hub), "sending test finished message");
  }
  // A child can die after its started message, so started and reported are tracked apart.
  if (!reported) {
    // The exit status of a child that never reported is not a test result.
    result = WIFSIGNALED(status) ? SpanResult::KILLED : SpanResult::ERROR;
    if (error.empty())
      error = fmt::format("Forked test child ended with exit status {} before reporting", WEXITSTATUS(status));
  }
  // The child raised its own copies of these counters, so the worker counts the test here.
  ++finished_;
  if (is_failure(reported.value_or(result))) ++failed_;
  if (reported) return *reported;
  // Without a started message from the child, one is sent first, so that the hub sees a start
  // before the finish.
  if (!started) {
    QUON_TRY_CTX(
        live::to_live(hub::client_send_msg(*conn_, Worker2SchedMsg{Worker2SchedMsg::TaskStarted{task.id}}), from_hub),
        "sending test started");
  }
  TaskFinishedMsg msg;
  msg.task_id = task.id;
  // The child's span died with it, so a new one is built that carries the flags, attempt, result
  // and error text.
  msg.span = db::Span::create("test", task.name);
  msg.span.flags = test_span_flags(task, flags | FLAG_FORKED);
  msg.span.attempt = task.attempt;
  msg.span.result = tracer::to_u8(result);
  msg.span.error = std::move(error);
  msg.payload =
      infra::encode(WorkerFinishedMsg{finished::TestFinished{coverage::None{}, {}, static_cast<uint32_t>(*pid)}});
  QUON_TRY_CTX(
      live::to_live(hub::client_send_msg(*conn_, Worker2SchedMsg{Worker2SchedMsg::TaskFinished{std::move(msg)}}),
                    from_hub),
      "sending test finished message");
  return result;
}

// ---------------------------------------------------------------------------
// Dependency discovery.

live::Result<std::pair<SpanResult, bool>> Worker::discovery_phase(const WorkerTask& d, bool reverse) {
  // Runs each test of the group in its own child, in the given order, and stops at the first
  // failure. The pair holds the result and whether the phase failed; an empty group passes with
  // OK.
  const uint32_t flags = reverse ? (FLAG_FORKED | FLAG_REVERSE) : FLAG_FORKED;
  db::Span span = db::Span::create(reverse ? "discovery.reverse" : "discovery.forked", d.name);
  span.flags = flags;
  bool opened = tracer::TraceContext::start_span(std::move(span)).has_value();
  bool flaky = false;
  const size_t n = d.children.size();
  for (size_t k = 0; k < n; ++k) {
    // With three children, reverse takes indexes 2, 1, 0. The task is copied, so the raised
    // attempt limit does not reach the group.
    WorkerTask test = d.children[reverse ? n - 1 - k : k];
    test.max_attempts = 3;
    auto r = QUON_TRY(run_test_forked(test, flags, false));
    if (r == SpanResult::OK_FLAKY) flaky = true;
    // A child that was killed or left no usable exit code also fails the phase.
    if (is_failure(r) || r == SpanResult::KILLED || r == SpanResult::NOT_SET) {
      if (opened) (void)tracer::TraceContext::finish_span(SpanResult::FAILED);
      return std::pair{SpanResult::FAILED, true};
    }
  }
  SpanResult result = flaky ? SpanResult::OK_FLAKY : SpanResult::OK;
  if (opened) (void)tracer::TraceContext::finish_span(result);
  return std::pair{result, false};
}

// Runs the whole group in order inside one child, so a test sees the state that earlier ones left
// in the process. Exit codes tell the parent the outcome: 0 all passed, 1 passed but flaky, 2 a
// test failed, 9 a test could not be run.
live::Result<SpanResult> Worker::discovery_inproc(const WorkerTask& d) {
  auto pid = QUON_TRY(fork_child());
  if (pid == 0) {
    child_pid_ = ::getpid();
    child_report_fd_ = -1;
    finished_batch_.clear();
    {
      ForkGuard guard(9);
      bool opened = tracer::TraceContext::start_span(db::Span::create("discovery.inproc", d.name)).has_value();
      bool flaky = false;
      size_t i = 0;
      for (; i < d.children.size(); ++i) {
        auto next = i + 1 < d.children.size() ? std::optional<std::string>(d.children[i + 1].name) : std::nullopt;
        auto r = run_test(d.children[i], 0, std::move(next));
        if (!r) {
          log::log(log::ERROR, WORKER_LOG_TARGET, "Discovery test {} failed: {}", d.children[i].name, r.error());
          break;  // the guard ends the child with status 9
        }
        if (*r == SpanResult::OK_FLAKY) flaky = true;
        if (is_failure(*r)) {
          if (opened) (void)tracer::TraceContext::finish_span(SpanResult::FAILED);
          session_->stop_tracer_threads();
          ::_exit(2);
        }
      }
      // After the break i is still below the size, so this is skipped and the guard ends the
      // child.
      if (i == d.children.size()) {
        if (opened) (void)tracer::TraceContext::finish_span(flaky ? SpanResult::OK_FLAKY : SpanResult::OK);
        session_->stop_tracer_threads();
        ::_exit(flaky ? 1 : 0);
      }
    }
    __builtin_unreachable();
  }
  ChildReports none;
  int status = collect_child(pid, -1, none);
  if (status == -1) return std::unexpected(live::Error::from_errno(errno, "waiting for the discovery child"));
  if (WIFSIGNALED(status)) {
    log::log(log::WARNING, WORKER_LOG_TARGET, "Forked child killed by signal {}", WTERMSIG(status));
  } else if (!WIFEXITED(status)) {
    log::log(log::WARNING, WORKER_LOG_TARGET, "Forked child exited with unexpected status: {}", status);
  }
  // Codes other than 0 and 1, and death by a signal, all count as an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return SpanResult::OK;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return SpanResult::OK_FLAKY;
  return SpanResult::ERROR;
}

// Goes from the strictest run to the loosest and stops at the first that passes. Passing in
// reverse, each test in its own child, means no dependencies. Passing just in forward order means
// external ones, since no process state is shared. Passing just within one process means
// in-process ones, and failing there too means broken.
live::Result<void> Worker::run_discovery(const WorkerTask& d) {
  db::Span batch = db::Span::create("discovery.batch", d.name);
  bool opened = tracer::TraceContext::start_span(batch).has_value();
  DiscoveryGroupResult group{d.name, static_cast<uint32_t>(d.children.size()), true,
                             DepGroupClassification::NoDependencies};
  SpanResult result = SpanResult::OK;

  auto reverse = QUON_TRY(discovery_phase(d, true));
  if (!reverse.second) {
    result = reverse.first;
  } else {
    auto forked = QUON_TRY(discovery_phase(d, false));
    if (!forked.second) {
      result = forked.first;
      group.classification = DepGroupClassification::ExternalDeps;
    } else {
      auto inproc = QUON_TRY(discovery_inproc(d));
      result = inproc;
      group.classification =
          result == SpanResult::ERROR ? DepGroupClassification::Broken : DepGroupClassification::InProcDeps;
      // Splitting is refused just for a broken group; the other outcomes leave it allowed.
      group.allow_split = result != SpanResult::ERROR;
    }
  }

  // The tracer owns an opened span, so attributes go through it and the finished span replaces the
  // local copy. If opening failed, the local span is filled in by hand so the message still
  // carries the result.
  if (opened) {
    for (auto& [k, v] : group.to_attrs()) tracer::TraceContext::set_current_span_attrib(k, v);
    if (auto frame = tracer::TraceContext::finish_span(result)) batch = std::move(frame->span);
  } else {
    for (auto& [k, v] : group.to_attrs()) batch.attribs[k] = v;
    batch.result = tracer::to_u8(result);
  }
  TaskFinishedMsg msg;
  msg.task_id = d.id;
  msg.span = std::move(batch);
  msg.payload = infra::encode(WorkerFinishedMsg{finished::DiscoveryResult{
      DiscoveryTaskResult{d.id.index, group.group_name, group.test_count, group.allow_split, group.classification}}});
  QUON_TRY_CTX(live::to_live(send(Worker2SchedMsg{Worker2SchedMsg::TaskFinished{std::move(msg)}}), from_hub),
               "sending discovery finished");
  return {};
}

}  // namespace quon::run
