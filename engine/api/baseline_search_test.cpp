// The baseline search against a real ClickHouse engine (libchdb behind the
// test front).
#include "api/baseline_search.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "api/testing/ch_peer.hpp"
#include "db/testing/column_values.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::api {
namespace {

using namespace std::chrono;

using db::testing::random_uuid;

// Times are offsets from a fixed instant, so their order does not depend on the clock.
db::UtcTime at_s(int64_t s) { return db::UtcTime(seconds(2'000'000'000 + s)); }

// A job's first row, started at `start` (seconds after a fixed instant).
db::JobStatus job(std::string project, std::string branch, int64_t start, uint8_t result) {
  db::JobStatus j;
  // A new id on each call makes every job a separate one, even with equal project, branch and
  // start.
  j.id = random_uuid();
  j.date = floor<days>(at_s(start));
  j.serial = static_cast<uint64_t>(start);
  j.start_time = at_s(start);
  j.time = j.start_time;
  j.project_uri = std::move(project);
  j.branch = std::move(branch);
  j.result = result;
  return j;
}

// A later status save of the same job.
db::JobStatus saved(db::JobStatus j, int64_t at, uint8_t result) {
  // The id and start_time stay as they were, so this is a newer row of the same job and not
  // another job.
  j.time = at_s(at);
  j.result = result;
  return j;
}

class BaselineSearch : public testing::ChStoreTest {
 protected:
  static void insert(std::vector<db::JobStatus> rows) { ChStoreTest::insert("job_status", rows); }
};

TEST_F(BaselineSearch, LatestStartedFinishedJobOfTheProjectAndBranch) {
  const std::string project = "example.org/search/a";
  const db::JobStatus ok_early = job(project, "main", 10, 1);
  const db::JobStatus failed_later = job(project, "main", 20, 2);
  // Started later than both but its last save says ERROR (3).
  const db::JobStatus errored = job(project, "main", 30, 1);
  // At this point the errored job still has an OK row; only the save below, at 40, takes it out of
  // the search.
  insert({errored, failed_later});
  // The earlier job's row is written last: the start time decides.
  insert({saved(ok_early, 100, 1), saved(errored, 40, 3)});
  // Jobs that never serve: running, error, killed, internal error; another
  // project and another branch.
  insert({job(project, "main", 50, 0), job(project, "main", 51, 3), job(project, "main", 52, 5),
          job(project, "main", 53, 9), job("example.org/search/b", "main", 60, 1), job(project, "dev", 61, 1),
          job(project + "/sub", "main", 62, 1), job(project, "main/x", 63, 1)});

  // Two candidates remain, started at 10 and 20. The later one wins although it FAILED and
  // although the other was saved at 100.
  auto got = find_baseline::Request{project, "main"}.handle_sync(*ch_);
  ASSERT_OK(got);
  EXPECT_EQ(got->id, failed_later.id);
  EXPECT_EQ(*got, failed_later);

  // The form with an explicit runtime and client must find the same job.
  auto direct = find_baseline::Request{project, "main"}.handle(*ch_->runtime(), ch_->client);
  ASSERT_OK(direct);
  EXPECT_EQ(direct->id, failed_later.id);
}

TEST_F(BaselineSearch, BranchWithoutFinishedJobsIsNotFound) {
  const std::string project = "example.org/search/c";
  // Its first row says OK, but the save at 10 sets the result to 0. A search that looked at
  // superseded rows would still return it.
  db::JobStatus once_ok = job(project, "feature", 1, 1);
  insert({once_ok, job(project, "feature", 2, 0), job(project, "other", 3, 1)});
  insert({saved(once_ok, 10, 0)});  // saved again while running
  // Besides the branch without finished jobs, these try another letter case, a pattern, an empty
  // branch, a mere prefix of the project and an unknown project.
  const find_baseline::Request requests[] = {
      {project, "feature"},
      {project, "Feature"},
      {project, "feat%"},
      {project, ""},
      {"example.org/search/", "other"},
      {"example.org/search/nothing", "other"},
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req.project_uri + " " + req.branch);
    auto got = req.handle_sync(*ch_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::not_found());
  }
}

TEST_F(BaselineSearch, ProjectAndBranchAreComparedAsExactText) {
  // Texts that would change the query if they were pasted into it.
  const std::string project = "it's a \\ \"project\" ?fields {p0:String}";
  // The last two bytes are one UTF-8 character after a line break and an SQL comment mark.
  const std::string branch = "x' OR '1'='1' --\n\xc3\xa9";
  const db::JobStatus j = job(project, branch, 5, 1);
  insert({j, job("plain", "main", 6, 1)});
  auto got = find_baseline::Request{project, branch}.handle_sync(*ch_);
  ASSERT_OK(got);
  EXPECT_EQ(got->id, j.id);
  // The project "plain" has a job on main, so if the OR in the branch text took effect, this
  // request would find it.
  const find_baseline::Request other{"plain", branch};
  auto none = other.handle_sync(*ch_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::not_found());
}

TEST_F(BaselineSearch, ForkedChildSearchesOnItsOwnClient) {
  const db::JobStatus j = job("example.org/search/fork", "main", 7, 1);
  insert({j});
  const find_baseline::Request req{j.project_uri, j.branch};
  ASSERT_OK(req.handle_sync(*ch_));
  // Must come before the fork, while the client still belongs to this process alone.
  ch_->pre_fork();
  const pid_t child = ::fork();
  // The child reports through its exit code: 1 for a failed search, 2 for the wrong job, 3 for a
  // client or runtime of another process. It leaves with _exit so that it does not run the
  // parent's exit handlers or the remaining tests.
  if (child == 0) {
    auto got = req.handle_sync(*ch_);
    const bool own = ch_->client.pid() == ::getpid() && ch_->runtime()->pid() == ::getpid();
    ::_exit(!got ? 1 : got->id != j.id ? 2 : !own ? 3 : 0);
  }
  // Also catches a failed fork, which returns -1.
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent must still be able to search after the fork.
  auto again = req.handle_sync(*ch_);
  ASSERT_OK(again);
  EXPECT_EQ(again->id, j.id);
}

TEST(BaselineSearchFailure, UnreachableServerIsADbError) {
  static const env::RoleDef def{"collector", false, true};
  env::RoleConfig role;
  role.env.typ = env::EnvType::DockerCompose;
  role.env.db_addr = fmt::format("127.0.0.1:{}", testing::free_port());
  role.def = &def;
  // Succeeds without a server; the error is expected from the search itself.
  auto ch = ChClientSync::create(role).value();
  auto got = find_baseline::Request{"p", "main"}.handle_sync(ch);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Db) << got.error().to_string();
}

}  // namespace
}  // namespace quon::api
