#include "tracer/tele_sender.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/testing/ch_peer.hpp"
#include "db/testing/column_values.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "tracer/trace_context.hpp"

namespace quon::tracer {
namespace {

using namespace std::chrono_literals;
using api::testing::Peer;

// Started by the first test that needs it, stopped after the last.
Peer* the_peer = nullptr;

Peer& peer() {
  if (!the_peer) the_peer = new Peer(false);
  return *the_peer;
}

class PeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete the_peer;
    the_peer = nullptr;
  }
};

[[maybe_unused]] auto* const peer_env = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

using db::testing::random_uuid;

env::RoleConfig role(env::EnvType typ = env::EnvType::DockerCompose) {
  return peer().role(typ, fmt::format("127.0.0.1:{}", peer().front_port));
}

db::Log log_row(std::string msg, db::Uuid job = {}) {
  db::Log l;
  l.job_id = job;
  l.msg = std::move(msg);
  l.level = 20;
  l.system_name = "pytest";
  l.time = db::UtcTime(std::chrono::seconds(1'700'000'000));
  return l;
}

db::Span span_row(std::string name, db::Uuid job = {}) {
  db::Span s = db::Span::create("test", std::move(name));
  s.job_id = job;
  s.start_time = s.end_time = db::UtcTime(std::chrono::seconds(1'700'000'000));
  return s;
}

template <class Row>
std::vector<Row> read_back(std::string_view table, std::string_view key_column, const db::Uuid& key) {
  auto ch = api::ChClientSync::create(role()).value();
  auto rows = ch.query(fmt::format("SELECT ?fields FROM {} WHERE {} = ?", table, key_column))
                  .bind(key)
                  .template fetch_all<Row>(*ch.runtime());
  EXPECT_OK(rows);
  return rows ? *rows : std::vector<Row>{};
}

std::vector<db::Log> logs_of(const db::Uuid& job) { return read_back<db::Log>("logs", "job_id", job); }

// Inserts into `table` recorded by the engine's front so far.
size_t inserts_into(std::string_view table) {
  const std::string needle = "INSERT INTO " + api::quote_identifier(table).value() + "(";
  std::ifstream f(peer().request_log());
  size_t n = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

TEST(TeleSender, BufferedMessagesGoOutAfterConfigureWithTheJobId) {
  TeleSender tele;
  const db::Uuid job = random_uuid();
  db::Resource res;
  res.id = random_uuid();
  res.short_id = "p42";
  res.pid = 42;
  const db::Uuid res_job_marker = res.id;
  tele.send(TeleMessage::log(log_row("first")));
  tele.send(TeleMessage::span(span_row("early")));
  SubSpanMap subs;
  subs["a"].type = "fixture";
  subs["a"].parent_id = 7;
  tele.send(TeleMessage::sub_spans(subs));
  tele.send(TeleMessage::resource(res));
  tele.send(TeleMessage::log(log_row("second")));
  tele.flush();  // buffering: returns at once
  EXPECT_FALSE(tele.is_connected());

  tele.configure(role(), TracerConfig{}, job);
  EXPECT_TRUE(tele.is_connected());
  ASSERT_OK(tele.start_thread());
  tele.flush();

  const auto logs = logs_of(job);
  ASSERT_EQ(logs.size(), 2u);
  std::vector<std::string> msgs = {logs[0].msg, logs[1].msg};
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{"first", "second"}));
  const auto spans = read_back<db::Span>("spans", "job_id", job);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "early");
  const auto sub = read_back<db::SubSpan>("sub_spans", "job_id", job);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].type, "fixture");
  const auto resources = read_back<db::Resource>("resources", "id", res_job_marker);
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].short_id, "p42");
  EXPECT_EQ(resources[0].pid, 42u);

  // A second configure changes nothing.
  tele.configure(role(env::EnvType::Offline), TracerConfig{}, random_uuid());
  EXPECT_TRUE(tele.is_connected());
}

TEST(TeleSender, OfflineOrDisabledTelemetryDropsEverything) {
  TracerConfig disabled;
  disabled.telemetry_enabled = false;
  const struct {
    env::EnvType typ;
    TracerConfig config;
  } cases[] = {{env::EnvType::Offline, TracerConfig{}}, {env::EnvType::DockerCompose, disabled}};
  for (const auto& c : cases) {
    TeleSender tele;
    const db::Uuid job = random_uuid();
    tele.send(TeleMessage::log(log_row("before")));
    tele.configure(role(c.typ), c.config, job);
    EXPECT_FALSE(tele.is_connected());
    tele.send(TeleMessage::log(log_row("after", job)));
    ASSERT_OK(tele.start_thread());
    EXPECT_FALSE(tele.thread_running());
    tele.flush();
    tele.send_logs_direct({log_row("direct", job)});
    EXPECT_TRUE(logs_of(job).empty());
  }
}

TEST(TeleSender, SpansAreInsertedInBatchesAboveAThousandRows) {
  TeleSender tele;
  const db::Uuid job = random_uuid();
  tele.configure(role(), TracerConfig{}, job);
  ASSERT_OK(tele.start_thread());
  const size_t before = inserts_into("spans");
  for (int i = 0; i < 1001; ++i) tele.send(TeleMessage::span(span_row(fmt::format("s{}", i), job)));
  tele.flush();
  // The 1001st row sent the batch; the flush found nothing more to send.
  EXPECT_EQ(inserts_into("spans"), before + 1);
  EXPECT_EQ(read_back<db::Span>("spans", "job_id", job).size(), 1001u);

  // Resources are written one message at a time.
  const size_t res_before = inserts_into("resources");
  db::Resource a, b;
  a.id = random_uuid();
  b.id = random_uuid();
  tele.send(TeleMessage::resource(a));
  tele.send(TeleMessage::resource(b));
  tele.flush();
  EXPECT_EQ(inserts_into("resources"), res_before + 2);
}

// A span's finished row replaces its open row while that waits in the batch;
// an open row inserted already stays beside the finished one.
TEST(TeleSender, FinishedSpanReplacesItsOpenRowOfTheSameBatch) {
  TeleSender tele;
  const db::Uuid job = random_uuid();
  tele.configure(role(), TracerConfig{}, job);
  ASSERT_OK(tele.start_thread());
  auto opened = [&](std::string name) {
    db::Span s = span_row(std::move(name), job);
    s.end_time = db::UtcTime{};
    return s;
  };
  db::Span skipped = opened("skipped"), other = opened("other"), long_one = opened("long");
  tele.send(TeleMessage::span(skipped));
  tele.send(TeleMessage::span(other));
  tele.send(TeleMessage::span(long_one));
  skipped.end_time = skipped.start_time + std::chrono::milliseconds(1);
  skipped.result = 11;
  tele.send(TeleMessage::span(skipped));
  tele.flush();
  long_one.end_time = long_one.start_time + std::chrono::seconds(3);
  long_one.result = 1;
  tele.send(TeleMessage::span(long_one));
  tele.flush();

  std::map<std::string, std::vector<uint8_t>> results;
  for (const db::Span& row : read_back<db::Span>("spans", "job_id", job)) results[row.name].push_back(row.result);
  for (auto& [name, r] : results) std::ranges::sort(r);
  EXPECT_EQ(results,
            (std::map<std::string, std::vector<uint8_t>>{{"skipped", {11}}, {"other", {0}}, {"long", {0, 1}}}));
}

TEST(TeleSender, MessagesSentWhileStoppedGoOutWithTheNextThread) {
  TeleSender tele;
  const db::Uuid job = random_uuid();
  tele.configure(role(), TracerConfig{}, job);
  ASSERT_OK(tele.start_thread());
  tele.send(TeleMessage::log(log_row("before stop", job)));
  tele.stop_thread();  // flushes what the thread held
  EXPECT_EQ(logs_of(job).size(), 1u);
  EXPECT_FALSE(tele.thread_running());

  tele.send(TeleMessage::log(log_row("while stopped", job)));
  tele.flush();  // no thread: returns at once
  ASSERT_OK(tele.start_thread());
  ASSERT_OK(tele.start_thread());  // the running thread holds the channel: no second one
  tele.flush();
  EXPECT_EQ(logs_of(job).size(), 2u);

  // The stopped thread, joined, may still be listed for a moment.
  size_t senders = 0;
  for (int i = 0; i < 5000; ++i) {
    senders = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "tele sender") ++senders;
    }
    if (senders <= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(senders, 1u);
}

TEST(TeleSender, ForkedChildSendsThroughItsOwnChannelAndThread) {
  // With the thread stopped before the fork (as the tracer does) and with it
  // still running at the fork.
  for (const bool stop_before_fork : {true, false}) {
    TeleSender tele;
    const db::Uuid job = random_uuid();
    tele.configure(role(), TracerConfig{}, job);
    ASSERT_OK(tele.start_thread());
    tele.send(TeleMessage::log(log_row("parent before fork", job)));
    tele.flush();
    if (stop_before_fork) tele.stop_thread();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      log::Capture capture;
      tele.send(TeleMessage::log(log_row("child", job)));
      const bool restarted = tele.thread_running();
      tele.flush();
      const bool noticed = capture.contains("TeleSender: detected fork, reinitializing");
      tele.stop_thread();
      ::_exit(restarted && noticed ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    if (stop_before_fork) {
      ASSERT_OK(tele.start_thread());
    }
    tele.send(TeleMessage::log(log_row("parent after fork", job)));
    tele.flush();
    std::vector<std::string> msgs;
    for (const auto& l : logs_of(job)) msgs.push_back(l.msg);
    std::sort(msgs.begin(), msgs.end());
    EXPECT_EQ(msgs, (std::vector<std::string>{"child", "parent after fork", "parent before fork"}))
        << "stop before fork: " << stop_before_fork;
  }
}

// A server that accepts connections and never answers, until closed.
class StalledServer {
 public:
  StalledServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
    });
  }
  // Closes every connection: requests in flight fail at once.
  ~StalledServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (int c : conns_) {
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
};

TEST(TeleSender, FlushWithATimeOutGivesUpOnAStalledServer) {
  log::Capture quiet;  // the failed insert's error when the server closes
  TeleSender tele;
  // Destroyed first: its connections close, so the stuck insert fails and
  // the thread can stop.
  StalledServer server;
  tele.configure(peer().role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", server.port)), TracerConfig{},
                 random_uuid());
  ASSERT_OK(tele.start_thread());
  tele.send(TeleMessage::log(log_row("stuck")));
  tele.flush(300ms);  // returns although the insert has not ended
  // Begun, the flush does not wait at all; its wait gives up as flush does.
  TeleSender::PendingFlush pending = tele.begin_flush();
  pending.wait(300ms);
  SUCCEED();
}

// A thread stopped keeping its rows (before a fork) inserts nothing; the
// next thread sends each of them once, whether the stopped one had taken
// them from the channel already or not.
TEST(TeleSender, StopKeepingHeldRowsLeavesThemForTheNextThread) {
  TeleSender tele;
  const db::Uuid job = random_uuid();
  tele.configure(role(), TracerConfig{}, job);
  ASSERT_OK(tele.start_thread());
  const size_t rows = TELE_WAKE_ROWS + 10;  // enough to wake the thread, too few for a batch
  for (size_t i = 0; i < rows; ++i) tele.send(TeleMessage::log(log_row("held " + std::to_string(i), job)));
  tele.send(TeleMessage::span(span_row("held span", job)));
  tele.stop_thread(HeldRows::Keep);
  EXPECT_TRUE(logs_of(job).empty());
  EXPECT_TRUE((read_back<db::Span>("spans", "job_id", job).empty()));

  ASSERT_OK(tele.start_thread());
  tele.flush();
  const auto logs = logs_of(job);
  std::set<std::string> msgs;
  for (const auto& l : logs) msgs.insert(l.msg);
  EXPECT_EQ(logs.size(), rows);
  EXPECT_EQ(msgs.size(), rows);
  EXPECT_EQ((read_back<db::Span>("spans", "job_id", job).size()), 1u);
}

// A stop that does not wait: the thread inserts everything sent before it
// and ends on its own, while the caller goes on; it no longer counts as
// running, a flush then returns at once (nothing would answer it), and
// what is sent afterwards waits for the next thread. A second stop, a start
// and a later stop each wait for the ending thread first.
TEST(TeleSender, BegunStopSendsWhatCameBeforeItAndIsWaitedForLater) {
  TeleSender tele;
  tele.begin_stop();  // no thread: nothing to stop
  const db::Uuid job = random_uuid();
  tele.configure(role(), TracerConfig{}, job);
  ASSERT_OK(tele.start_thread());
  const size_t rows = TELE_WAKE_ROWS + 10;
  for (size_t i = 0; i < rows; ++i) tele.send(TeleMessage::log(log_row("held " + std::to_string(i), job)));
  tele.send(TeleMessage::span(span_row("held span", job)));
  tele.begin_stop();
  tele.begin_stop();  // once
  EXPECT_FALSE(tele.thread_running());
  tele.flush();  // returns at once: the thread answers no flush any more
  tele.send(TeleMessage::log(log_row("after the stop", job)));
  EXPECT_TRUE(tele.stop_thread()) << "joins the thread, sends no second Stop";
  EXPECT_EQ(logs_of(job).size(), rows);
  EXPECT_EQ((read_back<db::Span>("spans", "job_id", job).size()), 1u);

  ASSERT_OK(tele.start_thread());
  tele.flush();
  EXPECT_EQ(logs_of(job).size(), rows + 1) << "the row sent after the stop goes with the next thread";
  tele.send(TeleMessage::log(log_row("last", job)));
  tele.begin_stop();
  ASSERT_OK(tele.start_thread());  // waits for the ending thread, then starts one
  EXPECT_TRUE(tele.thread_running());
  tele.stop_thread();
  EXPECT_EQ(logs_of(job).size(), rows + 2);
}

// A flush begun, then waited for after other work, covers what was sent
// before it began; without a thread there is nothing to wait for.
TEST(TeleSender, BegunFlushCoversTheRowsSentBeforeIt) {
  TeleSender tele;
  tele.begin_flush().wait();  // not configured: returns at once
  const db::Uuid job = random_uuid();
  tele.configure(role(), TracerConfig{}, job);
  tele.begin_flush().wait();  // no thread yet: returns at once
  ASSERT_OK(tele.start_thread());
  tele.send(TeleMessage::log(log_row("before", job)));
  TeleSender::PendingFlush pending = tele.begin_flush();
  tele.send(TeleMessage::log(log_row("after", job)));
  pending.wait();
  const auto logs = logs_of(job);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const db::Log& l) { return l.msg == "before"; }));
  tele.stop_thread();
  EXPECT_EQ(logs_of(job).size(), 2u);  // the stop sends the rest
}

// The thread dies of an exception (here thrown by the log sink while the
// client reports a failed insert). A flush queued before the death, and every
// flush after it (also without a time-out), returns; a new thread takes over.
TEST(TeleSender, DeadThreadHoldsNoFlush) {
  std::atomic<int> thrown{0};
  log::Sink previous = log::set_sink([&](const log::Record& r) {
    if (r.target == api::CH_CLIENT_LOG_TARGET && thrown.fetch_add(1) == 0) throw std::runtime_error("sink failed");
  });
  {
    TeleSender tele;
    tele.configure(peer().role(env::EnvType::DockerCompose, "127.0.0.1:1"), TracerConfig{}, random_uuid());
    ASSERT_OK(tele.start_thread());
    tele.send(TeleMessage::log(log_row("lost")));
    tele.flush();  // its insert fails and the report of it ends the thread
    EXPECT_GE(thrown.load(), 1);
    tele.flush();  // dropped with the dead thread, or refused after it
    EXPECT_FALSE(tele.thread_running());
    tele.flush();

    ASSERT_OK(tele.start_thread());
    EXPECT_TRUE(tele.thread_running());
    tele.send(TeleMessage::log(log_row("next")));
    tele.flush();
    tele.stop_thread();
  }
  log::set_sink(std::move(previous));
  EXPECT_GE(thrown.load(), 2);  // the new thread's insert failed and was reported
}

// A start right after a death (the flush that saw it returned) starts a new
// thread at once, although the dead one may still be handing its receiving
// end back: round after round, without waiting or retrying.
TEST(TeleSender, StartRightAfterADeathStartsAThread) {
  std::atomic<bool> fail_next{false};
  log::Sink previous = log::set_sink([&](const log::Record& r) {
    if (r.target == api::CH_CLIENT_LOG_TARGET && fail_next.exchange(false)) throw std::runtime_error("sink failed");
  });
  {
    TeleSender tele;
    tele.configure(peer().role(env::EnvType::DockerCompose, "127.0.0.1:1"), TracerConfig{}, random_uuid());
    for (int round = 0; round < 30; ++round) {
      ASSERT_OK(tele.start_thread());
      ASSERT_TRUE(tele.thread_running()) << "round " << round;
      fail_next = true;
      tele.send(TeleMessage::log(log_row("dies")));
      tele.flush();  // the failed insert's report ends the thread
      ASSERT_FALSE(fail_next.load());
    }
    tele.stop_thread();
  }
  log::set_sink(std::move(previous));
}

TEST(TeleSender, BufferBeforeConfigureDropsItsOldest) {
  log::Capture cap(log::WARNING);
  TeleSender tele;
  for (size_t i = 0; i < TELE_BUFFER_MAX + 3; ++i) tele.send(TeleMessage::log(db::Log{}));
  EXPECT_EQ(tele.dropped_before_configure(), 3u);
  tele.configure(role(env::EnvType::Offline), TracerConfig{}, random_uuid());
  EXPECT_TRUE(cap.contains("Dropped 3 telemetry messages sent before configuration"));
}

TEST(TeleSender, DirectLogsAreWrittenWithoutTheThread) {
  TeleSender tele;
  const db::Uuid job = random_uuid();
  tele.send_logs_direct({log_row("no role yet", job)});
  tele.configure(role(), TracerConfig{}, job);
  // No thread was started: the direct path does not use it.
  tele.send_logs_direct({log_row("direct 1", job), log_row("direct 2", job)});
  std::vector<std::string> msgs;
  for (const auto& l : logs_of(job)) msgs.push_back(l.msg);
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{"direct 1", "direct 2"}));
}

TEST(TeleSender, WatchdogReportsThreadsThatStopKicking) {
  using Clock = std::chrono::steady_clock;
  uint32_t ended = 0;
  std::thread([&] { ended = current_thread_id(); }).join();
  const uint32_t alive = current_thread_id();
  const Clock::time_point t0 = Clock::now();

  KickMap kicks;
  kicks[alive] = t0 + 600s;
  kicks[ended] = t0 + 600s;
  kicks[1] = std::nullopt;  // a deadline beyond the clock: never expires
  Clock::time_point next_check = t0 + KICKS_INTERVAL;
  int dumps = 0;
  const std::function<void()> dump = [&] { ++dumps; };

  log::Capture capture;
  TeleSender::check_kickers(kicks, next_check, t0 + 59s, dump);   // before the next check
  TeleSender::check_kickers(kicks, next_check, t0 + 600s, dump);  // deadline not strictly earlier
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(next_check, t0 + 600s + KICKS_INTERVAL);

  TeleSender::check_kickers(kicks, next_check, t0 + 675500ms, dump);
  EXPECT_TRUE(capture.contains(fmt::format("Kicker thread {} no longer exists, removing", ended)));
  EXPECT_TRUE(capture.contains(fmt::format("Thread {} appears deadlocked! delay=75.5s", alive)));
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(kicks.count(ended), 0u);
  EXPECT_EQ(kicks.count(alive), 1u);
  for (const auto& e : capture.events()) EXPECT_EQ(e.level, log::WARNING);

  // The live thread is reported again at the next check; the ended one is gone.
  TeleSender::check_kickers(kicks, next_check, t0 + 735500ms, dump);
  EXPECT_TRUE(capture.contains(fmt::format("Thread {} appears deadlocked! delay=135.5s", alive)));
  EXPECT_EQ(dumps, 2);
  EXPECT_EQ(capture.events().size(), 3u);
}

TEST(TeleSender, DebugDurationText) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {75500ms, "75.5s"}, {1s, "1s"},   {1s + 1us, "1.000001s"}, {12ms, "12ms"}, {1500us, "1.5ms"},
      {999ns, "999ns"},   {0ns, "0ns"}, {2us + 5ns, "2.005µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_debug_duration(c.d), c.text);
}

}  // namespace
}  // namespace quon::tracer
