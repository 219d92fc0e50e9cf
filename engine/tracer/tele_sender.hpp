// TeleSender: moves telemetry rows (spans, sub-span summaries, log records and
// resource rows) from any thread to the ClickHouse result store without
// making those threads wait for the network.
//
// Producers put messages on an unbounded in-process channel; one thread named
// "tele sender" receives them, batches them per table and inserts them with a
// blocking ClickHouse client of its own. Until `configure` the messages are
// buffered in memory (and later stamped with the job id); an offline role or
// disabled telemetry drops everything. The same thread runs a watchdog over
// threads that `kick` it and reports those that stop kicking.
//
//   TeleSender tele;
//   tele.send(TeleMessage::span(row));               // buffered
//   tele.configure(role, config, job_id);            // buffered rows go out
//   tele.start_thread();
//   tele.flush(std::chrono::seconds(5));             // rows sent before are handled
//   tele.stop_thread();                              // before fork()
//
// Fork: before a fork stop the thread; in the child the first `send`, `kick`
// or `flush` notices the new process id, abandons the parent's channel (what
// was queued there is not sent by the child) and starts a fresh thread.
//
// Log target "quon_tracer::tele_sender".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/ch_client.hpp"
#include "db/log_row.hpp"
#include "db/resource.hpp"
#include "db/span.hpp"
#include "db/sub_span.hpp"
#include "env/role_config.hpp"
#include "infra/error.hpp"
#include "jobs/job_ref.hpp"
#include "tracer/span_frame.hpp"
#include "tracer/tracer_config.hpp"

namespace quon::tracer {

inline constexpr std::string_view TELE_SENDER_LOG_TARGET = "quon_tracer::tele_sender";

// The shortest time between two watchdog checks.
inline constexpr std::chrono::seconds KICKS_INTERVAL{60};
// A table's batch is inserted when it holds more rows than this.
inline constexpr size_t TELE_BATCH_ROWS = 1000;
// The most messages held before `configure`; past it the oldest are dropped
// (and counted), so a process that never configures cannot grow without end.
inline constexpr size_t TELE_BUFFER_MAX = 100000;
// Rows (spans, sub-spans, logs) and watchdog kicks queued on the channel
// before a producer wakes the sender thread; fewer wait for its next round (at
// most a second; the watchdog looks at its deadlines once a minute). A wake-up
// per row or kick cost a futex call and a context switch on every span and
// every test; requests (flush, stop, resources) wake it at once.
inline constexpr size_t TELE_WAKE_ROWS = 256;
// The longest any flush waits, also one asked for without a time-out: the
// longest a single insert of the client may take.
inline constexpr std::chrono::nanoseconds TELE_FLUSH_MAX_WAIT = api::ChTimeouts{}.total;

// The acknowledgement of a flush: a rendezvous between the sender thread and
// the one waiting caller.
struct FlushReply {
  std::mutex mu;
  std::condition_variable cv;
  bool acked = false;
  bool waiter_gone = false;  // a late acknowledgement is dropped
  bool sender_gone = false;  // the thread dropped the request unanswered
};

// The thread's end of a flush request; dropping it unanswered wakes the waiter.
class FlushAck {
 public:
  explicit FlushAck(std::shared_ptr<FlushReply> r) : reply_(std::move(r)) {}
  FlushAck(FlushAck&&) noexcept = default;
  FlushAck& operator=(FlushAck&&) noexcept = default;
  ~FlushAck();
  // Sends the acknowledgement (dropped when nobody waits any more).
  void ack();

 private:
  std::shared_ptr<FlushReply> reply_;
};

// What a stopping thread does with the rows it holds: inserts them, or
// leaves them queued on the channel for the next thread (before a fork after
// which the parent starts the thread again at once, so that the fork does
// not wait on the network; the child abandons the parent's channel).
enum class HeldRows : uint8_t { Send, Keep };

struct TeleMessage {
  struct Stop {
    bool keep_held = false;  // HeldRows::Keep
  };
  struct Kick {
    uint32_t thread_id = 0;
    std::chrono::nanoseconds duration{};
  };
  struct Flush {
    FlushAck reply;
  };
  std::variant<Stop, db::Span, SubSpanMap, db::Log, db::Resource, Kick, Flush> value;

  static TeleMessage span(db::Span s) { return {std::move(s)}; }
  static TeleMessage sub_spans(SubSpanMap m) { return {std::move(m)}; }
  static TeleMessage log(db::Log l) { return {std::move(l)}; }
  static TeleMessage resource(db::Resource r) { return {std::move(r)}; }
};

// The unbounded many-to-one queue between producers and the sender thread.
struct TeleChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TeleMessage> queue;
  bool sender_closed = false;  // the sending end is gone
  // The thread that received ended by an error and no thread has taken the
  // channel since: requests addressed to a running thread (Flush, Stop) are
  // dropped, which wakes a flush's waiter at once; rows stay queued for the
  // next thread.
  bool receiver_dead = false;
};

// The sending end: closes the channel when dropped (unless abandoned).
class TeleChannelSender {
 public:
  explicit TeleChannelSender(std::shared_ptr<TeleChannel> ch) : ch_(std::move(ch)) {}
  TeleChannelSender(TeleChannelSender&&) noexcept = default;
  TeleChannelSender& operator=(TeleChannelSender&&) noexcept;
  ~TeleChannelSender();
  void send(TeleMessage m) const;
  // Forgets the channel without touching it (a forked child's inherited end,
  // whose mutex another thread of the parent may have held at the fork).
  void abandon();

 private:
  void close();
  std::shared_ptr<TeleChannel> ch_;
};

// The thread's batches, one per table.
struct SendBuffer {
  std::vector<db::Span> spans;
  std::vector<db::Log> logs;
  std::vector<db::SubSpan> sub_spans;
  std::vector<db::Resource> resources;
  // Span id -> where its open row (the row sent when it opened) waits in
  // `spans`.
  std::unordered_map<uint64_t, size_t> open_spans;

  // Appends a span row. A finished row whose span's open row still waits in
  // the batch takes that row's place: a span opened and finished between two
  // inserts (a test skipped as redundant, a short one) reaches the store as
  // one row, its finished one, which carries every field the open row did.
  // A span whose open row was inserted already keeps both rows.
  void add_span(db::Span row);

  // Each inserts its batch (when not empty) in one insert and empties it,
  // whatever the outcome; a failed insert is logged by the client.
  void flush_spans(api::ChClientSync& client);
  void flush_logs(api::ChClientSync& client);
  void flush_sub_spans(api::ChClientSync& client);
  void flush_resources(api::ChClientSync& client);
  // All four, in the order resources, spans, sub_spans, logs; a failure does
  // not stop the ones after it.
  void flush(api::ChClientSync& client);
  // Puts every row back at the head of `ch`'s queue, ahead of what waits
  // there, and empties the buffer.
  void requeue(TeleChannel& ch);
};

// Thread id -> deadline; none: a deadline beyond the clock's range (never expires).
using KickMap = std::map<uint32_t, std::optional<std::chrono::steady_clock::time_point>>;

// "75.5s", "12ms", "1.000001s", "999ns": a duration in the largest of s, ms,
// µs and ns in which it is at least 1, without trailing zeros.
std::string fmt_debug_duration(std::chrono::nanoseconds d);

class TeleSender {
 public:
  TeleSender();
  // Stops the thread (flushing what it holds).
  ~TeleSender();
  TeleSender(const TeleSender&) = delete;
  TeleSender& operator=(const TeleSender&) = delete;

  // Buffers, queues or drops the message by state. Never blocks on I/O.
  void send(TeleMessage message);
  void send_log(db::Log log) { send(TeleMessage::log(std::move(log))); }

  // Once: with a role that is not offline and telemetry enabled, connects
  // and releases the buffered messages (stamped with `job_id`) into the
  // channel; otherwise drops them and every later message. Later calls
  // change nothing.
  void configure(env::RoleConfig role, const TracerConfig& config, jobs::Uuid job_id);

  // Starts the thread when a role is stored and no thread holds the
  // channel's receiving end; an error only when the system cannot make a
  // thread ("Cannot start tele sender thread").
  infra::Result<void> start_thread();
  // Sends Stop and waits until the thread has flushed (or, with
  // HeldRows::Keep, queued again what it held) and ended; its receiving end
  // stays parked for the next start. True when a live thread ended.
  bool stop_thread(HeldRows held = HeldRows::Send);
  // Sends Stop and returns at once: the thread inserts what it holds and
  // what was sent before, and ends. The next `stop_thread` or `start_thread`
  // (or the destructor) waits for it. A flush asked for afterwards returns
  // at once, and later messages wait in the channel for a next start, as
  // after `stop_thread`.
  void begin_stop();

  // The calling thread promises to kick again within `duration`; the
  // watchdog reports it when it does not. Dropped unless connected.
  void kick(std::chrono::nanoseconds duration);

  // Waits until every message sent before has been inserted (or failed), at
  // most `timeout` when given and never longer than TELE_FLUSH_MAX_WAIT.
  // Returns at once unless connected with a thread running; a thread that
  // ended by an error is not running.
  void flush(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // A flush in two halves, so that the caller works while the rows go out:
  // `begin_flush` queues the request and returns at once; `wait` then waits
  // as `flush` does for the messages sent before `begin_flush` (a request
  // that was never queued returns at once).
  class PendingFlush {
   public:
    PendingFlush() = default;
    explicit PendingFlush(std::shared_ptr<FlushReply> reply) : reply_(std::move(reply)) {}
    void wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

   private:
    std::shared_ptr<FlushReply> reply_;
  };
  [[nodiscard]] PendingFlush begin_flush();

  // Writes `logs` to "logs" with a client of its own, on the calling thread,
  // without the channel or the thread. Nothing happens without a stored
  // role; failures are logged by the insert and the rows dropped.
  void send_logs_direct(std::vector<db::Log> logs);

  // The watchdog step: at most every KICKS_INTERVAL, reports each thread
  // whose deadline passed before `now` (a thread that no longer exists is
  // reported once and forgotten; a live one again at every check, with a
  // backtrace dump through `dump`).
  static void check_kickers(KickMap& kicks, std::chrono::steady_clock::time_point& next_check,
                            std::chrono::steady_clock::time_point now, const std::function<void()>& dump);

  // Called by the watchdog after a deadlock warning: dumps the backtraces of
  // all threads into the log. Set once at start-up; none: no dump.
  void set_backtrace_dumper(std::function<void()> dump);

  // Detects a fork (see the header comment). Run by send, kick and flush.
  void check_fork();

  bool is_connected() const;
  bool thread_running() const;
  // Messages dropped from the buffer before `configure` (TELE_BUFFER_MAX).
  uint64_t dropped_before_configure() const;

 private:
  struct Buffering {
    std::deque<TeleMessage> messages;
    uint64_t dropped = 0;
  };
  struct Disabled {};
  using State = std::variant<Buffering, TeleChannelSender, Disabled>;
  struct ThreadState;

  TeleChannelSender init_channel();
  static void run(ThreadState st);

  mutable std::mutex role_mu_;
  std::optional<env::RoleConfig> role_;
  mutable std::mutex state_mu_;
  State state_;
  mutable std::mutex thread_mu_;
  std::unique_ptr<std::thread> thread_;
  // `thread_` was sent Stop by `begin_stop` and is ending on its own.
  bool stop_sent_ = false;
  // Set by the thread of `thread_` when it ends by an error.
  std::shared_ptr<std::atomic<bool>> thread_dead_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> dropped_before_configure_{0};
  std::shared_ptr<std::mutex> receiver_mu_;
  std::shared_ptr<std::optional<std::shared_ptr<TeleChannel>>> receiver_slot_;
  std::atomic<uint32_t> pid_{0};
  std::shared_ptr<const std::function<void()>> dump_;
};

}  // namespace quon::tracer
