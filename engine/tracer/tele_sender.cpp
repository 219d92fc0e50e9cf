/*
 * Collects telemetry messages from many threads and inserts them in batches from one background
 * thread. Messages wait in a bounded buffer until configure either discards them or replays them
 * into a channel. start_thread takes the channel's receiving end from a parking slot and gives it
 * to run, which puts it back on ending so that a later thread continues with the same queue. Code
 * needing both locks takes thread_mu_ before state_mu_. Sending, kicking and flushing first check
 * for a fork, after which channel and thread are replaced.
 */
#include "tracer/tele_sender.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/os_threads.hpp"
#include "infra/process_id.hpp"
#include "tracer/console_logger.hpp"
#include "tracer/trace_context.hpp"

namespace quon::tracer {

namespace {

using Clock = std::chrono::steady_clock;

// Channels and thread handles a forked child inherited: never touched again
// (their mutexes may have been held by threads that do not exist in the
// child), kept reachable so they are not reported as leaks.
void abandon_forever(std::shared_ptr<void> p) {
  // The vector is allocated and never deleted, so no destructor touches these objects at process
  // exit either.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(p));
}

// Inside the console logger's sink the logging facade's lock is held by this
// very thread: logging through the facade there would deadlock.
bool may_log() { return !detail::inside_log_sink(); }

// now + d, or none when that instant cannot be represented.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::chrono::nanoseconds d) {
  if (d.count() < 0) return now;
  // Compares against the remaining range instead of adding first, since the sum itself could
  // overflow.
  if (d > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::string fmt_debug_duration(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  struct Unit {
    uint64_t size;
    int digits;
    const char* name;
  };
  // Ordered from largest to smallest, as the loop takes the first unit that fits. `digits` is the
  // number of decimals that unit needs to reach nanoseconds.
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& u : units) {
    // The last unit is accepted even for a smaller value, so 0 prints as "0ns".
    if (ns < u.size && u.size != 1) continue;
    std::string out = fmt::format("{}", ns / u.size);
    if (u.digits > 0 && ns % u.size != 0) {
      // Padding keeps the leading zeros: 1'050'000 ns is 1 ms with a rest of 50'000, padded to
      // "050000" and trimmed to "05", giving "1.05ms".
      std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

// ---- Flush replies and the channel.

FlushAck::~FlushAck() {
  // Dropping an ack is an answer too: the waiter accepts `sender_gone` as well as `acked`, so a
  // flush request destroyed unhandled does not leave it waiting for the timeout.
  if (!reply_) return;
  std::lock_guard lock(reply_->mu);
  reply_->sender_gone = true;
  reply_->cv.notify_all();
}

void FlushAck::ack() {
  if (!reply_) return;
  std::lock_guard lock(reply_->mu);
  // A reply that comes after the waiter timed out is not recorded.
  if (!reply_->waiter_gone) reply_->acked = true;
  reply_->cv.notify_all();
}

TeleChannelSender& TeleChannelSender::operator=(TeleChannelSender&& other) noexcept {
  if (this != &other) {
    // The channel being replaced is closed first, so its receiver learns that no more messages
    // will come.
    close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

TeleChannelSender::~TeleChannelSender() { close(); }

void TeleChannelSender::close() {
  if (!ch_) return;
  {
    // The flag changes under the mutex; otherwise the receiver could test it, miss the
    // notification and sleep on until its wait times out.
    std::lock_guard lock(ch_->mu);
    ch_->sender_closed = true;
  }
  ch_->cv.notify_all();
  ch_.reset();
}

void TeleChannelSender::abandon() {
  // Skips close on purpose, which would lock the inherited mutex. `ch_` is empty afterwards, so
  // the destructor does not lock it either.
  if (ch_) abandon_forever(std::move(ch_));
}

void TeleChannelSender::send(TeleMessage m) const {
  if (!ch_) return;
  std::optional<TeleMessage> dropped;  // released after the lock: a Flush wakes its waiter
  // These messages do not wake the thread by themselves. They wait until the queue reaches
  // TELE_WAKE_ROWS or the thread's one-second wait runs out, whereas resources, flushes and stops
  // wake it at once.
  const bool row = std::holds_alternative<db::Span>(m.value) || std::holds_alternative<db::Log>(m.value) ||
                   std::holds_alternative<SubSpanMap>(m.value) || std::holds_alternative<TeleMessage::Kick>(m.value);
  bool wake = !row;
  {
    std::lock_guard lock(ch_->mu);
    const bool to_thread =
        std::holds_alternative<TeleMessage::Flush>(m.value) || std::holds_alternative<TeleMessage::Stop>(m.value);
    // With no reader, a queued Flush would keep its waiter until the timeout, and a queued Stop
    // would end the next thread. Rows are still queued for that next thread.
    if (ch_->receiver_dead && to_thread) {
      dropped = std::move(m);
    } else {
      ch_->queue.push_back(std::move(m));
      wake = wake || ch_->queue.size() >= TELE_WAKE_ROWS;
    }
  }
  if (wake) ch_->cv.notify_one();
}

// ---- Send buffer.

namespace {

template <class Row>
void insert_batch(api::ChClientSync& client, std::string_view table, std::vector<Row>& rows) {
  // The rows leave the buffer before the insert, so they are gone from it even if the insert
  // throws.
  std::vector<Row> batch = std::move(rows);
  rows.clear();
  if (batch.empty()) return;
  // A failure is logged by the insert; the rows are not retried.
  (void)client.insert(table, std::span<const Row>(batch));
}

}  // namespace

void SendBuffer::add_span(db::Span row) {
  // A row without an end time is a span still open. Its index is kept so the finished row can
  // overwrite it: if span 7 opens at index 0 and ends before the batch goes out, one complete row
  // is inserted instead of two. If the open row has already gone out, the finished one is appended
  // as a new row.
  if (row.end_time == db::UtcTime{}) {
    open_spans.insert_or_assign(row.id, spans.size());
  } else if (auto it = open_spans.find(row.id); it != open_spans.end()) {
    spans[it->second] = std::move(row);
    open_spans.erase(it);
    return;
  }
  spans.push_back(std::move(row));
}

void SendBuffer::flush_spans(api::ChClientSync& client) {
  // The indexes point into the vector that is about to be emptied; a stale one would make a later
  // finish overwrite an unrelated row or write past the end.
  open_spans.clear();
  insert_batch(client, "spans", spans);
}
void SendBuffer::flush_logs(api::ChClientSync& client) { insert_batch(client, "logs", logs); }
void SendBuffer::flush_sub_spans(api::ChClientSync& client) { insert_batch(client, "sub_spans", sub_spans); }
void SendBuffer::flush_resources(api::ChClientSync& client) { insert_batch(client, "resources", resources); }

// Returns unsent rows to the front of the queue, ahead of messages sent since, so the next thread
// handles them first.
void SendBuffer::requeue(TeleChannel& ch) {
  std::deque<TeleMessage> rows;
  for (auto& r : resources) rows.push_back(TeleMessage::resource(std::move(r)));
  for (auto& r : spans) rows.push_back(TeleMessage::span(std::move(r)));
  if (!sub_spans.empty()) {
    // The map's keys only told rows apart on their way in.
    SubSpanMap m;
    // Rows from different maps may share a type key, and emplace would drop the second one. The
    // index is unique, so none is lost.
    for (size_t i = 0; i < sub_spans.size(); ++i) m.emplace(std::to_string(i), std::move(sub_spans[i]));
    rows.push_back(TeleMessage::sub_spans(std::move(m)));
  }
  for (auto& r : logs) rows.push_back(TeleMessage::log(std::move(r)));
  *this = SendBuffer{};
  std::lock_guard lock(ch.mu);
  ch.queue.insert(ch.queue.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

void SendBuffer::flush(api::ChClientSync& client) {
  // The whole buffer is emptied before the first insert, so an exception in one insert leaves no
  // half-sent batches behind.
  SendBuffer taken = std::move(*this);
  *this = SendBuffer{};
  taken.flush_resources(client);
  taken.flush_spans(client);
  taken.flush_sub_spans(client);
  taken.flush_logs(client);
}

// ---- The sender.

struct TeleSender::ThreadState {
  // The receiving end, owned by the thread while it runs and moved back to the slot when it ends.
  std::shared_ptr<TeleChannel> channel;
  SendBuffer buffer;
  api::ChClientSync client;
  KickMap kicks;
  Clock::time_point next_check;
  std::shared_ptr<std::mutex> receiver_mu;
  // The optional is empty while a thread holds the receiving end; that is how start_thread
  // recognises a live one. It is shared, so the thread needs no pointer to the sender.
  std::shared_ptr<std::optional<std::shared_ptr<TeleChannel>>> receiver_slot;
  std::shared_ptr<const std::function<void()>> dump;
  // Shared with the sender's `thread_dead_`, so either side can go away first.
  std::shared_ptr<std::atomic<bool>> dead;
};

TeleSender::TeleSender()
    : state_(Buffering{}),
      receiver_mu_(std::make_shared<std::mutex>()),
      receiver_slot_(std::make_shared<std::optional<std::shared_ptr<TeleChannel>>>()) {}

TeleSender::~TeleSender() { stop_thread(); }

void TeleSender::set_backtrace_dumper(std::function<void()> dump) {
  std::lock_guard lock(thread_mu_);
  // A running thread keeps the dumper it was started with; the new one takes effect at the next
  // start.
  dump_ = std::make_shared<const std::function<void()>>(std::move(dump));
}

bool TeleSender::is_connected() const {
  std::lock_guard lock(state_mu_);
  return std::holds_alternative<TeleChannelSender>(state_);
}

bool TeleSender::thread_running() const {
  std::lock_guard lock(thread_mu_);
  return thread_ != nullptr && !thread_dead_->load() && !stop_sent_;
}

uint64_t TeleSender::dropped_before_configure() const { return dropped_before_configure_.load(); }

void TeleSender::send(TeleMessage message) {
  check_fork();
  std::optional<TeleMessage> oldest;  // released after the lock
  std::lock_guard lock(state_mu_);
  if (auto* b = std::get_if<Buffering>(&state_)) {
    // A full buffer gives up its oldest message, so the latest TELE_BUFFER_MAX survive and the
    // loss is counted for configure to report.
    if (b->messages.size() == TELE_BUFFER_MAX) {
      oldest = std::move(b->messages.front());
      b->messages.pop_front();
      dropped_before_configure_.fetch_add(1);
    }
    b->messages.push_back(std::move(message));
  } else if (auto* tx = std::get_if<TeleChannelSender>(&state_)) {
    // A disabled sender matches neither branch, and the message is simply dropped.
    tx->send(std::move(message));
  }
}

// Creates the channel, parks its receiving end for start_thread and returns the sending end.
// Storing the process id here is also what arms check_fork.
TeleChannelSender TeleSender::init_channel() {
  auto ch = std::make_shared<TeleChannel>();
  {
    std::lock_guard lock(*receiver_mu_);
    *receiver_slot_ = ch;
  }
  pid_.store(infra::current_pid());
  return TeleChannelSender(std::move(ch));
}

void TeleSender::configure(env::RoleConfig role, const TracerConfig& config, jobs::Uuid job_id) {
  // Held to the end, so messages sent meanwhile wait and land behind the replayed ones.
  std::lock_guard lock(state_mu_);
  auto* b = std::get_if<Buffering>(&state_);
  // Only the first call has an effect, because every path below leaves the buffering state.
  if (b == nullptr) return;
  std::deque<TeleMessage> buffered = std::move(b->messages);
  if (const uint64_t n = dropped_before_configure_.load(); n != 0 && may_log()) {
    QUON_LOG_WARN(TELE_SENDER_LOG_TARGET, "Dropped {} telemetry messages sent before configuration", n);
  }
  if (role.env.typ == env::EnvType::Offline || !config.telemetry_enabled) {
    state_ = Disabled{};
    return;
  }
  TeleChannelSender tx = init_channel();
  for (TeleMessage& m : buffered) {
    // These rows were made before the job was known, so spans, logs and sub-spans get its id now.
    if (auto* s = std::get_if<db::Span>(&m.value)) s->job_id = job_id;
    if (auto* l = std::get_if<db::Log>(&m.value)) l->job_id = job_id;
    if (auto* subs = std::get_if<SubSpanMap>(&m.value))
      for (auto& [key, sub] : *subs) sub.job_id = job_id;
    tx.send(std::move(m));
  }
  {
    std::lock_guard role_lock(role_mu_);
    role_ = std::move(role);
  }
  state_ = std::move(tx);
}

infra::Result<void> TeleSender::start_thread() {
  std::optional<env::RoleConfig> role;
  {
    std::lock_guard lock(role_mu_);
    role = role_;
  }
  // The role is stored only when telemetry is enabled, so an unset one means there is nothing to
  // run and is no error.
  if (!role) return {};
  auto client = api::ChClientSync::create(*role);
  if (!client) {
    // No thread can run; messages stay queued in the channel.
    if (may_log())
      QUON_LOG_ERROR(TELE_SENDER_LOG_TARGET, "Cannot build the telemetry client: {}", client.error().to_string());
    return {};
  }
  // A thread that died of an error hands its receiving end back as it
  // unwinds, after it was marked dead: wait for that (it is ending and takes
  // none of our locks), so a start right after a death starts a thread.
  std::unique_ptr<std::thread> ended;
  {
    std::lock_guard lock(thread_mu_);
    // So does one that was told to stop and is ending.
    if (thread_ && (thread_dead_->load() || stop_sent_)) {
      // The handle is moved out so the join below happens without `thread_mu_`, and clearing
      // `stop_sent_` lets the next thread count as running.
      ended = std::move(thread_);
      stop_sent_ = false;
    }
  }
  if (ended && ended->joinable()) ended->join();
  std::shared_ptr<TeleChannel> rx;
  {
    std::lock_guard lock(*receiver_mu_);
    if (!receiver_slot_->has_value()) return {};  // a live thread holds it
    // Taking the receiving end decides who starts the thread: a concurrent start finds the slot
    // empty and returns.
    rx = std::move(**receiver_slot_);
    receiver_slot_->reset();
  }
  {
    std::lock_guard lock(rx->mu);
    // An earlier death left this set. It has to be cleared before the new thread runs, or flushes
    // and stops would still be dropped.
    rx->receiver_dead = false;
  }
  auto dead = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const std::function<void()>> dump;
  {
    std::lock_guard lock(thread_mu_);
    dump = dump_;
  }
  // `rx` is copied, not moved, because the handler below needs it if the thread cannot be created.
  ThreadState st{
      rx,  {}, std::move(*client), {}, Clock::now() + KICKS_INTERVAL, receiver_mu_, receiver_slot_, std::move(dump),
      dead};
  std::unique_ptr<std::thread> t;
  try {
    t = std::make_unique<std::thread>([st = std::move(st)]() mutable { run(std::move(st)); });
  } catch (const std::system_error&) {
    // The receiving end went down with the lambda; park it again.
    std::lock_guard lock(*receiver_mu_);
    if (!receiver_slot_->has_value()) *receiver_slot_ = std::move(rx);
    return std::unexpected(infra::Error::other("Cannot start tele sender thread"));
  }
  ::pthread_setname_np(t->native_handle(), "tele sender");
  std::lock_guard lock(thread_mu_);
  // Destroying a joinable std::thread terminates the process, so a handle about to be replaced is
  // detached first.
  if (thread_ && thread_->joinable()) thread_->detach();  // released without joining
  thread_ = std::move(t);
  thread_dead_ = std::move(dead);
  return {};
}

// Owns its state by value and works without the sender object. An ordinary end parks the receiving
// end without setting `dead`; only an exception sets it.
void TeleSender::run(ThreadState st) {
  TeleChannel& ch = *st.channel;
  const std::function<void()> no_dump;
  const auto& dump = st.dump ? *st.dump : no_dump;
  // Outside the try: a Flush being handled when an error ends the thread is
  // answered (by being dropped) only once the thread is marked dead.
  std::optional<TeleMessage> msg;
  bool keep_held = false;
  try {
    for (;;) {
      msg.reset();
      bool disconnected = false;
      {
        std::unique_lock lock(ch.mu);
        // The one-second limit doubles as an idle tick that flushes partial batches and checks
        // kick deadlines.
        ch.cv.wait_for(lock, std::chrono::seconds(1), [&] { return !ch.queue.empty() || ch.sender_closed; });
        // The queue is looked at before `sender_closed`, so messages sent before the close are
        // still handled.
        if (!ch.queue.empty()) {
          msg = std::move(ch.queue.front());
          ch.queue.pop_front();
        } else if (ch.sender_closed) {
          disconnected = true;
        }
      }
      if (disconnected) break;
      if (msg && std::holds_alternative<TeleMessage::Stop>(msg->value)) {
        keep_held = std::get<TeleMessage::Stop>(msg->value).keep_held;
        break;
      }
      if (!msg) {
        st.buffer.flush(st.client);
        check_kickers(st.kicks, st.next_check, Clock::now(), dump);
        continue;
      }
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, db::Span>) {
              st.buffer.add_span(std::move(v));
              // The test is "greater than", so a batch leaves once it holds TELE_BATCH_ROWS + 1
              // rows. A sub-span map is added whole and may overshoot further.
              if (st.buffer.spans.size() > TELE_BATCH_ROWS) st.buffer.flush_spans(st.client);
            } else if constexpr (std::is_same_v<T, db::Log>) {
              st.buffer.logs.push_back(std::move(v));
              if (st.buffer.logs.size() > TELE_BATCH_ROWS) st.buffer.flush_logs(st.client);
            } else if constexpr (std::is_same_v<T, SubSpanMap>) {
              for (auto& [key, sub] : v) st.buffer.sub_spans.push_back(std::move(sub));
              if (st.buffer.sub_spans.size() > TELE_BATCH_ROWS) st.buffer.flush_sub_spans(st.client);
            } else if constexpr (std::is_same_v<T, db::Resource>) {
              st.buffer.resources.push_back(std::move(v));
              st.buffer.flush_resources(st.client);
            } else if constexpr (std::is_same_v<T, TeleMessage::Kick>) {
              // Each kick replaces the thread's previous deadline. One too far away to represent
              // is stored as none and never expires.
              st.kicks[v.thread_id] = deadline_after(Clock::now(), v.duration);
            } else if constexpr (std::is_same_v<T, TeleMessage::Flush>) {
              // The queue is in order, so rows queued before this request are already in the
              // buffer or inserted. The ack follows the inserts, which is what lets a waiter rely
              // on them having been attempted.
              st.buffer.flush(st.client);
              v.reply.ack();
            }
          },
          msg->value);
      msg.reset();
      // Under steady traffic the idle branch is never reached, so deadlines are checked after each
      // message too.
      check_kickers(st.kicks, st.next_check, Clock::now(), dump);
    }
    // Keeping puts the buffered rows back for the next thread instead of inserting them. Messages
    // queued behind the Stop stay in the channel either way.
    if (keep_held) {
      st.buffer.requeue(ch);
    } else {
      st.buffer.flush(st.client);
    }
  } catch (...) {
    // A fatal error inside the thread ends it like a stop; its batches are
    // lost. Nobody reads the channel now: requests waiting for this thread
    // are answered by being dropped, and later ones are not queued. The
    // receiving end is handed back and the thread marked dead before any
    // waiter wakes, so whoever sees the death can start a new thread at once.
    std::deque<TeleMessage> unanswered;
    if (msg) unanswered.push_back(std::move(*msg));
    msg.reset();
    {
      std::lock_guard lock(ch.mu);
      // Set under the lock that send takes for its own check, so no Flush or Stop can slip in
      // after the sweep below.
      ch.receiver_dead = true;
      for (auto it = ch.queue.begin(); it != ch.queue.end();) {
        const bool to_thread = std::holds_alternative<TeleMessage::Flush>(it->value) ||
                               std::holds_alternative<TeleMessage::Stop>(it->value);
        if (to_thread) {
          // Moved aside and not destroyed here, because destroying a Flush wakes its waiter, which
          // must not happen before the thread is marked dead.
          unanswered.push_back(std::move(*it));
          it = ch.queue.erase(it);
        } else {
          ++it;
        }
      }
    }
    {
      std::lock_guard lock(*st.receiver_mu);
      *st.receiver_slot = std::move(st.channel);
    }
    st.dead->store(true);
    unanswered.clear();
    return;
  }
  std::lock_guard lock(*st.receiver_mu);
  *st.receiver_slot = std::move(st.channel);
}

// Queues a Stop behind the waiting messages, then blocks until the thread has worked through them
// and ended. Returns true only if a thread was joined that had not died of an error before the
// call.
bool TeleSender::stop_thread(HeldRows held) {
  std::lock_guard tlock(thread_mu_);
  if (!thread_) return false;
  std::unique_ptr<std::thread> t = std::move(thread_);
  const bool live = !thread_dead_->load();
  // If begin_stop already queued a Stop, a second one would stay in the channel and end the next
  // thread at once. In that case `held` has no effect, and the buffered rows are inserted.
  if (!std::exchange(stop_sent_, false)) {
    // Released before the join, so other threads can go on sending while the thread drains.
    std::lock_guard lock(state_mu_);
    if (auto* tx = std::get_if<TeleChannelSender>(&state_))
      tx->send(TeleMessage{TeleMessage::Stop{held == HeldRows::Keep}});
  }
  if (!t->joinable()) return false;
  t->join();
  return live;
}

// Asks the thread to end without waiting for it; stop_thread or the next start_thread does the
// join.
void TeleSender::begin_stop() {
  std::lock_guard tlock(thread_mu_);
  if (!thread_ || stop_sent_) return;
  std::lock_guard lock(state_mu_);
  if (auto* tx = std::get_if<TeleChannelSender>(&state_)) {
    tx->send(TeleMessage{TeleMessage::Stop{false}});
    stop_sent_ = true;
  }
}

void TeleSender::kick(std::chrono::nanoseconds duration) {
  check_fork();
  std::lock_guard lock(state_mu_);
  if (auto* tx = std::get_if<TeleChannelSender>(&state_))
    tx->send(TeleMessage{TeleMessage::Kick{current_thread_id(), duration}});
}

void TeleSender::flush(std::optional<std::chrono::nanoseconds> timeout) { begin_flush().wait(timeout); }

TeleSender::PendingFlush TeleSender::begin_flush() {
  check_fork();
  auto reply = std::make_shared<FlushReply>();
  {
    // `thread` before `state`, as in stop_thread.
    std::lock_guard tlock(thread_mu_);
    std::lock_guard lock(state_mu_);
    auto* tx = std::get_if<TeleChannelSender>(&state_);
    // In these states nobody would answer, so the caller gets an empty handle whose wait returns
    // at once.
    if (tx == nullptr || !thread_ || thread_dead_->load() || stop_sent_) return {};
    tx->send(TeleMessage{TeleMessage::Flush{FlushAck(reply)}});
  }
  return PendingFlush(std::move(reply));
}

void TeleSender::PendingFlush::wait(std::optional<std::chrono::nanoseconds> timeout) {
  if (!reply_) return;
  // Taking the reply makes a second wait on the same handle return immediately.
  std::shared_ptr<FlushReply> reply = std::move(reply_);
  std::unique_lock lock(reply->mu);
  auto done = [&] { return reply->acked || reply->sender_gone; };
  // The caller can shorten the wait but not extend it past TELE_FLUSH_MAX_WAIT.
  const std::chrono::nanoseconds wait = timeout ? std::min(*timeout, TELE_FLUSH_MAX_WAIT) : TELE_FLUSH_MAX_WAIT;
  const std::optional<Clock::time_point> until = deadline_after(Clock::now(), wait);
  reply->cv.wait_until(lock, until.value_or(Clock::time_point::max()), done);
  reply->waiter_gone = true;
}

void TeleSender::check_fork() {
  const uint32_t pid = pid_.load();
  const uint32_t now = infra::current_pid();
  // The id is non-zero only once a channel exists, so a buffering or disabled sender has nothing
  // to rebuild and stays as it is.
  if (pid == 0 || pid == now) return;
  // Stored before anything else, so a nested or later call in the child returns early instead of
  // starting over.
  pid_.store(now);
  if (may_log()) QUON_LOG_DEBUG(TELE_SENDER_LOG_TARGET, "TeleSender: detected fork, reinitializing");
  {
    std::lock_guard tlock(thread_mu_);
    std::lock_guard lock(state_mu_);
    // Has to come before the state is overwritten, because the old sender's destructor would
    // otherwise close the channel and lock its inherited mutex.
    if (auto* tx = std::get_if<TeleChannelSender>(&state_)) tx->abandon();
    state_ = Disabled{};
    // The parent's thread does not exist here: forget its handle.
    if (thread_) abandon_forever(std::shared_ptr<std::thread>(thread_.release(), [](std::thread*) {}));
    stop_sent_ = false;
    {
      std::lock_guard rlock(*receiver_mu_);
      if (receiver_slot_->has_value()) abandon_forever(std::move(**receiver_slot_));
      receiver_slot_->reset();
    }
    state_ = init_channel();
  }
  (void)start_thread();
}

void TeleSender::check_kickers(KickMap& kicks, Clock::time_point& next_check, Clock::time_point now,
                               const std::function<void()>& dump) {
  // Runs after each message, but does its work at most once per KICKS_INTERVAL.
  if (now < next_check) return;
  next_check = now + KICKS_INTERVAL;
  std::vector<uint32_t> gone;
  for (const auto& [tid, deadline] : kicks) {
    if (!deadline || !(*deadline < now)) continue;
    // Fetched only for an expired deadline, so healthy threads cost no lookup. A thread that has
    // ended is removed and not reported as stuck.
    const auto tids = infra::get_current_process_tids();
    if (std::find(tids.begin(), tids.end(), tid) == tids.end()) {
      QUON_LOG_WARN(TELE_SENDER_LOG_TARGET, "Kicker thread {} no longer exists, removing", tid);
      // Collected for later, since erasing inside the loop would invalidate its iterator.
      gone.push_back(tid);
      continue;
    }
    // The entry stays, so the warning repeats each interval until the thread kicks again or ends.
    // With a deadline at 10 s and the check at 12.5 s, the delay reads "2.5s".
    QUON_LOG_WARN(TELE_SENDER_LOG_TARGET, "Thread {} appears deadlocked! delay={}", tid,
                  fmt_debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *deadline)));
    if (dump) dump();
  }
  for (uint32_t tid : gone) kicks.erase(tid);
}

// Inserts the logs on the calling thread with a client of its own, bypassing queue and background
// thread. Without a stored role or a client the logs are dropped.
void TeleSender::send_logs_direct(std::vector<db::Log> logs) {
  std::optional<env::RoleConfig> role;
  {
    std::lock_guard lock(role_mu_);
    role = role_;
  }
  if (!role) return;
  auto client = api::ChClientSync::create(*role);
  if (!client) return;
  // Operations here are plain blocking calls on the calling thread: there is
  // no executor that blocking could stall.
  (void)client->insert("logs", std::span<const db::Log>(logs));
}

}  // namespace quon::tracer
