/*
 * Checks the conversion from job row to JobRef field by field, and how the short reference is
 * formed from date and serial.
 */
#include "scheduler/job_ref_from_row.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quon::scheduler {
namespace {

using namespace std::chrono;

constexpr sys_days DEC3 = sys_days(year{2023} / December / 3);

TEST(JobRefFromRow, CopiesTheRowAndFormsTheShortReference) {
  db::JobStatus row;
  // Sixteen different bytes, 0xA0 to 0xAF, so a swapped or dropped byte would show.
  for (size_t i = 0; i < 16; ++i) row.id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  row.date = DEC3;
  row.serial = 14;
  row.branch = "feature";
  row.project_uri = "uri";
  row.git_hash = "abc";
  row.user_id = "me";
  row.start_time = jobs::UtcTime(DEC3.time_since_epoch() + 1h);
  row.version = "ver";
  row.quon_version = "not copied";
  const jobs::JobRef job = to_job_ref(row);
  EXPECT_EQ(job.id, row.id);
  // "j", then month and day as 1203, a dot and the serial 14.
  EXPECT_EQ(job.pretty_id, "j1203.14");
  EXPECT_EQ(job.branch, "feature");
  EXPECT_EQ(job.project_uri, "uri");
  EXPECT_EQ(job.git_hash, "abc");
  EXPECT_EQ(job.user_id, "me");
  EXPECT_EQ(job.start_time, row.start_time);
  EXPECT_EQ(job.version, "ver");

  // Serial 0, which a row has before the store assigns one, still gives a well-formed reference.
  row.serial = 0;
  EXPECT_EQ(to_job_ref(row).pretty_id, "j1203.0");
}

}  // namespace
}  // namespace quon::scheduler
