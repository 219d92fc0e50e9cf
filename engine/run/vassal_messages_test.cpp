/*
 * Pins the byte layout of the vassal messages and checks that damaged input is refused. Golden
 * bytes catch a layout change that encoder and decoder make together, which a round trip alone
 * would miss. Round trips of filled messages catch fields that one side drops or swaps. The
 * malformed cases start from a valid encoding and change one byte, add one, or cut it at every
 * length.
 */
#include "run/vassal_messages.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"

namespace quon::run {
namespace {

using Bytes = std::vector<uint8_t>;
using tracer::SpanResult;

// The expected run config bytes come from its own writer, so the golden test fixes where the
// config sits in the message, not its inner layout.
Bytes run_config_stream(const live::RunConfig& rc) {
  Bytes out;
  infra::CodecWriter w(out);
  live::write_run_config(rc, w);
  return out;
}

TEST(VassalInit, GoldenBytesAndRoundTrip) {
  VassalInit m;
  m.worker_start = 4;
  m.worker_end = 300;
  m.closing = true;
  // Worker 4 fits in one byte; 300 takes two, low seven bits first: 44 with the continuation bit
  // is 0xAC, then 300 / 128 = 2.
  Bytes want = {4, 0xAC, 0x02};
  Bytes plan(11, 0);  // the empty plan
  want.insert(want.end(), plan.begin(), plan.end());
  Bytes rc = run_config_stream(m.run_config);
  want.insert(want.end(), rc.begin(), rc.end());
  want.push_back(1);
  EXPECT_EQ(encode_vassal_init(m), want);

  m.load_plan.filtered = true;
  m.load_plan.files = {"tests/test_a.py"};
  m.load_plan.dirs = {"/w/tests"};
  m.load_plan.unaffected = {"/w/tests/test_b.py"};
  m.load_plan.import_checks = {{"pkg.core", "/w/pkg/core.py"}};
  m.run_config.tiny_tests = true;
  m.run_config.max_worker_mem_mb = 512;
  auto back = decode_vassal_init(encode_vassal_init(m));
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);
}

TEST(VassalInit, MalformedInputIsRejected) {
  VassalInit m{0, 2, {}, {}, false};
  Bytes good = encode_vassal_init(m);
  ASSERT_OK(decode_vassal_init(good));

  Bytes bad_bool = good;
  // The closing flag is the last field, so the last byte is a bool, and 2 is neither false nor
  // true.
  bad_bool.back() = 2;
  EXPECT_FALSE(decode_vassal_init(bad_bool));

  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(decode_vassal_init(trailing));

  // Every proper prefix, the empty one included, must report an early end of input and not some
  // other error.
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = decode_vassal_init(std::span<const uint8_t>(good.data(), n));
    ASSERT_FALSE(r) << "cut at " << n;
    EXPECT_EQ(r.error().kind(), infra::ErrorKind::UnexpectedEof) << "cut at " << n;
  }
}

scheduler::SessionReport sample_report() {
  scheduler::SessionReport s;
  s.n_workers = 8;
  s.master_node = 1;
  s.n_nodes = 2;
  s.result = SpanResult::FAILED;
  s.report.new_.n_expected = 3;
  // A total is a count and its nanoseconds: 2 tests in 2 seconds. The totals set below differ, so
  // swapped fields would break the round trip.
  s.report.new_.passed = {2, 2'000'000'000};
  s.report.selected.failed = {1, 500};
  s.report.redundant.skipped_after_error = {4, 0};
  s.report.redundant.n_total_retries = 7;
  s.report.n_total = 12;
  s.report.total_files = 5;
  s.report.coverage.covered_probes = 300;
  s.report.total_workers = 8;
  s.report.active_workers = 2;
  // The 2 milliseconds check that the fraction survives the trip through text.
  s.report.run_start_time = jobs::UtcTime{std::chrono::seconds{1'700'000'000} + std::chrono::milliseconds{2}};
  s.report.error = "1 tasks did not finish";
  s.job.id.bytes[0] = 0xAB;
  s.job.pretty_id = "j1214.3";
  s.job.branch = "main";
  s.load_errors = {"collect failed: tests/test_x.py"};
  s.failed_tasks = {{"tests/test_a.py::t", "assert 1 == 2"}, {"tests/test_b.py::u", ""}};
  s.url = "https://q.example/jobs/ab";
  return s;
}

TEST(Sched2Vassal, RoundTripAndLayout) {
  Sched2VassalMsg m{sample_report()};
  Bytes bytes = encode_sched2vassal(m);
  // Close, workers 8, node 1, 2 nodes, FAILED, then the "new" block's n_expected.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{0, 8, 1, 2, 2, 3}));
  auto back = decode_sched2vassal(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);

  // A default message is a Close without a start time, failed tasks or load errors, which covers
  // the absent and empty branches.
  Sched2VassalMsg empty;
  auto e = decode_sched2vassal(encode_sched2vassal(empty));
  ASSERT_OK(e);
  EXPECT_EQ(*e, empty);

  // The word to start the workers is its variant index alone.
  Bytes start = encode_sched2vassal(Sched2VassalMsg::start_workers());
  EXPECT_EQ(start, (Bytes{1}));
  auto s = decode_sched2vassal(start);
  ASSERT_OK(s);
  EXPECT_EQ(s->kind, Sched2VassalMsg::Kind::StartWorkers);
}

TEST(Sched2Vassal, MalformedInputIsRejected) {
  Bytes good = encode_sched2vassal(Sched2VassalMsg{sample_report()});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_variant = good;
  bad_variant[0] = 2;
  // A start carries nothing: a report after it is trailing data.
  Bytes start_with_report = good;
  start_with_report[0] = 1;
  Bytes bad_result = good;
  // Byte 4 follows the variant, the worker count, the master node and the node count, one byte
  // each in this sample.
  bad_result[4] = 13;
  Bytes trailing = good;
  trailing.push_back(0);
  for (const auto& c : std::vector<Case>{{"variant 2", bad_variant},
                                         {"span result 13", bad_result},
                                         {"trailing byte", trailing},
                                         {"start with a report", start_with_report}}) {
    EXPECT_FALSE(decode_sched2vassal(c.bytes)) << c.name;
  }
  // Here any error will do; the kind is not checked, unlike in the VassalInit test.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_sched2vassal(std::span<const uint8_t>(good.data(), n))) << "cut at " << n;
  }
}

}  // namespace
}  // namespace quon::run
