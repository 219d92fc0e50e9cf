/*
 * Runs the thread helpers against real threads and a real signal, and also checks the rounding and
 * layout of formatted durations. Promises hold a worker alive while it is listed, named and
 * signalled, and the signal handler reports back through a pipe and an atomic. The thread counts
 * are compared with a listing taken beforehand, so no unrelated thread may start or end during a
 * test.
 */
#include "infra/os_threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "infra/datetime_fmt.hpp"
#include "infra/log.hpp"

namespace quon::infra {
namespace {

std::atomic<pid_t> g_handled_on{0};
int g_signal_pipe = -1;

void on_usr1(int) {
  // Stored before the byte is written, so the id is in place once the reader has the byte. The
  // handler does nothing that is unsafe in a signal context, such as allocating or locking.
  g_handled_on = ::gettid();
  char c = 1;
  (void)!::write(g_signal_pipe, &c, 1);
}

bool contains(const std::vector<uint32_t>& v, pid_t tid) {
  return std::find(v.begin(), v.end(), static_cast<uint32_t>(tid)) != v.end();
}

TEST(OsThreads, ListsThreadsAndSignalsTheChosenOne) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  g_signal_pipe = p[1];
  struct sigaction sa{}, old{};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  auto before = get_current_process_tids();
  EXPECT_TRUE(contains(before, ::gettid()));

  // `started` hands over the worker's id; `release` keeps the worker from ending before the checks
  // on it are done.
  std::promise<pid_t> started;
  std::promise<void> release;
  std::thread t([&] {
    started.set_value(::gettid());
    release.get_future().wait();
  });
  pid_t worker = started.get_future().get();
  ::pthread_setname_np(t.native_handle(), "os-threads-t");
  EXPECT_EQ(thread_name(static_cast<uint32_t>(worker)), "os-threads-t");
  // No thread has id 0, so there is no name file to open and the result is empty.
  EXPECT_EQ(thread_name(0), "");

  auto during = get_current_process_tids();
  EXPECT_EQ(during.size(), before.size() + 1);
  EXPECT_TRUE(contains(during, worker));
  EXPECT_TRUE(contains(during, ::gettid()));

  // The message is logged at debug level, which the default threshold would drop.
  log::Capture cap(log::DEBUG);
  send_signal_to_thread(static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(worker), SIGUSR1);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);       // wait for the handler
  EXPECT_EQ(g_handled_on.load(), worker);  // handled on the chosen thread, not the sender
  EXPECT_TRUE(cap.contains(fmt::format("Sending signal to {}", worker)));

  release.set_value();
  t.join();
  EXPECT_FALSE(contains(settled_process_tids(before.size(), std::chrono::seconds(5)), worker));

  // A thread that is gone: the failure is ignored.
  send_signal_to_thread(static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(worker), SIGUSR1);

  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(OsThreads, SettledListingLeavesOutJoinedThreadsAndKeepsLiveOnes) {
  const size_t alone = get_current_process_tids().size();
  // A joined thread may still be listed for a moment; the settled listing
  // waits for it to leave. Many joins, so that the moment comes up.
  for (int i = 0; i < 2000; ++i) {
    std::thread([] {}).join();
    ASSERT_EQ(settled_process_tids(alone, std::chrono::seconds(5)).size(), alone) << "after join " << i;
  }
  std::promise<void> started, release;
  std::thread live([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  // The live thread keeps the count above the limit, so the call uses up its 20 ms and returns the
  // last listing, which still includes it.
  EXPECT_EQ(settled_process_tids(alone, std::chrono::milliseconds(20)).size(), alone + 1);
  release.set_value();
  live.join();
}

TEST(DatetimeFmt, FmtSecs) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // Exactly half a second goes down to 59, while one nanosecond more rounds up to 60 and so
  // switches to the minutes layout. Hours run past 24 without turning into days, and a negative
  // duration prints as zero.
  const Case cases[] = {
      {0ns, "0s"},
      {59s + 500ms, "59s"},
      {59s + 500000001ns, "1:00s"},
      {60s, "1:00s"},
      {65s, "1:05s"},
      {3599s, "59:59s"},
      {3600s, "1:00:00s"},
      {2h + 3min + 4s, "2:03:04s"},
      {25h + 1min + 1s, "25:01:01s"},
      {-5s, "0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_secs(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace quon::infra
