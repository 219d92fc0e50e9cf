/*
 * Checks the text form of a Uuid and that a copied JobRef can change without touching its source.
 */
#include "jobs/job_ref.hpp"

#include <gtest/gtest.h>

namespace quon::jobs {
namespace {

TEST(JobRefTest, UuidText) {
  Uuid u;
  // Steps of 17 give 0x00, 0x11 up to 0xff, so a misplaced byte shows in the text.
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(u.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(fmt::format("{}", Uuid::nil()), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_FALSE(u.is_nil());
}

TEST(JobRefTest, CopiesOwnTheirTexts) {
  JobRef a;
  a.pretty_id = "j1203.14";
  a.branch = "main";
  a.version = "1.0";
  a.start_time = UtcTime(std::chrono::nanoseconds(1'500'000));
  JobRef b = a;
  EXPECT_EQ(a, b);
  b.branch += "-x";
  EXPECT_EQ(a.branch, "main");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quon::jobs
