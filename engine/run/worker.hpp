// Worker: runs tests handed out by the master's job scheduler.
//
// A worker is a forked process (or an interpreter thread) with its own hub
// connection under the worker key of its number. It asks for work, receives
// batches, gives back what the scheduler steals, runs each test through the
// package's `WorkerHooks`, and reports every start and finish with the
// coverage the master needs: the whole program graph once, deltas after, or
// for a test run in a child forked for it, that test's fat collector.
//
//   auto w = Worker::create(session, n, generation, std::move(conn), hooks);  // hello sent by the caller
//   auto r = w->run();   // until the master closes the connection or an error
//
// Tests in a child of their own (`run_test_forked`, the dependency-discovery
// phases): the child never speaks on the worker's hub connection, which
// belongs to the worker process. It hands its start and finish messages to
// the worker over a pipe made for it, and its result through its exit status;
// the worker forwards the messages and, when the child died or failed before
// it reported, reports the test itself (KILLED for a signal, ERROR for a
// failure inside the child, else the exit status's result).
//
// Threads: every operation runs on the worker's own thread, but one. While a
// test runs for longer than `WorkerIntervals::answer_wait`, a command thread
// of the worker reads the master's commands in its place, so that a steal is
// answered while the victim is deep in a long test and the thief does not
// wait for it. That thread answers StealWork itself (it edits the queue
// under `cmd_mu_`, which the worker's thread holds for nothing else while the
// test runs) and leaves every other command, in order, to the worker's
// thread once the test has ended; it never calls into Python, the tracer or
// the package.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/traits.hpp"
#include "jobs/worker_task.hpp"
#include "live/error.hpp"
#include "run/messages.hpp"
#include "run/session_api.hpp"
#include "run/worker_session.hpp"
#include "scheduler/protocol.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::run {

inline constexpr std::string_view WORKER_LOG_TARGET = "quon_engine::worker";

// Span flag bits the worker sets on test spans.
inline constexpr uint32_t FLAG_FORKED = 0x40000;             // runs in a child forked for it
inline constexpr uint32_t FLAG_REVERSE = 0x80000;            // the reverse-order discovery phase
inline constexpr uint32_t FLAG_PARTIAL_BASELINE = 0x100000;  // a baseline holds it and did not select it
inline constexpr uint32_t FLAG_NEW_TEST = 0x200000;          // no baseline holds it

// How long a worker may go between two polls before the telemetry watchdog
// reports it.
inline constexpr std::chrono::seconds WORKER_WATCHDOG{600};

// The worker's periodic checks; each runs at most once per interval, but a
// failing test sends the held finish reports at once.
//
// `flush` bounds how far the master's view of a worker's queue lags behind
// in tiny-tests mode: a steal cuts the tail of the queue the master sees, so
// every test the worker ran since its last report and that falls in that
// tail runs a second time on the thief. At a second, a worker of
// millisecond tests was hundreds of tests ahead (a python-dateutil run
// repeated 155 tests, one steal 137 of them); a tenth of a second keeps that
// to a few while the master still gets at most ten batches a second from
// each worker.
struct WorkerIntervals {
  std::chrono::steady_clock::duration mem_check = std::chrono::seconds(1);
  std::chrono::steady_clock::duration flush = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration progress = std::chrono::seconds(1);
  std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(60);  // blocking read when idle
  // A test that runs this long has its steals answered by the command
  // thread (which looks this often: a steal waits at most about twice this
  // for its answer); shorter ones meet the steal after they end. Zero: no
  // command thread, steals wait for the end of the test.
  std::chrono::steady_clock::duration answer_wait = std::chrono::milliseconds(5);
};

// `Worker::send_progress` of the worker whose test runs on this thread
// (false when none does).
live::Result<bool> send_test_progress(std::span<const uint8_t> payload);

// For the test running on this thread's worker, as its teardown starts: the
// test that runs next on this worker (none when nothing is queued, or when
// no worker's test runs on this thread). From then on that test is the
// worker's: a steal leaves it at the front of the queue, so that what the
// teardown keeps set up for it is used by it. A steal before this call may
// still take it; the test told at the start is only a guess.
std::optional<std::string> claim_next_test();

// Around a fork that the test running on this thread makes: ends the
// worker's command thread (true when one ended), and starts it again.
bool pause_test_threads();
void resume_test_threads();

// The flags of a "test" span: `extra` with coverage mode 1, bit 17, and bits
// 20 and 21 from the task's baseline counts.
uint32_t test_span_flags(const jobs::WorkerTask& task, uint32_t extra);

// The result of a forked child's wait status: an exit status 1..12 is that
// result, another exit status NOT_SET; a signal is KILLED.
tracer::SpanResult forked_result(int wait_status);

class Worker {
 public:
  // Reads the master's hello reply (no time-out), starts the session side and
  // returns the worker. `fork_mode`: the worker is a process of its own.
  // `stop_fd`, when not -1: a descriptor that turns readable (data or end of
  // stream) when the worker is to give up; while the reply is awaited, that
  // ends the start with `MasterDown` (the vassal was closed: a master that
  // has ended its run may never answer a hello that came too late).
  static live::Result<std::unique_ptr<Worker>> create(std::shared_ptr<WorkerSession> session, uint64_t worker_num,
                                                      uint64_t generation, std::unique_ptr<hub::ClientConn> conn,
                                                      std::shared_ptr<WorkerHooks> hooks, bool fork_mode,
                                                      WorkerIntervals intervals = {}, int stop_fd = -1);

  // init_worker, then the command and test loop until the master closes the
  // connection or an error; flushes and closes the hooks at the end.
  live::Result<void> run();
  // Handles every command received so far; asks for work and waits when idle.
  live::Result<void> poll_commands();

  // One test: the memory check, its span, start_test, the started message,
  // run_test, the finished message with its coverage. The test's result.
  live::Result<tracer::SpanResult> run_test(const jobs::WorkerTask& task, uint32_t extra_flags,
                                            std::optional<std::string> next);
  // One test in a child forked for it. Without `report` (the discovery
  // phases) the result is what the child's exit status says, KILLED for a
  // signal. With `report`, the child's messages reach the master through
  // this worker, and the result is the one the child reported; a child that
  // ended before reporting (a crash, an exit inside the test, a hook error)
  // is reported by the worker as KILLED for a signal and ERROR otherwise.
  live::Result<tracer::SpanResult> run_test_forked(const jobs::WorkerTask& task, uint32_t flags, bool report);
  // The three-phase dependency discovery of a group (kind 3).
  live::Result<void> run_discovery(const jobs::WorkerTask& task);
  // Sends the finished tests held back in tiny-tests mode, with one coverage.
  live::Result<void> flush_batch();
  // Ends the process with status 9 when its private memory grew past the limit.
  void memory_checkpoint();

  // Takes the task at the front of the queue (for a caller that runs tasks
  // its own way, such as a test of the forked runs).
  std::optional<jobs::WorkerTask> pop_task();

  // While a test runs: sends what it reported so far (the package's bytes,
  // compressed here) to the master ahead of its finish, under `cmd_mu_`: the
  // command thread may be answering a steal on the same connection. False,
  // with nothing sent, in a child forked for the test or in a process the
  // test forked; an error when the send failed.
  live::Result<bool> send_progress(std::span<const uint8_t> payload);

  ~Worker();

  // State, for tests and the spawner.
  uint64_t finished() const { return finished_; }
  uint64_t failed() const { return failed_; }
  uint64_t batch_no() const { return batch_no_; }
  size_t queue_len() const { return queue_.size(); }
  bool closed() const { return closed_; }
  const WorkerOptions& options() const { return opts_; }
  hub::ClientConn& conn() { return *conn_; }

 private:
  Worker(std::shared_ptr<WorkerSession> session, uint64_t worker_num, std::unique_ptr<hub::ClientConn> conn,
         std::shared_ptr<WorkerHooks> hooks, WorkerOptions opts, WorkerIntervals intervals);

  live::Result<void> run_loop();
  // The master's `command::Close`: closes the hooks once, while the test
  // progress of their teardown can still reach the master, and answers
  // `finished::Closed` with that teardown's coverage.
  live::Result<void> close_early();
  // The wait of an idle worker (work requested, none queued) that has a stop
  // descriptor, for the master: at most `idle_wait`; true when the vassal
  // asked this worker to stop in the meantime (the end of its socket pair's
  // stream), which ends an idle worker as the master's close does.
  live::Result<bool> wait_idle();
  live::Result<void> run_group(const jobs::WorkerTask& group);
  live::Result<void> handle_command(std::span<const uint8_t> bytes);
  std::optional<std::string> next_test_name() const;
  void open_batch_span(const jobs::WorkerTask& task);
  void close_batch_span();
  // One discovery phase in separate processes; the result and whether a test failed.
  live::Result<std::pair<tracer::SpanResult, bool>> discovery_phase(const jobs::WorkerTask& d, bool reverse);
  live::Result<tracer::SpanResult> discovery_inproc(const jobs::WorkerTask& d);
  // Forks through the hooks with the tracer threads stopped; both sides
  // restart them.
  live::Result<pid_t> fork_child();
  [[noreturn]] void run_forked_child(const jobs::WorkerTask& task, uint32_t flags, int report_fd);

  // Removes up to `k` tasks from the back of the queue (tasks not started),
  // never the front one once claimed (`claim_next_test`), and counts them
  // finished; how many it removed.
  uint64_t give_up(uint64_t k);
  // Lets the command thread serve the connection (`begin_test`, started on
  // first use) and takes it back (`end_test`, after which the commands the
  // thread left are handled by poll_commands, first).
  void begin_test();
  void end_test();
  void start_responder();
  void stop_responder();
  friend bool pause_test_threads();
  friend std::optional<std::string> claim_next_test();
  // Pops the front task, whose claim ends with it.
  jobs::WorkerTask take_front();
  friend void resume_test_threads();
  void responder_main();
  // One frame read by the command thread: a steal answered at once, or
  // false when the frame is left to the worker's thread. Under `cmd_mu_`.
  bool serve_frame(std::span<const uint8_t> bytes);

  // Sends to the master, or in a forked test child to the worker's pipe.
  hub::Result<void> send(const scheduler::Worker2SchedMsg& msg);
  void progress_line(tracer::SpanResult result, const db::Span& span, const jobs::WorkerTask& task);

  std::shared_ptr<WorkerSession> session_;
  std::deque<jobs::WorkerTask> queue_;
  std::vector<scheduler::TaskFinishedMsg> finished_batch_;
  std::chrono::steady_clock::time_point created_at_, last_flush_, last_mem_check_, last_progress_;
  std::unique_ptr<hub::ClientConn> conn_;
  std::shared_ptr<WorkerHooks> hooks_;
  uint64_t worker_num_;
  bool batch_span_open_ = false;
  uint64_t count_in_batch_ = 0;
  uint64_t finished_ = 0;
  uint64_t assigned_ = 0;  // AssignWork batches received, told in each work request
  uint64_t failed_ = 0;
  uint64_t batch_no_ = 0;
  pid_t pid_;
  WorkerOptions opts_;
  WorkerIntervals intervals_;
  std::optional<uint64_t> base_private_kb_;
  bool requested_ = false;
  bool send_started_ = true;
  bool closed_ = false;
  bool hooks_closed_ = false;  // `close_worker` was called (by `close_early`)
  bool took_task_ = false;     // a task left the queue to run here
  // This worker's end of its vassal's socket pair (-1: none).
  int stop_fd_ = -1;
  // In a child the worker forked for a test: the child's own process id and
  // the pipe its messages go to (-1: dropped).
  pid_t child_pid_ = 0;
  int child_report_fd_ = -1;

  // The command thread's side; `cmd_mu_` guards the fields below, and the
  // queue and the connection while `in_test_` is set.
  struct ServedSteal {
    uint64_t asked = 0, given = 0, queue_len = 0;
  };
  std::mutex cmd_mu_;
  std::condition_variable cmd_cv_;
  std::thread responder_;
  bool responder_paused_ = false;  // ended for a fork of the test's, to start again
  bool responder_stop_ = false;
  bool in_test_ = false;
  uint64_t test_seq_ = 0;
  // What the command thread read and left for the worker's thread, in order
  // of arrival; after a closed connection or a read error it reads no more.
  std::deque<hub::Result<hub::ReadResult>> stashed_;
  std::vector<ServedSteal> served_;  // steals it answered, logged by the worker's thread
  bool stolen_dry_ = false;          // one of them emptied the queue (the worker's thread only)
  // The front task was claimed by the teardown of the test before it: no
  // steal takes it (under `cmd_mu_` while a test runs).
  bool front_claimed_ = false;
  // In a group: the group's test after the running one, the next test
  // whatever a steal does (the worker's thread only).
  std::optional<std::string> group_next_;
};

}  // namespace quon::run
