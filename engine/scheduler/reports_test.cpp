// The job report's JSON, the coverage text and the session report: its text
// for clean, failed, killed and load-error runs, the end time's zone, and the
// snapshot taken from a scheduler.
#include "scheduler/reports.hpp"

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/testing/fake_hub.hpp"

namespace quon::scheduler {

using jobs::CoverageReport;
using jobs::JobReport;
using jobs::ParallelConfig;
using jobs::UtcTime;
using jobs::Uuid;

namespace {

using namespace std::chrono;
using namespace testing;
using tracer::SpanResult;

// 2024-03-12 08:05:09 UTC.
constexpr UtcTime kNow{sys_days{year{2024} / 3 / 12}.time_since_epoch() + 8h + 5min + 9s + 700ms};

// Builds the expected text of one counts block. The tests compare the whole JSON string, so the
// key order here has to match the report's. Only the "failed" row takes a number from the caller.
// The key is compared as a string_view because k is a plain char pointer, and == on that would
// compare addresses.
std::string counts_json(uint64_t n_expected = 0, uint64_t failed_num = 0) {
  std::string rows;
  for (auto* k : {"passed", "passed_flaky", "xfail", "xpass", "failed", "unfinished", "skipped_in_code",
                  "skipped_by_config", "skipped_redundant", "skipped_after_error"})
    rows += fmt::format(",\"{}\":{{\"num\":{},\"nanos\":0}}", k, std::string_view(k) == "failed" ? failed_num : 0);
  return fmt::format("{{\"n_expected\":{}{},\"n_pending_retry\":0,\"n_total_retries\":0}}", n_expected, rows);
}

TEST(JobReportJson, FreshAndFilled) {
  const std::string zero_cov =
      "{\"not_loaded_files\":0,\"not_loaded_lines\":0,\"total_files\":0,\"total_lines\":0,\"covered_lines\":0,"
      "\"total_probes\":0,\"covered_probes\":0}";
  // A fresh report still prints its whole layout: zeros for the counts, null for the unset start
  // time and an empty error. The baseline_graph key is absent here, not null.
  EXPECT_EQ(job_report_json({}),
            "{\"new\":" + counts_json() + ",\"selected\":" + counts_json() + ",\"redundant\":" + counts_json() +
                ",\"n_total\":0,\"total_files\":0,\"coverage\":" + zero_cov +
                ",\"total_workers\":0,\"active_workers\":0,\"run_start_time\":null,\"error\":\"\"}");

  JobReport r;
  r.selected.n_expected = 3;
  // One failure with zero nanos, which is what counts_json(3, 1) prints for this block.
  r.selected.failed = {1, 0};
  r.n_total = 7;
  r.total_workers = 4;
  r.active_workers = 2;
  r.error = "bad \"x\"\n\x01\xff";
  // The epoch itself counts as a set time, so it must print as 1970 and not as null.
  r.run_start_time = UtcTime{seconds{0}};
  EXPECT_EQ(job_report_json(r), "{\"new\":" + counts_json() + ",\"selected\":" + counts_json(3, 1) + ",\"redundant\":" +
                                    counts_json() + ",\"n_total\":7,\"total_files\":0,\"coverage\":" + zero_cov +
                                    ",\"total_workers\":4,\"active_workers\":2,"
                                    "\"run_start_time\":\"1970-01-01T00:00:00Z\","
                                    "\"error\":\"bad \\\"x\\\"\\n\\u0001\xEF\xBF\xBD\"}");
}

TEST(JobReportJson, BaselineGraphRoundTrip) {
  JobReport r;
  // The error text imitates the key and value being looked for. A reader that merely searched the
  // JSON for the key's name could be fooled by it.
  r.error = "\"baseline_graph\":\"00000000-0000-0000-0000-000000000001\"";
  EXPECT_EQ(report_baseline_graph(job_report_json(r)), std::nullopt);
  const auto id = Uuid::parse("0123abcd-0000-4000-8000-00000000ffff");
  r.baseline_graph = id;
  const std::string json = job_report_json(r);
  // Once set, the id is written as the last key of the object, after the error.
  EXPECT_TRUE(json.ends_with(",\"baseline_graph\":\"0123abcd-0000-4000-8000-00000000ffff\"}")) << json;
  EXPECT_EQ(report_baseline_graph(json), id);
  // Reports of older builds, empty or broken reports and values of another
  // shape point nowhere.
  for (const char* other :
       {"", "{", "[]", "{\"baseline_graph\":7}", "{\"baseline_graph\":\"j1215.3\"}", "{\"error\":\"\"}"})
    EXPECT_EQ(report_baseline_graph(other), std::nullopt) << other;
}

// The fraction is printed with three, six or nine digits, the shortest of these that loses
// nothing, and is left out when it is zero. So 1500us gives .001500, six digits, since three would
// cut it to .001.
TEST(JobReportJson, StartTimeFraction) {
  struct Case {
    nanoseconds after;
    std::string_view text;
  } cases[] = {
      {2ms, "2024-03-12T00:00:01.002Z"},
      {1500us, "2024-03-12T00:00:01.001500Z"},
      {1ns, "2024-03-12T00:00:01.000000001Z"},
      {0ns, "2024-03-12T00:00:01Z"},
  };
  for (const auto& c : cases) {
    JobReport r;
    r.run_start_time = UtcTime{sys_days{year{2024} / 3 / 12}.time_since_epoch() + 1s + c.after};
    auto json = job_report_json(r);
    EXPECT_NE(json.find(fmt::format("\"run_start_time\":\"{}\"", c.text)), std::string::npos) << json;
  }
}

TEST(CoverageReportText, EmptyAndZeroLines) {
  // The line counts are filled in but total_files stays 0, and that alone makes the text empty.
  EXPECT_EQ(coverage_text({.total_lines = 10, .covered_lines = 5}), "");
  // With no lines at all the share must come out as 0.0% and not as a division by zero. For the
  // probes, 1 of 8 gives 12.5%.
  CoverageReport c{.not_loaded_files = 2,
                   .total_files = 3,
                   .total_lines = 0,
                   .covered_lines = 0,
                   .total_probes = 8,
                   .covered_probes = 1};
  EXPECT_EQ(coverage_text(c),
            "  Lines:  0 of 0 lines covered (0.0%)\n  Probes: 1 of 8 probes covered (12.5%)\n  Files not loaded: 2\n");

  log::Capture cap(log::INFO);
  // An empty coverage text must log nothing at all, not a bare heading.
  log_coverage({});
  EXPECT_TRUE(cap.events().empty());
  log_coverage(c);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0], "Coverage report:\n" + coverage_text(c));
}

// The parts shared by the session tests. The report's counts stay zero, so each test sets only the
// numbers that its expected lines show.
SessionReport base_report(SpanResult result) {
  SessionReport sr;
  sr.n_workers = 8;
  sr.master_node = 1;
  sr.n_nodes = 2;
  sr.result = result;
  sr.job.pretty_id = "j0312.7";
  sr.url = "https://quon.example/jobs/abc";
  return sr;
}

TEST(SessionReportText, CleanRun) {
  auto sr = base_report(SpanResult::OK);
  // The summary adds up all three blocks: 9 passed and 1 flaky make 10/12 PASSED, and one skip
  // each from new_ and redundant make 2 SKIPPED.
  sr.report.n_total = 12;
  sr.report.selected.passed.num = 9;
  sr.report.selected.passed_flaky.num = 1;
  sr.report.new_.skipped_in_code.num = 1;
  sr.report.redundant.skipped_redundant.num = 1;
  // The expected counts equal what finished in each block (10, 1 and 1), so nothing is missing and
  // no NOT FINISHED line appears.
  sr.report.selected.n_expected = 10;
  sr.report.new_.n_expected = 1;
  sr.report.redundant.n_expected = 1;
  EXPECT_EQ(session_report_text(sr, "", kNow),
            "\n***\n"
            "*** QUON SESSION END: 2024-03-12 08:05:09 UTC\n***\n"
            "*** See j0312.7 | https://quon.example/jobs/abc\n"
            "***\n*** Summary of all 8 workers on 2 nodes (master=1/2)\n"
            "*** 10/12 PASSED, 1 flaky\n"
            "*** 2 SKIPPED\n"
            "***");
}

TEST(SessionReportText, EndTimeZone) {
  auto sr = base_report(SpanResult::OK);
  // Berlin is one hour ahead of UTC on this date, before summer time starts, so 08:05:09 becomes
  // 09:05:09. The 700 ms in kNow are cut off, not rounded up.
  auto text = session_report_text(sr, "Europe/Berlin", kNow);
  EXPECT_NE(text.find("*** QUON SESSION END: 2024-03-12 09:05:09 Europe/Berlin\n"), std::string::npos) << text;
  // A zone name that cannot be found, including one in the wrong case, falls back to UTC, and the
  // label says UTC rather than repeating the bad name.
  for (std::string_view tz : {"europe/berlin", "Not/AZone", "UTC"}) {
    text = session_report_text(sr, tz, kNow);
    EXPECT_NE(text.find("*** QUON SESSION END: 2024-03-12 08:05:09 UTC\n"), std::string::npos) << tz;
  }
}

TEST(SessionReportText, FailedRun) {
  auto sr = base_report(SpanResult::FAILED);
  // Only the first line of an error is shown, without its carriage return. A task with no error
  // text keeps the separator and the space after it.
  sr.failed_tasks = {{"tests/a.py::t1", "AssertionError: x\r\nTraceback:\n  line"}, {"tests/b.py::t2", ""}};
  sr.report.n_total = 5;
  sr.report.selected.n_expected = 5;
  sr.report.selected.failed.num = 2;
  // The PASSED line sums passed, xpass and xfail to 3, then names the last two separately. With
  // the 2 failures that accounts for all 5 expected tests, so none is reported as unfinished.
  sr.report.selected.passed.num = 1;
  sr.report.selected.xpass.num = 1;
  sr.report.selected.xfail.num = 1;
  EXPECT_EQ(session_report_text(sr, "UTC", kNow),
            "\n***\n"
            "  FAILED: tests/a.py::t1 | AssertionError: x\n"
            "  FAILED: tests/b.py::t2 | \n"
            "\n"
            "*** QUON SESSION END: 2024-03-12 08:05:09 UTC\n***\n"
            "*** See j0312.7 | https://quon.example/jobs/abc?spanTypes=failures\n"
            "***\n*** Summary of all 8 workers on 2 nodes (master=1/2)\n"
            "*** 2/5 FAILED\n"
            "*** 3 PASSED, 1 xpass, 1 xfail\n"
            "***");
}

// Checks how the text ends. An error text takes the place of the default closing line, be it
// KILLED BY SIGNAL or the count of load errors, while the load errors themselves are listed either
// way.
TEST(SessionReportText, EndingsByResultAndError) {
  struct Case {
    SpanResult result;
    std::string error;
    std::vector<std::string> load_errors;
    std::string tail;
  } cases[] = {
      {SpanResult::KILLED, "", {}, "*** 0/0 FAILED\n***\n*** KILLED BY SIGNAL\n***"},
      {SpanResult::KILLED, "Killed by SIGTERM (15)", {}, "*** 0/0 FAILED\n***\n*** Killed by SIGTERM (15)\n***"},
      {SpanResult::ERROR,
       "",
       {"e1", "e2", "e3"},
       "*** 0/0 FAILED\n***\n*** e1\n*** e2\n*** e3\n***\n*** 3 LOAD ERRORS\n***"},
      {SpanResult::ERROR, "load failed", {"e1"}, "*** 0/0 FAILED\n***\n*** e1\n***\n*** load failed\n***"},
      {SpanResult::FAILED, "", {}, "*** 0/0 FAILED\n*** 1 NOT FINISHED\n***"},
  };
  for (const auto& c : cases) {
    auto sr = base_report(c.result);
    sr.report.error = c.error;
    sr.load_errors = c.load_errors;
    // One test expected and none finished gives "1 NOT FINISHED". n_total is left at 0, so the
    // line above it still reads 0/0.
    if (c.result == SpanResult::FAILED) sr.report.new_.n_expected = 1;
    auto text = session_report_text(sr, "", kNow);
    // Matching from the end of the workers line onward means that an extra line before the tail
    // fails the test too.
    EXPECT_TRUE(text.ends_with("(master=1/2)\n" + c.tail)) << text;
    // The link is narrowed to failures for each result in the table, even though no failed task is
    // listed.
    EXPECT_NE(text.find("?spanTypes=failures"), std::string::npos);
  }
}

TEST(SessionReportLog, CoverageFirstThenColouredReport) {
  log::Capture cap(log::INFO);
  auto clean = base_report(SpanResult::OK);
  clean.report.coverage.total_files = 1;
  log_session_report(clean, "");
  auto failed = base_report(SpanResult::FAILED);
  log_session_report(failed, "");
  auto events = cap.events();
  // The clean run logs its coverage and then its report. The failed run has no coverage files, so
  // it adds only its report, which makes three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].message.starts_with("Coverage report:\n"));
  EXPECT_EQ(events[1].target, "quon_scheduler::job_report");
  // The colour codes wrap the whole text: 32 is green for the clean run, 91 is bright red for the
  // failed one.
  EXPECT_TRUE(events[1].message.starts_with("\x1b[32m\n***\n")) << events[1].message;
  EXPECT_TRUE(events[1].message.ends_with("***\x1b[0m"));
  EXPECT_TRUE(events[2].message.starts_with("\x1b[91m\n***\n"));
}

TEST(CreateSessionReport, SnapshotOfScheduler) {
  env::EnvConfig env;
  env.web_addr = "https://quon.example";
  db::JobStatus row;
  row.id.bytes[15] = 1;
  row.result = 200;  // out of range
  // The scheduler takes the status row by value, so `row` can still be compared with the snapshot
  // below.
  auto s = Scheduler::create({}, ParallelConfig{"s", 8, 1, 3, 2}, std::make_unique<FakeHub>(), row, env);
  ASSERT_OK(s);
  Scheduler& sched = **s;
  // A definition is listed by the run it counts by, its first: a failure
  // whose retry passed stays listed, a pass that failed again later is not.
  struct Def {
    std::string name;
    SpanResult first;
    SpanResult last;
    std::optional<std::string> error;
  } defs[] = {
      {"b", SpanResult::FAILED, SpanResult::FAILED, "first"},
      {"ab", SpanResult::ERROR, SpanResult::ERROR, std::nullopt},
      {"a", SpanResult::OK, SpanResult::OK, "x"},
      {"a", SpanResult::INTERNAL_ERROR, SpanResult::INTERNAL_ERROR, "ie"},
      {"b", SpanResult::ERROR, SpanResult::ERROR, "second"},
      {"c", SpanResult::KILLED, SpanResult::KILLED, "k"},
      {"d", SpanResult::FAILED, SpanResult::OK, "mended later"},
      {"e", SpanResult::OK, SpanResult::FAILED, "again"},
  };
  uint64_t i = 0;
  for (const auto& d : defs) {
    // The scheduler tells definitions apart by address, not by name, so both definitions called
    // "b" are kept. The results are set directly here, without any run being counted.
    auto def = make_def(d.name);
    def->first_result = d.first;
    def->last_result = d.last;
    def->error = d.error;
    sched.stage_task(make_task(i++, def));
  }
  sched.load_errors().push_back("cannot import x");
  sched.report().error = "boom";

  auto sr = create_session_report(sched);
  // The list is sorted by name and holds first results of FAILED, ERROR and INTERNAL_ERROR. KILLED
  // is left out, and a definition without an error gets an empty text.
  EXPECT_EQ(sr.failed_tasks,
            (std::vector<FailedTask>{{"a", "ie"}, {"ab", ""}, {"b", "first"}, {"b", "second"}, {"d", "mended later"}}));
  // Three nodes with two workers each. No worker was added to this scheduler, so the number comes
  // from the configuration and not from connected workers.
  EXPECT_EQ(sr.n_workers, 6u);
  EXPECT_EQ(sr.master_node, 2u);
  EXPECT_EQ(sr.n_nodes, 3u);
  // The 200 stored in the row names no result, so it reads as NOT_SET.
  EXPECT_EQ(sr.result, SpanResult::NOT_SET);
  EXPECT_EQ(sr.load_errors, std::vector<std::string>{"cannot import x"});
  EXPECT_EQ(sr.url, sched.job_url());
  EXPECT_EQ(sr.job.pretty_id, row.pretty());
  EXPECT_EQ(sr.report, sched.report());

  sched.report().error = "later";  // a snapshot: later changes stay out
  EXPECT_EQ(sr.report.error, "boom");
}

}  // namespace
}  // namespace quon::scheduler
