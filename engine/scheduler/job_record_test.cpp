// The job row in a real ClickHouse engine (libchdb behind the test front):
// serial allocation per date, the read-back, whole-row saves and their
// failures, and the in-memory refresh of the offline case.
#include "scheduler/job_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/testing/ch_peer.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "scheduler/reports.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/status_output.hpp"
#include "scheduler/testing/fake_hub.hpp"

namespace quon::scheduler {

using jobs::JobReport;
using jobs::ParallelConfig;

namespace {

using namespace std::chrono;

db::Date ymd(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

// The same tag gives the same id, and the store is read by id, so jobs meant to be separate need
// separate tags.
db::JobStatus new_row(uint8_t tag, db::Date date) {
  db::JobStatus row;
  row.id.bytes[0] = 0x40;
  row.id.bytes[15] = tag;
  row.date = date;
  // The odd 7 ns would be lost if a time were rounded on its way to the store and back.
  row.start_time = db::UtcTime(sys_days(date).time_since_epoch() + 3h + 7ns);
  row.time = row.start_time;
  row.project_uri = "git@example:p.git";
  row.branch = "main";
  row.user_id = "o'brien \\ \"x\"";  // quotes and backslashes travel as values
  row.git_hash = "abc";
  row.quon_version = "0.1";
  return row;
}

class JobRecordStore : public api::testing::ChStoreTest {
 protected:
  static api::ChClientSync client() { return api::ChClientSync::create(role()).value(); }

  // Reads through a new client, so the result comes from the store and not from the state of the
  // client that wrote it. FINAL reduces the saved versions of an id to the last one.
  static db::JobStatus stored(const db::Uuid& id) {
    auto ch = client();
    auto row =
        ch.query("SELECT ?fields FROM job_status FINAL WHERE id = ?").bind(id).fetch_one<db::JobStatus>(*ch.runtime());
    EXPECT_OK(row);
    // A function that returns a value cannot use ASSERT, so a failed read is recorded above and an
    // empty row goes back for the caller's comparisons to reject.
    return row ? *row : db::JobStatus{};
  }
};

// The dates are interleaved on purpose. May 1 gets 1 and 2, May 2 starts again at 1, and the next
// row for May 1 gets max(1, 2) + 1 = 3, so the serial follows the date and not the latest insert.
TEST_F(JobRecordStore, SerialPerDate) {
  auto ch = client();
  struct Case {
    uint8_t tag;
    db::Date date;
    uint64_t serial;
  } cases[] = {
      {1, ymd(2026, 5, 1), 1},
      {2, ymd(2026, 5, 1), 2},
      {3, ymd(2026, 5, 2), 1},
      {4, ymd(2026, 5, 1), 3},
  };
  for (const auto& c : cases) {
    auto row = new_row(c.tag, c.date);
    auto r = save_job::insert_job(row, ch);
    ASSERT_OK(r);
    // The tag is cast to int because a uint8_t would be printed as a character.
    EXPECT_EQ(row.serial, c.serial) << int(c.tag);
    auto back = stored(row.id);
    EXPECT_EQ(back.serial, c.serial);
    EXPECT_EQ(back.user_id, row.user_id);
    EXPECT_EQ(back.start_time, row.start_time);
    EXPECT_EQ(back.time, row.time);
    EXPECT_EQ(back.date, row.date);
  }
}

TEST_F(JobRecordStore, InsertFailureLeavesRowUnchanged) {
  // A client whose database has no job_status table fails the INSERT.
  auto r = peer_->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer_->front_port), "default");
  auto ch = api::ChClientSync::create(r).value();
  auto row = new_row(9, ymd(2026, 6, 1));
  // The whole row is compared afterwards, so a change to any compared field on the failure path
  // shows, not just one to the serial.
  const auto before = row;
  auto res = save_job::insert_job(row, ch);
  ASSERT_FALSE(res);
  EXPECT_EQ(row, before);
}

TEST_F(JobRecordStore, SavesWholeRowAndLastWins) {
  auto ch = client();
  auto row = new_row(20, ymd(2026, 7, 1));
  ASSERT_OK(save_job::insert_job(row, ch));
  JobStatusSaver saver(client(), env::EnvType::DockerCompose);

  // The counts are spread over the three classes so that one left out of the sum would show: 3
  // passed and 1 xfail in new_, 1 passed_flaky in selected and 1 xpass in redundant make num_ok 6,
  // while the 2 failed go to num_failures.
  JobReport report;
  report.selected.failed.num = 2;
  report.new_.passed.num = 3;
  report.redundant.xpass.num = 1;
  report.selected.passed_flaky.num = 1;
  report.new_.xfail.num = 1;
  // refresh_job_status does not touch result and error; they are set by hand to see that a save
  // carries them as well.
  row.result = 2;
  row.error = "e";
  refresh_job_status(row, report, row.start_time + 5s);
  ASSERT_OK(saver.save(row));
  auto back = stored(row.id);
  EXPECT_EQ(back, row);
  EXPECT_EQ(back.num_failures, 2u);
  EXPECT_EQ(back.num_ok, 6u);
  EXPECT_EQ(back.report, job_report_json(report));

  // The second save has fewer failures and a later time under the same id; reading it back equal
  // shows that it replaced the first.
  report.selected.failed.num = 0;
  refresh_job_status(row, report, row.start_time + 9s);
  ASSERT_OK(saver.save(row));
  EXPECT_EQ(stored(row.id), row);
}

TEST_F(JobRecordStore, SchedulerSavesThroughItsHooks) {
  // The row is inserted before the scheduler gets it, so it already holds its serial; the check
  // for serial 1 below shows that the scheduler's save keeps it.
  auto row = new_row(40, ymd(2026, 9, 1));
  auto ch = client();
  ASSERT_OK(save_job::insert_job(row, ch));
  auto hooks = std::make_shared<StatusHooks>(std::make_shared<StatusOutput>(),
                                             std::make_shared<JobStatusSaver>(client(), env::EnvType::DockerCompose));
  env::EnvConfig env;
  env.typ = env::EnvType::DockerCompose;
  auto s =
      Scheduler::create({}, ParallelConfig{"s", 4, 0, 1, 1}, std::make_unique<testing::FakeHub>(), row, env, hooks);
  ASSERT_OK(s);
  (*s)->add_worker(0, ClientType::Pytest);
  (*s)->report().selected.passed.num = 2;
  (*s)->save_status();
  auto back = stored(row.id);
  EXPECT_EQ(back, (*s)->status());
  EXPECT_EQ(back.serial, 1u);
  EXPECT_EQ(back.num_ok, 2u);
  // The comma closes the number, so a count such as 10 would not match.
  EXPECT_NE(back.report.find("\"total_workers\":1,"), std::string::npos) << back.report;
}

// The run's last save goes on while the run ends; the row is in once
// `wait_final_status` returns, and a save made meanwhile is not overtaken by it.
TEST_F(JobRecordStore, FinalSaveIsInOnceWaitedFor) {
  auto row = new_row(41, ymd(2026, 9, 2));
  auto ch = client();
  ASSERT_OK(save_job::insert_job(row, ch));
  // The test keeps its own pointer to the saver the hooks use, because it calls begin_save and
  // save on it directly further down.
  auto saver = std::make_shared<JobStatusSaver>(client(), env::EnvType::DockerCompose);
  auto hooks = std::make_shared<StatusHooks>(std::make_shared<StatusOutput>(), saver);
  env::EnvConfig env;
  env.typ = env::EnvType::DockerCompose;
  auto s =
      Scheduler::create({}, ParallelConfig{"s", 4, 0, 1, 1}, std::make_unique<testing::FakeHub>(), row, env, hooks);
  ASSERT_OK(s);
  (*s)->report().selected.passed.num = 3;
  (*s)->finish();
  (*s)->wait_final_status();
  auto back = stored(row.id);
  EXPECT_EQ(back, (*s)->status());
  EXPECT_EQ(back.num_ok, 3u);
  EXPECT_EQ(back.result, tracer::to_u8(tracer::SpanResult::OK));
  // Waiting again finds nothing on its way.
  (*s)->wait_final_status();

  // A later save waits for the one on its way: the later row wins.
  db::JobStatus later = (*s)->status();
  // Differs from the earlier row in time and error, so the read-back can tell which of the two was
  // stored last.
  later.time += 1s;
  later.error = "later";
  saver->begin_save((*s)->status());
  // save first waits for the insert begun on the line above, so the older row cannot land after
  // this one.
  ASSERT_OK(saver->save(later));
  EXPECT_EQ(stored(row.id), later);
  // save has already drained the pending insert, so there is nothing to wait for and the result is
  // success.
  EXPECT_OK(saver->finish_save());
}

TEST_F(JobRecordStore, FailedFinalSaveIsLoggedWhenWaitedFor) {
  // This role points at a database without a job_status table, so the insert fails in the store
  // and not in the client's setup.
  auto r = peer_->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer_->front_port), "default");
  JobStatusSaver saver(api::ChClientSync::create(r).value(), env::EnvType::DockerCompose);
  log::Capture cap(log::ERROR);
  saver.begin_save(new_row(31, ymd(2026, 8, 2)));
  EXPECT_FALSE(saver.finish_save());
  // Filters by log target, so that messages from other parts, such as the store client, do not
  // upset the count.
  std::vector<std::string> ours;
  for (auto& e : cap.events())
    if (e.target == "quon_scheduler::scheduler") ours.push_back(e.message);
  // Exactly one message: the background insert does not log, and finish_save logs its failure
  // once.
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_TRUE(ours[0].starts_with("Cannot save job status: ")) << ours[0];
  // The failure was handed out by the first call; with no save pending, the second one succeeds.
  EXPECT_OK(saver.finish_save());
}

TEST_F(JobRecordStore, FailedAndSlowSavesAreLogged) {
  auto r = peer_->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer_->front_port), "default");
  // Each clock read moves 150 ms on, so the save measures 0.150 s.
  steady_clock::time_point t{};
  // insert reads the clock twice, at 150 ms and at 300 ms, which makes 0.150 s and passes the 0.1
  // s limit. The lambda holds t by reference, so t is declared before the saver.
  JobStatusSaver saver(api::ChClientSync::create(r).value(), env::EnvType::DockerCompose, [&] {
    t += 150ms;
    return t;
  });
  // Captures from WARNING up, because the slow-save message is a warning and the failure an error.
  log::Capture cap(log::WARNING);
  EXPECT_FALSE(saver.save(new_row(30, ymd(2026, 8, 1))));
  std::vector<std::string> ours;
  for (auto& e : cap.events())
    if (e.target == "quon_scheduler::scheduler") ours.push_back(fmt::format("{} {}", e.level, e.message));
  // One save that is both failed and slow gives two messages, the error first; the numbers 40 and
  // 30 in front are their log levels.
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_TRUE(ours[0].starts_with("40 Cannot save job status: ")) << ours[0];
  EXPECT_TRUE(ours[0].ends_with(" t=0.150s")) << ours[0];
  EXPECT_EQ(ours[1], "30 save_status took 0.150s");
}

// A row the store refuses is a failed save, reported to the caller: the next
// run finds its baseline by this row.
TEST_F(JobRecordStore, RejectedRowIsAFailedSave) {
  auto admin = api::ChClientSync::create(
                   peer_->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer_->front_port), ""))
                   .value();
  // The database has to exist before the tables are created through the role that names it.
  ASSERT_OK(admin.query("CREATE DATABASE IF NOT EXISTS strict_store").execute(*admin.runtime()));
  auto strict_role =
      peer_->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer_->front_port), "strict_store");
  auto strict = api::ChClientSync::create(strict_role).value();
  std::string ddl = api::testing::TABLE_DDL[0];
  // Puts the constraint inside the column list, just before its closing parenthesis. If the DDL
  // text no longer held ") ENGINE", find would return npos and insert would throw
  // std::out_of_range.
  ddl.insert(ddl.find(") ENGINE"), ", CONSTRAINT known_result CHECK result < 4");
  ASSERT_OK(strict.query(ddl).execute(*strict.runtime()));

  JobStatusSaver saver(api::ChClientSync::create(strict_role).value(), env::EnvType::DockerCompose);
  auto row = new_row(50, ymd(2026, 10, 1));
  // This save shows that the altered table accepts a good row, so the next failure is due to
  // result 9 breaking the check for less than 4.
  ASSERT_OK(saver.save(row));
  row.result = 9;
  log::Capture cap(log::ERROR);
  auto r = saver.save(row);
  ASSERT_FALSE(r);
  // The constraint's name in the error shows that the store's own reason reaches the caller.
  EXPECT_NE(r.error().to_string().find("known_result"), std::string::npos) << r.error().to_string();
  const auto msgs = cap.messages();
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(),
                          [](const std::string& m) { return m.starts_with("Cannot save job status: "); }));
}

TEST(JobRecord, OfflineRefreshesInMemoryOnly) {
  // An offline saver has no client; the scheduler still refreshes its row.
  env::EnvConfig env;
  db::JobStatus row;
  row.id.bytes[15] = 7;
  auto s = Scheduler::create({}, ParallelConfig{"s", 4, 0, 1, 2}, std::make_unique<testing::FakeHub>(), row, env);
  ASSERT_OK(s);
  Scheduler& sched = **s;
  sched.add_worker(0, ClientType::Pytest);
  sched.add_worker(1, ClientType::Pytest);
  sched.report().selected.passed.num = 4;
  sched.report().new_.failed.num = 1;
  // Captures from the lowest level used here, so the empty check at the end covers the scheduler's
  // save and the offline saver alike.
  log::Capture cap(log::TRACE);
  sched.save_status();
  EXPECT_OK(JobStatusSaver(std::nullopt, env::EnvType::Offline).save(sched.status()));
  EXPECT_EQ(sched.status().num_ok, 4u);
  EXPECT_EQ(sched.status().num_failures, 1u);
  // The local row keeps the time it was made with, while save_status moves the scheduler's row on
  // to the current time.
  EXPECT_GT(sched.status().time, row.time);
  EXPECT_EQ(sched.report().total_workers, 2u);
  EXPECT_EQ(sched.status().report, job_report_json(sched.report()));
  EXPECT_TRUE(cap.events().empty());
}

// The statement is joined from string literals, and these checks pin the places where two clauses
// meet without a space.
TEST(JobRecord, InsertStatementShape) {
  const std::string_view sql = save_job::INSERT_JOB_SQL;
  EXPECT_NE(sql.find("quon_version)SELECT ?,"), std::string_view::npos);
  EXPECT_NE(sql.find(", ?SETTINGS insert_deduplicate = 0"), std::string_view::npos);
  // Must equal the number of bind calls in insert_job, where the date is bound twice.
  EXPECT_EQ(std::ranges::count(sql, '?'), 11);
}

}  // namespace
}  // namespace quon::scheduler
