/*
 * Tests how a new job row is dated, linked to its CI run and filled. The lower-level functions get
 * fixed instants and a controlled environment, so their results are exact. The last test goes
 * through a real workspace directory and the system clock, and therefore checks the start time
 * against a range.
 */
#include "scheduler/new_job.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::scheduler {

using jobs::UtcTime;

namespace {

using namespace std::chrono;
using env::testing::ScopedEnv;
using env::testing::TempDir;

UtcTime utc(sys_days day, nanoseconds in_day = {}) { return UtcTime(day.time_since_epoch() + in_day); }

constexpr sys_days DEC2 = sys_days(year{2023} / December / 2);
constexpr sys_days DEC3_2023 = sys_days(year{2023} / December / 3);

// The tests may themselves run inside a CI job, so its variables are removed before each one;
// otherwise they would turn up in the external id.
class CiEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"CI_PIPELINE_ID", "CI_PROJECT_PATH", "GITHUB_RUN_ID"}) env_.unset(v);
  }
  ScopedEnv env_;
};

TEST(JobDate, FollowsTheProjectTimeZone) {
  struct Case {
    UtcTime now;
    const char* zone;
    sys_days day;
  };
  // Each instant is placed so that zones disagree about the day: the same 02:30 UTC is December 2
  // in Denver and December 3 in UTC.
  const Case cases[] = {
      {utc(DEC3_2023, 2h + 30min), "America/Denver", DEC2},  // 19:30 the evening before
      {utc(DEC3_2023, 2h + 30min), "UTC", DEC3_2023},
      {utc(DEC2, 20h), "Asia/Tokyo", DEC3_2023},  // 05:00 the next morning
      {utc(DEC2, 20h), "Europe/London", DEC2},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    EXPECT_EQ(job_date(c.now, c.zone), c.day) << c.zone;
    // No log entry means the zone was found; without this check the UTC and London rows would pass
    // on the fallback as well.
    EXPECT_TRUE(logs.events().empty()) << c.zone;
  }
}

TEST(JobDate, UnknownZoneFallsBackToUtcWithOneError) {
  // Zone names are case-sensitive here. The lower-case Denver entry tells the two paths apart: had
  // it been found, the date would be December 2, not the UTC date December 3.
  for (const char* zone : {"Mars/Olympus", "", "../../etc/passwd", "america/denver"}) {
    log::Capture logs;
    EXPECT_EQ(job_date(utc(DEC3_2023, 2h + 30min), zone), DEC3_2023) << zone;
    const auto events = logs.events();
    // Stops this test before events[0] is read when nothing was logged.
    ASSERT_EQ(events.size(), 1u) << zone;
    EXPECT_EQ(events[0].level, log::ERROR);
    EXPECT_EQ(events[0].target, "quon_scheduler::new_job");
    EXPECT_TRUE(events[0].message.starts_with(fmt::format("Could not parse timezone `{}`: ", zone)))
        << events[0].message;
  }
}

TEST_F(CiEnv, ExternalIdNamesTheCiRun) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* external_id;
    // Null means that the messages are not checked for this case.
    const char* log;
  };
  const Case cases[] = {
      {{}, "", nullptr},
      {{{"CI_PIPELINE_ID", "812"}, {"CI_PROJECT_PATH", "org/repo"}},
       "gitlab:org/repo:812",
       "Detected GitLab CI pipeline_id=812 project_path=org/repo"},
      {{{"CI_PIPELINE_ID", "812"}}, "gitlab::812", "Detected GitLab CI pipeline_id=812 project_path="},
      {{{"GITHUB_RUN_ID", "77"}}, "github:77", "Detected GitHub Actions pipeline_id=77"},
      {{{"CI_PIPELINE_ID", "812"}, {"GITHUB_RUN_ID", "77"}}, "gitlab::812", nullptr},
      // A value that is not UTF-8 counts as unset.
      {{{"CI_PIPELINE_ID", "\xff"}, {"GITHUB_RUN_ID", "77"}}, "github:77", nullptr},
      {{{"GITHUB_RUN_ID", ""}}, "github:", nullptr},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that variables set for one do not reach the next: the case with
    // GITHUB_RUN_ID alone would otherwise still see the CI_PIPELINE_ID set before it.
    ScopedEnv local;
    for (const auto& [name, value] : c.vars) local.set(name, value);
    log::Capture logs;
    EXPECT_EQ(ci_external_id(), c.external_id);
    if (c.log != nullptr) {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
    }
  }
}

TEST_F(CiEnv, NewRowCarriesTheFactsAndDefaults) {
  // 02:30 UTC on December 3 is still December 2 in Denver, so the row's date differs from the UTC
  // day of its start time, and the short reference below is j1202.0. The 7 ns show that the time
  // is not rounded.
  const UtcTime now = utc(DEC3_2023, 2h + 30min + 7ns);
  NewJobFacts facts{"git@example.com:org/repo.git", "America/Denver", "main", "dev@example.com", "c0ffee", "1.2.3"};
  // facts is passed as a copy, since new_job_at moves the strings out of its parameter and the
  // checks below still need them.
  const db::JobStatus row = new_job_at(facts, now);
  EXPECT_EQ(row.date, DEC2);
  EXPECT_EQ(row.serial, 0u);
  EXPECT_EQ(row.start_time, now);
  EXPECT_EQ(row.time, now);
  EXPECT_EQ(row.external_id, "");
  EXPECT_EQ(row.project_uri, facts.project_uri);
  EXPECT_EQ(row.branch, "main");
  EXPECT_EQ(row.user_id, "dev@example.com");
  EXPECT_EQ(row.git_hash, "c0ffee");
  EXPECT_EQ(row.quon_version, "1.2.3");
  EXPECT_EQ(row.profile, "");
  EXPECT_EQ(row.version, "");
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.report, "");
  EXPECT_TRUE(row.master_baseline_id.is_nil());
  EXPECT_TRUE(row.branch_baseline_id.is_nil());
  EXPECT_EQ(row.num_failures, 0u);
  EXPECT_EQ(row.num_ok, 0u);
  EXPECT_EQ(row.result, 0);
  // A version-4 UUID of the RFC 4122 variant, fresh for every job.
  EXPECT_EQ(row.id.bytes[6] >> 4, 4);
  // The top two bits of this byte must be binary 10, which is 2 after the shift.
  EXPECT_EQ(row.id.bytes[8] >> 6, 2);
  EXPECT_NE(new_job_at(facts, now).id, row.id);
  EXPECT_EQ(row.pretty(), "j1202.0");
}

TEST_F(CiEnv, NewJobInCwdReadsTheWorkspace) {
  TempDir dir;
  env::testing::write_file(dir / ".quon/config.yaml",
                           "project:\n  uri: git@example.com:org/proj.git\n  timezone: Pacific/Kiritimati\n");
  env_.set("GITHUB_RUN_ID", "5");
  // Clears the branch and commit variables a CI system may have set, so that the two values set
  // below are the ones in effect.
  for (const char* v : {"GIT_BRANCH", "GITHUB_REF_NAME", "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "CI_COMMIT_REF_NAME",
                        "CI_COMMIT_BRANCH", "GIT_COMMIT_HASH", "GITHUB_SHA", "CI_COMMIT_SHA"}) {
    env_.unset(v);
  }
  env_.set("GIT_BRANCH", "topic");
  env_.set("GIT_COMMIT_HASH", "feedbeef");
  // Created after the config file and the variables are in place, because it is the source of the
  // project and git facts the row takes.
  auto ws = env::Workspace::create(dir.path());
  ASSERT_OK(ws);

  // The clock is read on both sides of the call, so the start time can be checked without knowing
  // it exactly.
  const auto before = system_clock::now();
  const db::JobStatus row = new_job_in_cwd(*ws, "9.9");
  const auto after = system_clock::now();
  EXPECT_EQ(row.project_uri, "git@example.com:org/proj.git");
  EXPECT_EQ(row.branch, "topic");
  EXPECT_EQ(row.git_hash, "feedbeef");
  EXPECT_EQ(row.user_id, ws->git().user_id);
  EXPECT_EQ(row.quon_version, "9.9");
  EXPECT_EQ(row.external_id, "github:5");
  EXPECT_GE(row.start_time, before);
  EXPECT_LE(row.start_time, after);
  // UTC+14: the date is the UTC date or the day after, never the UTC date
  // alone late in the UTC day.
  EXPECT_EQ(row.date, floor<days>(row.start_time + 14h));
}

}  // namespace
}  // namespace quon::scheduler
