/*
 * Pins down the text form of a date-time and the compact encoding of a JobRef, which carries its
 * start time as such a text. The date-time tests run tables of cases: first formatting and parsing
 * back, then parsing alone for other spellings and offsets, then refusals with their exact error
 * text. The codec tests compare encoded bytes with a sequence built by hand, and decode forged or
 * shortened input to see that it is refused.
 */
#include "jobs/job_ref.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "infra/testing/assert_ok.hpp"
#include "jobs/rfc3339.hpp"

namespace quon::jobs {
namespace {

using namespace std::chrono;

// The sum of days and nanoseconds comes out in nanoseconds, so expected instants are computed
// without the functions under test.
UtcTime at(sys_days day, nanoseconds in_day = {}) { return UtcTime(day.time_since_epoch() + in_day); }

constexpr sys_days DEC3 = sys_days(year{2023} / December / 3);

TEST(Rfc3339, FormatsWithTheFewestExactFractionDigits) {
  struct Case {
    UtcTime t;
    const char* text;
  };
  // 1'500'000 ns is 1.5 ms: three digits would lose the half, so six are expected. The instant -1
  // ns must land on the day before the epoch, and the last two cases are the ends of the 64-bit
  // range.
  const Case cases[] = {
      {at(DEC3, 8h + 5min + 9s), "2023-12-03T08:05:09Z"},
      {at(DEC3, 9s + 1'500'000ns), "2023-12-03T00:00:09.001500Z"},
      {at(DEC3, 9s + 2'000'000ns), "2023-12-03T00:00:09.002Z"},
      {at(DEC3, 9s + 1ns), "2023-12-03T00:00:09.000000001Z"},
      {at(DEC3, 9s + 120'000ns), "2023-12-03T00:00:09.000120Z"},
      {UtcTime(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {UtcTime(nanoseconds(std::numeric_limits<int64_t>::min())), "1677-09-21T00:12:43.145224192Z"},
      {UtcTime(nanoseconds(std::numeric_limits<int64_t>::max())), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_OK(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(Rfc3339, ParsesAnyOffsetToUtc) {
  struct Case {
    const char* text;
    UtcTime t;
  };
  // The offset is taken off the local time: 08:05:09 less 5 h 30 min is 02:35:09, and 20:00 plus 7
  // h runs into the next day at 03:00.
  const Case cases[] = {
      {"2023-12-03T08:05:09+05:30", at(DEC3, 2h + 35min + 9s)},
      {"2023-12-02T20:00:00-07:00", at(DEC3, 3h)},
      {"2023-12-03t08:05:09z", at(DEC3, 8h + 5min + 9s)},
      {"2023-12-03 08:05:09-00:00", at(DEC3, 8h + 5min + 9s)},
      {"2023-12-03T00:00:09.5Z", at(DEC3, 9s + 500ms)},
      {"2023-12-03T00:00:09.1234567891234Z", at(DEC3, 9s + 123'456'789ns)},
      {"2023-12-03T23:59:60Z", at(DEC3 + days(1))},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_OK(t) << c.text;
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedText) {
  // The last two texts are well formed but name instants that 64-bit nanoseconds cannot hold.
  // Second 61 is refused although 60 is accepted.
  for (const char* text :
       {"", "2023-12-03T08:05:09", "2023-12-03", "2023-13-03T08:05:09Z", "2023-02-30T08:05:09Z", "2023-12-03T24:00:00Z",
        "2023-12-03T08:60:00Z", "2023-12-03T08:05:61Z", "2023-12-03T08:05:09.Z", "2023-12-03T08:05:09Z ",
        "2023-12-03T08:05:09+0530", "2023-12-03T08:05:09+24:00", "23-12-03T08:05:09Z", "2023-12-03X08:05:09Z",
        "3000-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().kind(), infra::ErrorKind::InvalidData);
    EXPECT_EQ(t.error().to_string(), fmt::format("invalid RFC 3339 date-time \"{}\"", text));
  }
}

JobRef sample_job() {
  JobRef job;
  for (size_t i = 0; i < 16; ++i) job.id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  job.pretty_id = "j1203.14";
  job.branch = "main";
  job.project_uri = "git@example.com:org/repo.git";
  job.git_hash = "0123abcd";
  job.user_id = "dev@example.com";
  job.start_time = at(DEC3, 9s + 1'500'000ns);
  job.version = "v1";
  return job;
}

TEST(JobRefCodec, EncodesFieldsInOrder) {
  const JobRef job = sample_job();
  const std::vector<uint8_t> bytes = infra::encode(job);
  // 0x10 is the length of the 16 id bytes. The texts below are short enough for a single length
  // byte each.
  std::vector<uint8_t> expected = {0x10};
  expected.insert(expected.end(), job.id.bytes.begin(), job.id.bytes.end());
  for (std::string_view s : {"j1203.14", "main", "git@example.com:org/repo.git", "0123abcd", "dev@example.com",
                             "2023-12-03T00:00:09.001500Z", "v1"}) {
    expected.push_back(static_cast<uint8_t>(s.size()));
    expected.insert(expected.end(), s.begin(), s.end());
  }
  EXPECT_EQ(bytes, expected);
  auto back = infra::decode<JobRef>(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, job);
}

// A JobRef whose id field holds `id_len` bytes and whose start time is `start`.
std::vector<uint8_t> forged_job(size_t id_len, std::string_view start) {
  std::vector<uint8_t> out;
  infra::CodecWriter w(out);
  // The id is written with its own length, which lets a caller forge a wrong one. The five "x"
  // texts fill the fields between the id and the start time.
  w.bytes(std::vector<uint8_t>(id_len, 7));
  for (int i = 0; i < 5; ++i) w.str("x");
  w.str(start);
  w.str("v");
  return out;
}

TEST(JobRefCodec, DecodingChecksIdLengthAndStartTime) {
  auto ok = infra::decode<JobRef>(forged_job(16, "2023-12-03T01:00:00+01:00"));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->start_time, at(DEC3));

  for (size_t len : {size_t{15}, size_t{17}, size_t{0}}) {
    auto bad = infra::decode<JobRef>(forged_job(len, "2023-12-03T01:00:00Z"));
    ASSERT_FALSE(bad) << len;
    EXPECT_EQ(bad.error().to_string(), fmt::format("invalid UUID length {} (expected 16)", len));
  }
  auto bad_time = infra::decode<JobRef>(forged_job(16, "yesterday"));
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().to_string(), "invalid RFC 3339 date-time \"yesterday\"");

  const auto full = infra::encode(sample_job());
  // The cuts leave nothing at all, the length byte with 9 of the 16 id bytes, and everything but
  // the last byte of the version.
  for (size_t cut : {size_t{0}, size_t{10}, full.size() - 1}) {
    EXPECT_FALSE(infra::decode<JobRef>(std::span(full).first(cut))) << cut;
  }
}

}  // namespace
}  // namespace quon::jobs
