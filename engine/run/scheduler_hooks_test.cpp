/*
 * Checks the master's scheduler hooks through `create`: a raised SIGTERM must end in a killed job,
 * and a result-store client that cannot be made must fail the creation. Both bodies run in a child
 * process, so handlers and signals stay out of the test runner, and the child's exit code names
 * the step that went wrong, with 0 for success.
 */
#include "run/scheduler_hooks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"
#include "scheduler/testing/fake_hub.hpp"

namespace quon::run {
namespace {

env::RoleConfig role_in(env::EnvConfig e) {
  e.insecure = true;  // no TLS material
  // The TLS outcome is an error, and the role must still come out valid.
  auto role = env::RoleConfig::create(std::move(e), env::COLLECTOR,
                                      env::TlsOutcome(std::unexpected(infra::Error::not_found("no tls"))));
  EXPECT_OK(role);
  return std::move(*role);
}

// SIGTERM reaches the scheduler through the hooks: the next poll stops with
// Signaled, the job is KILLED and the report names the signal.
TEST(MasterSchedulerHooks, TerminationIsRecordedAsKilled) {
  auto r = quon::testing::run_in_child([] {
    auto hooks = MasterSchedulerHooks::create(role_in({}));
    if (!hooks) return 10;
    auto hub = std::make_unique<scheduler::testing::FakeHub>();
    auto sched =
        scheduler::Scheduler::create({}, jobs::ParallelConfig{"s", 1, 0, 1, 1}, std::move(hub), {}, {}, *hooks);
    if (!sched) return 11;
    // A poll before the signal must succeed, which ties the later failure to the signal.
    if (!(*sched)->poll(std::chrono::milliseconds(0), {})) return 12;  // nothing yet
    ::raise(SIGTERM);
    auto polled = (*sched)->poll(std::chrono::milliseconds(0), {});
    if (polled) return 13;
    if (polled.error().kind() != scheduler::ErrorKind::Signaled) return 14;
    if ((*sched)->status().result != tracer::to_u8(tracer::SpanResult::KILLED)) return 15;
    if ((*sched)->report().error != "Killed by SIGTERM (15)") return 16;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
}

TEST(MasterSchedulerHooks, ResultStoreClientIsMadeAtCreation) {
  auto r = quon::testing::run_in_child([] {
    env::EnvConfig e;
    e.typ = env::EnvType::DockerCompose;
    e.db_addr = "https://ch.example";  // a secure store, and the role has no TLS material
    auto hooks = MasterSchedulerHooks::create(role_in(e));
    if (hooks) return 10;
    fprintf(stderr, "%s\n", hooks.error().to_string().c_str());
    // Only the start of the text is compared, as the underlying cause may follow it.
    return hooks.error().to_string().starts_with("cannot create DB client for scheduler") ? 0 : 11;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
}

}  // namespace
}  // namespace quon::run
