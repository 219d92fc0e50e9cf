/*
 * Exercises the process-wide tracer: its creation, its configuration, the identity it sends to the
 * database, its continuation after a fork, output capture and the report of a fatal exception.
 * Tests that use the singleton run their checks in a child process and report through its exit
 * status, so state left by one cannot reach the next. The main context is shared between threads,
 * so the checks here that read or change it hold its mutex.
 */
#include "tracer/tracer.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing/ch_peer.hpp"
#include "db/testing/column_values.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::tracer {
namespace {

using ::testing::ExitedWithCode;

// The tracer is one per process: every test runs in a fresh process of its
// own (the threadsafe death-test style re-executes this binary), checking
// there and exiting with 0 only when all checks held.
#define IN_FRESH_PROCESS(body)                               \
  do {                                                       \
    GTEST_FLAG_SET(death_test_style, "threadsafe");          \
    EXPECT_EXIT(                                             \
        {                                                    \
          body;                                              \
          std::fflush(stdout);                               \
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                   \
        ExitedWithCode(0), "");                              \
  } while (0)

using db::testing::random_uuid;

env::RoleConfig offline_role() {
  env::RoleConfig r;
  r.env.typ = env::EnvType::Offline;
  return r;
}

// A failed ASSERT only returns from this function; IN_FRESH_PROCESS then finds the recorded
// failure and exits with 1, which fails the parent's test. The other check functions used with the
// macro report in the same way.
void check_creation() {
  Tracer& t = Tracer::instance();
  EXPECT_EQ(&t, &Tracer::instance());
  const db::Resource r = t.resource();
  EXPECT_EQ(r.short_id, fmt::format("p{}", ::getpid()));
  EXPECT_EQ(r.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(r.framework, "quon_py");
  EXPECT_EQ(r.app_name, "pytest");
  EXPECT_TRUE(r.pod_name.empty());
  EXPECT_TRUE(r.image_tag.empty());
  EXPECT_FALSE(r.ip_addr.empty());
  EXPECT_FALSE(r.id.is_nil());
  EXPECT_EQ(r.id.bytes[6] >> 4, 4);  // version 4
  EXPECT_EQ(t.console_level(), 20);
  EXPECT_FALSE(t.tele().is_connected());
  EXPECT_EQ(current_binding(), ContextBinding::Shared);
  auto main = t.main_context();
  std::lock_guard lock(main->mutex);
  // An ASSERT, because the lines below index the first frame.
  ASSERT_EQ(main->context.frames.size(), 1u);
  EXPECT_EQ(main->context.frames[0].span.type, "trace.root");
  EXPECT_EQ(main->context.frames[0].span.name, "root");
  EXPECT_EQ(main->context.log_prefix, r.short_id);
  EXPECT_EQ(main->context.resource_id, r.id);
}

TEST(Tracer, CreationMakesTheResourceRootSpanAndBinding) { IN_FRESH_PROCESS(check_creation()); }

// The new thread binds no context of its own, so its span goes onto the main context's stack. The
// join comes before the macro's exit check, so failures recorded in the thread still count.
TEST(Tracer, UnboundThreadsShareTheMainContext) {
  IN_FRESH_PROCESS({
    Tracer::instance();
    std::thread([] {
      auto n = TraceContext::start_span(db::Span::create("t", "in thread"));
      EXPECT_TRUE(n.has_value());
      EXPECT_EQ(current_binding(), ContextBinding::Shared);
      TraceContext::finish_span();
    }).join();
  });
}

void check_configure_as_worker() {
  Tracer& t = Tracer::instance();
  const db::Uuid id = t.resource().id;
  // The two levels differ, so the 50 expected below can only come from worker_console_level.
  TracerConfig cfg;
  cfg.console_level = 20;
  cfg.worker_console_level = 50;
  t.configure(cfg, offline_role(), "w3", random_uuid(), false, std::nullopt);
  EXPECT_EQ(t.console_level(), 50);
  EXPECT_EQ(t.resource().short_id, "w3");
  // Configuring renames the resource but keeps its id, whereas setup_post_fork gives it a new one.
  EXPECT_EQ(t.resource().id, id);
  EXPECT_FALSE(t.tele().is_connected());  // offline
  EXPECT_FALSE(t.tele().thread_running());
  EXPECT_EQ(t.config(), cfg);
  auto main = t.main_context();
  std::lock_guard lock(main->mutex);
  EXPECT_EQ(main->context.log_prefix, "w3");
}

TEST(Tracer, ConfigureAsWorkerTakesTheWorkerConsoleLevel) { IN_FRESH_PROCESS(check_configure_as_worker()); }

void check_configure_sends_identity() {
  api::testing::Peer peer(false);
  Tracer& t = Tracer::instance();
  const db::Uuid job = random_uuid();
  // Taken before configure, so the query also shows that the row was stored under the id the
  // tracer had from its creation.
  const db::Uuid res_id = t.resource().id;
  auto role = peer.role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer.front_port));
  t.configure(TracerConfig{}, role, "master", job, true, std::nullopt);
  EXPECT_TRUE(t.tele().thread_running());
  // The queries below read the database through a separate client, so the queued rows have to be
  // sent first.
  t.tele().flush();
  auto ch = api::ChClientSync::create(role).value();
  auto res = ch.query("SELECT ?fields FROM resources WHERE id = ?").bind(res_id).fetch_all<db::Resource>(*ch.runtime());
  ASSERT_OK(res);
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].short_id, "master");
  // The open root span went out with the job id.
  auto spans = ch.query("SELECT ?fields FROM spans WHERE job_id = ?").bind(job).fetch_all<db::Span>(*ch.runtime());
  ASSERT_OK(spans);
  ASSERT_GE(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].type, "trace.root");
  t.stop_threads();
}

TEST(Tracer, ConfigureSendsTheNamedResourceAndOpenSpans) { IN_FRESH_PROCESS(check_configure_sends_identity()); }

// Calls setup_post_fork directly, without a fork, so that its effect on the main context can be
// checked in the same process.
void check_post_fork_setup() {
  Tracer& t = Tracer::instance();
  auto main = t.main_context();
  // Root plus one open frame.
  db::Span top = db::Span::create("test", "t1");
  // Scope 4 in bits 0-4 and coverage mode 1 in bits 5-7 (0x20 + 0x04); the continuation must carry
  // the word over unchanged.
  top.flags = 0x24;
  const uint64_t top_id = top.id;
  {
    std::lock_guard lock(main->mutex);
    main->context.start_span_impl(top, std::nullopt);
    // With no parent set, setup_post_fork has to take the open top span as the parent, which is
    // checked below.
    main->context.parent_span_id.reset();
  }
  const db::Uuid old_res = t.resource().id;
  auto cont = t.setup_post_fork("w1", {{"k", "v"}});
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->type, "test");
  EXPECT_EQ(cont->name, "t1");
  EXPECT_EQ(cont->flags, 0x24u);
  // The continuation is a new span with an id of its own; it is tied to the old one only through
  // the context's parent_span_id.
  EXPECT_NE(cont->id, top_id);
  EXPECT_NE(t.resource().id, old_res);
  EXPECT_EQ(t.resource().short_id, "w1");
  EXPECT_EQ(t.resource().attribs.at("k"), "v");
  {
    std::lock_guard lock(main->mutex);
    EXPECT_TRUE(main->context.frames.empty());
    EXPECT_EQ(main->context.parent_span_id, top_id);
    EXPECT_EQ(main->context.log_prefix, "w1");
    EXPECT_EQ(main->context.resource_id, t.resource().id);
  }
  // Empty stack: no continuation, the parent stays; a parent already set is kept.
  {
    std::lock_guard lock(main->mutex);
    main->context.parent_span_id = 77;
    main->context.start_span_impl(db::Span::create("x", "y"), std::nullopt);
  }
  // The first call empties the stack of its single frame, so the second finds nothing to continue.
  // Both leave the parent at 77 instead of replacing it with the id of the open span.
  EXPECT_TRUE(t.setup_post_fork("w2", {}).has_value());
  EXPECT_FALSE(t.setup_post_fork("w3", {}).has_value());
  std::lock_guard lock(main->mutex);
  EXPECT_EQ(main->context.parent_span_id, 77u);
}

TEST(Tracer, PostForkSetUpContinuesTheTopSpan) { IN_FRESH_PROCESS(check_post_fork_setup()); }

// Forks while another thread holds the main context's mutex. The holder reports through held once
// it has the lock and keeps it until release is set, so the fork surely falls in between.
void check_fork_while_main_context_held() {
  Tracer& t = Tracer::instance();
  auto main = t.main_context();
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    std::lock_guard lock(main->mutex);
    {
      std::lock_guard l(m);
      held = true;
    }
    cv.notify_all();
    std::unique_lock l(m);
    // The wait gives up only m; main->mutex stays locked by the outer guard the whole time.
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return held; });
  }
  // fork copies only the calling thread, so the tracer's own threads are stopped first.
  t.stop_threads();
  const pid_t child = ::fork();
  if (child == 0) {
    // The holder does not exist here; its lock would be held forever.
    auto cont = Tracer::instance().setup_post_fork("child", {});
    // Expectations recorded in the forked child would not reach the parent, so the outcome is
    // folded into the exit status: 0 for success, 3 for a failed check.
    const bool ok = cont.has_value() && cont->type == "trace.root" &&
                    TraceContext::start_span(db::Span::create("c", "after fork")).has_value();
    ::_exit(ok ? 0 : 3);
  }
  {
    std::lock_guard l(m);
    // Set only after the fork; any earlier and the holder could have unlocked the mutex before the
    // child was made.
    release = true;
  }
  cv.notify_all();
  holder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Tracer, PostForkSetUpSurvivesAMainContextHeldAtTheFork) { IN_FRESH_PROCESS(check_fork_while_main_context_held()); }

void check_capture() {
  Tracer& t = Tracer::instance();
  // Captured lines have level 21, so this is the highest threshold that still prints them.
  t.set_console_level(21);
  struct stat before{};
  ::fstat(1, &before);
  t.start_pty_logger();
  t.start_pty_logger();  // a capture runs: nothing more
  std::printf("captured hello\n");
  // Without the flush the text could stay in the stdio buffer until descriptor 1 is restored, and
  // so bypass the capture.
  std::fflush(stdout);
  t.stop_threads();  // joins the reader after the last line
  struct stat after{};
  ::fstat(1, &after);
  // The inode identifies what descriptor 1 points to: the same number before and after means the
  // pseudo-terminal is gone from it.
  EXPECT_EQ(before.st_ino, after.st_ino);  // restored
}

// Spelled out instead of using the macro, because the child's standard error must match a pattern.
// The " . " mark before the text shows that the line came through the logger and is not the raw
// printf.
TEST(Tracer, CapturedOutputIsPrintedAsLevel21) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        check_capture();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ExitedWithCode(0), " \\. .*captured hello");
}

void check_capture_off() {
  Tracer& t = Tracer::instance();
  TracerConfig cfg;
  cfg.capture_output = false;
  t.configure(cfg, offline_role(), "app", random_uuid(), false, std::nullopt);
  struct stat before{};
  ::fstat(1, &before);
  t.start_pty_logger();
  struct stat during{};
  ::fstat(1, &during);
  // An inode number is unique only within its device, so both are compared to show that descriptor
  // 1 was not replaced.
  EXPECT_EQ(before.st_ino, during.st_ino);
  EXPECT_EQ(before.st_dev, during.st_dev);
}

TEST(Tracer, NoCaptureWhenCaptureOutputIsOff) { IN_FRESH_PROCESS(check_capture_off()); }

// Creating the tracer is the only preparation, so the fatal error report must be in place from
// then on. terminate is called inside the handler, where the exception is still current and its
// message can be read; the process must still die by SIGABRT after the report.
TEST(Tracer, FatalErrorsAreLoggedWithABacktrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Tracer::instance();
        try {
          throw std::runtime_error("boom");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "quon panic: boom\n +#0 0x");
}

// Needs no fresh process, as it does not create the tracer. inet_pton with AF_INET returns 1 only
// for a dotted IPv4 address, so an empty string or a host name fails.
TEST(Tracer, PrimaryLocalIpIsAnAddress) {
  const std::string ip = primary_local_ip();
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
}

}  // namespace
}  // namespace quon::tracer
