/*
 * Runs `AppSession` against a scripted connection, with a one-file Python project behind it and
 * real environment variables. A test queues the master's answer, starts the session through
 * `AppFixture::start`, then checks the returned error, the resulting configuration, or the bytes
 * that `close` handed to the connection, decoded again. Environment variables have to be set
 * before `start`, since the span key and the tracer settings are read there. Tests that call
 * `close` take the Python-session lock in an inner block first, because `close` takes that lock
 * itself.
 */
#include "run/app_session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <string>
#include <vector>

#include "core/compress.hpp"
#include "core/fat_deps.hpp"
#include "core/pgraph_serde.hpp"
#include "graph_serde/serde_session.hpp"
#include "infra/codec.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"
#include "run/hello_messages.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {
namespace {

using py::testing::PyProject;

// The master's end of an app connection, scripted: each read takes the next
// queued answer; sends are kept, or fail when `refuse_sends` is set.
class ScriptedAppConn final : public hub::ClientConn {
 public:
  // Kept outside the connection, which the session owns once started, so a test can queue answers
  // and read what was sent.
  struct Shared {
    std::deque<hub::Result<hub::ReadResult>> reads;
    std::vector<std::vector<uint8_t>> sent;
    bool refuse_sends = false;
  };
  explicit ScriptedAppConn(Shared& s) : s_(s) {}

  hub::Result<void> send(std::span<const uint8_t> payload) override {
    // Fails before the payload is kept, so a refused send leaves `sent` empty.
    if (s_.refuse_sends) return std::unexpected(hub::Error::other("connection reset"));
    s_.sent.emplace_back(payload.begin(), payload.end());
    return {};
  }
  hub::Result<hub::ReadResult> read(std::optional<hub::Duration>) override {
    // An empty queue reads as a master that has closed, so a test scripts that case by queueing
    // nothing.
    if (s_.reads.empty()) return hub::ReadResult::closed();
    auto r = std::move(s_.reads.front());
    s_.reads.pop_front();
    return r;
  }
  int as_fd() const override { return -1; }

 private:
  // Not owned: the `Shared` has to outlive the connection. The tests declare the fixture before
  // the session, so it is destroyed after it.
  Shared& s_;
};

// Sets a variable for the test's lifetime and restores what was there.
class AppEnvVar {
 public:
  AppEnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, since the pointer from `getenv` may no longer hold the old value once
    // the variable is changed.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~AppEnvVar() {
    // Empty means the variable was unset before, which is restored by unsetting it, not by setting
    // an empty value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

AppHelloReply sample_app_reply() {
  AppHelloReply r;
  r.job_id.bytes[15] = 9;
  r.run_config.tracer_config.capture_output = true;  // the app never captures, whatever the master says
  r.run_config.compress_type = core::CompressType::Lz4;
  r.run_config.keep_modules = true;
  graph_serde::ModuleHash a, b;
  a.hash[0] = 1;
  b.hash[0] = 2;
  r.module_hashes = {a, b};
  return r;
}

std::vector<uint8_t> app_hello_bytes(const AppHelloReply& r) {
  std::vector<uint8_t> out;
  infra::CodecWriter w(out);
  write_app_hello_reply(r, w);
  return out;
}

struct AppFixture {
  PyProject project;
  ScriptedAppConn::Shared conn;

  AppFixture() {
    tracer::Tracer::instance();  // its console sink is in place before a test captures logs
    project.file("main.py", "def f():\n    pass\nx = 1\n");
  }
  py::PySessionContext context() {
    return py::PySessionContext{live::SessionContext{}, project.config({project.root()}), project.loader, false};
  }
  // Goes in through `create_over`, so no scheduler client is needed. The reply has to be queued
  // first, because it is read during this call.
  live::Result<std::unique_ptr<AppSession>> start() {
    return AppSession::create_over(context(), "main.py", std::make_unique<ScriptedAppConn>(conn));
  }
};

TEST(AppSessionTest, HelloReplyFailures) {
  struct Case {
    const char* what;
    std::optional<hub::Result<hub::ReadResult>> read;  // none: the master closes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the master closes first", std::nullopt, "waiting for process hello reply"},
      {"an empty read", hub::ReadResult::no_data(), "no data in process hello reply"},
      {"a read error", std::unexpected(hub::Error::other("broken pipe")), "reading process hello reply"},
      {"a reply that does not decode", hub::ReadResult::data({0x07}), "parsing process hello reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppFixture fx;
    if (c.read) fx.conn.reads.push_back(*c.read);
    auto app = fx.start();
    ASSERT_FALSE(app);
    // Matches a part of the text, since the reading and parsing errors carry their cause after
    // this prefix.
    EXPECT_NE(app.error().to_string().find(c.error), std::string::npos) << app.error().to_string();
  }
}

TEST(AppSessionTest, TheReplyConfiguresTheProcess) {
  // Cleared so that a span key in the environment of the test run itself cannot reach the session.
  AppEnvVar baggage("BAGGAGE", nullptr);
  AppEnvVar debug("QUON_DEBUG", "1");
  AppFixture fx;
  const AppHelloReply reply = sample_app_reply();
  fx.conn.reads.push_back(hub::ReadResult::data(app_hello_bytes(reply)));
  log::Capture logs(log::INFO);
  auto app = fx.start();
  ASSERT_OK(app);
  EXPECT_FALSE((*app)->span_key());
  EXPECT_TRUE(
      logs.contains(fmt::format("App session started with span_key=<none>, job_id={}", reply.job_id.to_string())));
  // Terminal capture off; the environment's debug level still applies.
  const tracer::TracerConfig cfg = tracer::Tracer::instance().config();
  EXPECT_FALSE(cfg.capture_output);
  // Comes from `QUON_DEBUG`; the sample reply does not touch this level.
  EXPECT_EQ(cfg.worker_console_level, 10);
  auto g = (*app)->session_ref().lock();
  EXPECT_TRUE(g->inner().config.keep_modules);
  // The master's module hashes are the ones the session knows it holds.
  EXPECT_EQ(g->master_module_hashes(), reply.module_hashes);
}

TEST(AppSessionTest, CloseSendsTheEntryModulesCoverageUnderTheSpanKey) {
  AppEnvVar baggage("BAGGAGE", "quon.span_key=test:tests/test_a.py::test_run");
  AppFixture fx;
  fx.conn.reads.push_back(hub::ReadResult::data(app_hello_bytes(sample_app_reply())));
  auto app = fx.start();
  ASSERT_OK(app);
  ASSERT_EQ((*app)->span_key(), std::optional<std::string>("test:tests/test_a.py::test_run"));
  // Takes the lock in a lambda so that it is released before `close`, and hands out a copy of the
  // module reference.
  py::PyModuleRef entry = [&] {
    auto g = (*app)->session_ref().lock();
    auto m = g->get_module_by_name(core::ModuleInit{g->arena().intern_str("main"), g->inner().root_env, 0});
    EXPECT_OK(m);
    // #0 def f (a function unit), #1 x = 1. What #0 recorded (#1) is sent;
    // #0 itself is not: defining f runs none of its body.
    const auto& units = m->as_source()->file_module->core->units;
    EXPECT_EQ(units.len(), 2u);
    // Plays the sensor's part: writes into the collector of `f`'s unit as if running it had
    // touched `x = 1`.
    units.at(0)->collector.units.insert(units.at(1));
    return *m;
  }();

  log::Capture logs(log::DEBUG);
  (*app)->close(entry);
  EXPECT_TRUE(logs.contains("Sending span coverage for test:tests/test_a.py::test_run, 1 units"));
  ASSERT_EQ(fx.conn.sent.size(), 1u);
  auto msg = infra::decode<App2MasterMsg>(fx.conn.sent[0]);
  ASSERT_OK(msg);
  const AppCoverage& cov = std::get<AppCoverage>(*msg);
  EXPECT_EQ(cov.span_key, "test:tests/test_a.py::test_run");
  // Zstandard although the run's compression is LZ4: the master reads app
  // coverage as Zstandard.
  graph_serde::DeserializeSession deser(infra::StableAlloc::create());
  auto fat = core::decompress<core::FatDepsCollector>(deser, cov.collector, core::CompressType::Zstd);
  ASSERT_OK(fat);
  ASSERT_EQ(fat->modules.size(), 1u);
  EXPECT_EQ(fat->modules[0]->inner->name, "main");
  std::vector<uint32_t> ordinals;
  for (const core::CodeUnit* u : fat->collector->units) ordinals.push_back(u->ordinal);
  // #0 is missing because `close` skips a flagged unit, while #1 arrives through #0's collector
  // whatever its own flags are.
  EXPECT_EQ(ordinals, std::vector<uint32_t>{1});
  core::drop_pgraph_records(deser);
}

// A command (-c) or a program read from standard input has no entry module:
// what it ran is in the process span's collector, which goes to the master.
TEST(AppSessionTest, CloseSendsTheProcessSpansCoverageWithoutAnEntryModule) {
  AppEnvVar baggage("BAGGAGE", "quon.span_key=test:tests/test_a.py::test_cmd");
  AppFixture fx;
  fx.conn.reads.push_back(hub::ReadResult::data(app_hello_bytes(sample_app_reply())));
  auto app = fx.start();
  ASSERT_OK(app);
  core::DepsCollector process;
  {
    auto g = (*app)->session_ref().lock();
    auto m = g->get_module_by_name(core::ModuleInit{g->arena().intern_str("main"), g->inner().root_env, 0});
    ASSERT_OK(m);
    // #0 is put in directly. The flag check in `close` covers only the units of an entry module,
    // so here `f`'s unit is sent, where the test before leaves it out.
    process.units.insert(m->as_source()->file_module->core->units.at(0));
  }
  log::Capture logs(log::DEBUG);
  (*app)->close(nullptr, &process);
  EXPECT_TRUE(logs.contains("Sending span coverage for test:tests/test_a.py::test_cmd, 1 units"));
  ASSERT_EQ(fx.conn.sent.size(), 1u);
  auto msg = infra::decode<App2MasterMsg>(fx.conn.sent[0]);
  ASSERT_OK(msg);
  graph_serde::DeserializeSession deser(infra::StableAlloc::create());
  auto fat =
      core::decompress<core::FatDepsCollector>(deser, std::get<AppCoverage>(*msg).collector, core::CompressType::Zstd);
  ASSERT_OK(fat);
  ASSERT_EQ(fat->modules.size(), 1u);
  EXPECT_EQ(fat->modules[0]->inner->name, "main");
  std::vector<uint32_t> ordinals;
  for (const core::CodeUnit* u : fat->collector->units) ordinals.push_back(u->ordinal);
  EXPECT_EQ(ordinals, std::vector<uint32_t>{0});
  core::drop_pgraph_records(deser);
}

TEST(AppSessionTest, CloseWithoutSpanKeyOrWithAFailedSendStillEnds) {
  // Both runs end with nothing sent: without a key `close` does not try, with one the send is
  // refused. Only the second may log an error.
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "send fails" : "no span key");
    AppEnvVar baggage("BAGGAGE", with_key ? "quon.span_key=test:t" : nullptr);
    AppFixture fx;
    fx.conn.reads.push_back(hub::ReadResult::data(app_hello_bytes(sample_app_reply())));
    fx.conn.refuse_sends = with_key;
    auto app = fx.start();
    ASSERT_OK(app);
    auto entry = [&] {
      auto g = (*app)->session_ref().lock();
      return *g->get_module_by_name(core::ModuleInit{g->arena().intern_str("main"), g->inner().root_env, 0});
    }();
    // Captures from the error level up, so the debug line about sending is not counted.
    log::Capture logs(log::ERROR);
    (*app)->close(entry);
    EXPECT_TRUE(fx.conn.sent.empty());
    std::vector<std::string> errors = logs.messages();
    if (with_key) {
      // One error and no retry: a failed send is logged once, and `close` returns normally.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("Failed to send span coverage for test:t, ")) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

}  // namespace
}  // namespace quon::run
