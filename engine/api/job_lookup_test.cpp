// Job references read against a fixed local date, and looked up in a real
// ClickHouse engine (libchdb behind the test front).
#include "api/job_lookup.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing/ch_peer.hpp"
#include "db/testing/column_values.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::api {
namespace {

using namespace std::chrono;

db::Date ymd(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

// One expected outcome per row: a key, an id or an error. The defaults let a short-form row stop
// after its third value.
struct RefCase {
  const char* ref;
  db::Date today;
  std::optional<ShortJobKey> key;  // a short reference
  const char* id = nullptr;        // looked up as an id
  const char* error = nullptr;     // the BadRequest message
};

// Some literals are split after "\xa9" because a hex escape takes in every hex digit that follows;
// written together, the "2" or "1" would become part of the escape.
const RefCase REF_CASES[] = {
    // The day of the short form lies in this year unless it is beyond tomorrow.
    {"j1231.5", ymd(2027, 1, 1), ShortJobKey{ymd(2026, 12, 31), 5}},
    {"j0102.5", ymd(2027, 1, 1), ShortJobKey{ymd(2027, 1, 2), 5}},
    {"j0103.5", ymd(2027, 1, 1), ShortJobKey{ymd(2026, 1, 3), 5}},
    {"1231.5", ymd(2027, 1, 1), ShortJobKey{ymd(2026, 12, 31), 5}},
    {"j7", ymd(2027, 3, 4), ShortJobKey{ymd(2027, 3, 4), 7}},
    {"7", ymd(2027, 3, 4), ShortJobKey{ymd(2027, 3, 4), 7}},
    {"j-3", ymd(2027, 3, 4), ShortJobKey{ymd(2027, 3, 4), -3}},
    {"j121299.7", ymd(2027, 1, 1), ShortJobKey{ymd(2026, 12, 12), 7}},
    {"j+1+2.3", ymd(2027, 1, 1), ShortJobKey{ymd(2027, 1, 2), 3}},
    {"j1212.+8", ymd(2027, 1, 1), ShortJobKey{ymd(2026, 12, 12), 8}},
    {"j1212.2147483647", ymd(2027, 1, 1), ShortJobKey{ymd(2026, 12, 12), 2147483647}},
    {"j1212.-2147483648", ymd(2027, 1, 1), ShortJobKey{ymd(2026, 12, 12), -2147483648}},
    // 29 February: this year's when it is no later than tomorrow, else none.
    {"0229.1", ymd(2028, 2, 28), ShortJobKey{ymd(2028, 2, 29), 1}},
    {"0229.1", ymd(2028, 3, 1), ShortJobKey{ymd(2028, 2, 29), 1}},
    {"0229.1", ymd(2027, 6, 1), std::nullopt, nullptr, "Invalid job date: j0229.1"},
    {"0229.1", ymd(2028, 2, 10), std::nullopt, nullptr, "Invalid job date: j0229.1"},
    {"j1300.1", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: j1300.1"},
    {"j0100.1", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: j0100.1"},
    // Date part: length and character boundaries, then the digits.
    {"j12.7", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: j12.7"},
    {"j123.7", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: j123.7"},
    {"j.7", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: j.7"},
    {"j1\xc3\xa9"
     "2.1",
     ymd(2027, 1, 1), std::nullopt, nullptr,
     "Invalid job date: j1\xc3\xa9"
     "2.1"},
    {"j\xc3\xa9"
     "12.1",
     ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: invalid digit found in string"},
    {"ja1b2.7", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: invalid digit found in string"},
    {"j12b2.7", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: invalid digit found in string"},
    {"j-112.7", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: invalid digit found in string"},
    // The date part is checked before the serial.
    {"ja1b2.x", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job date: invalid digit found in string"},
    // Serial.
    {"j", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job serial: cannot parse integer from empty string"},
    {"j1212.", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job serial: cannot parse integer from empty string"},
    {"j1212.x", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job serial: invalid digit found in string"},
    {"j1212.-", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job serial: invalid digit found in string"},
    {"j1212.99999999999", ymd(2027, 1, 1), std::nullopt, nullptr,
     "Invalid job serial: number too large to fit in target type"},
    {"j1212.2147483648", ymd(2027, 1, 1), std::nullopt, nullptr,
     "Invalid job serial: number too large to fit in target type"},
    {"j1212.-2147483649", ymd(2027, 1, 1), std::nullopt, nullptr,
     "Invalid job serial: number too small to fit in target type"},
    {"j1212.99999999999x", ymd(2027, 1, 1), std::nullopt, nullptr,
     "Invalid job serial: number too large to fit in target type"},
    // The first "." splits; the rest belongs to the serial.
    {"1212.3.4", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job serial: invalid digit found in string"},
    {"j12x", ymd(2027, 1, 1), std::nullopt, nullptr, "Invalid job serial: invalid digit found in string"},
    // Everything else is an id, unchanged.
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", ymd(2027, 1, 1), std::nullopt, "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
    {"abc", ymd(2027, 1, 1), std::nullopt, "abc"},
    {"", ymd(2027, 1, 1), std::nullopt, ""},
    {"12.5x", ymd(2027, 1, 1), std::nullopt, "12.5x"},
    {" 12.5", ymd(2027, 1, 1), std::nullopt, " 12.5"},
};

TEST(JobRef, FormsReadAgainstTheLocalDate) {
  for (const RefCase& c : REF_CASES) {
    // The debug format quotes and escapes the reference, which keeps empty text and leading spaces
    // visible in a failure message.
    SCOPED_TRACE(fmt::format("{:?} on day {}", c.ref, c.today.time_since_epoch().count()));
    auto key = parse_job_ref(c.ref, c.today);
    // The pointers are tested, not the texts they point to, so the row with the empty id still
    // counts as an id. A row with neither pointer set must have a key, since the last branch
    // dereferences it.
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), Error::bad_request(c.error));
      EXPECT_EQ(key.error().to_string(), fmt::format("Bad request: {}", c.error));
    } else if (c.id) {
      ASSERT_OK(key);
      EXPECT_EQ(*key, JobLookupKey(JobIdKey{c.id}));
    } else {
      ASSERT_OK(key);
      EXPECT_EQ(*key, JobLookupKey(*c.key));
    }
  }
}

// ---------------------------------------------------------------------------
// Against the engine.

using db::testing::random_uuid;

// Builds a row with a fresh random id, so every call makes a separate job. Both times start at
// midnight UTC of `date`; a test that wants a newer version of the same row copies it and raises
// `time`.
db::JobStatus job(db::Date date, uint64_t serial, uint8_t result = 1) {
  db::JobStatus j;
  j.id = random_uuid();
  j.date = date;
  j.serial = serial;
  j.start_time = db::UtcTime(date.time_since_epoch());
  j.time = j.start_time;
  j.project_uri = "example.org/lookup";
  j.branch = "main";
  j.result = result;
  return j;
}

// The tests of this suite share one engine and one table, and rows stay between tests. Each test
// therefore keeps to its own year (2041, 2042, 2043) or to a serial that no other test uses; a new
// test must do the same.
class JobLookup : public testing::ChStoreTest {
 protected:
  // Hides the base class's insert, so that tests can pass rows in braces. A failed insert is
  // recorded as a fatal failure but only ends the helper, so the calling test runs on.
  static void insert(std::initializer_list<db::JobStatus> rows) {
    ChStoreTest::insert("job_status", std::vector<db::JobStatus>(rows));
  }

  // Counts the lines of the front's log from the start of the file. The number includes set-up and
  // earlier tests, so only the difference between two calls is meaningful.
  static size_t requests() {
    std::ifstream f(peer_->request_log());
    size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
};

TEST_F(JobLookup, EveryFormFindsTheCurrentRowOfItsJob) {
  // Local "today" is 1 January 2041; jobs lie around it.
  const db::Date today = ymd(2041, 1, 1);
  // This job and the next share serial 5 but lie two days apart. The window of "j1231.5" ends on 1
  // January and that of "j0102.5" starts there, so each reference can reach only its own job.
  const db::JobStatus dec31 = job(ymd(2040, 12, 31), 5);
  const db::JobStatus jan2 = job(ymd(2041, 1, 2), 5);
  const db::JobStatus today7 = job(today, 7);
  // Serial 6 on two days of one window: the later day wins.
  const db::JobStatus dec30 = job(ymd(2040, 12, 30), 6);
  // "j1231.6" names 31 December, a day without a serial 6. Its window runs from 30 December to 1
  // January and holds both rows, so the result depends on the descending date order.
  const db::JobStatus jan1_6 = job(today, 6);
  // A job whose status was saved again: FINAL gives its last row.
  db::JobStatus saved = job(ymd(2040, 6, 1), 9, 0);
  // The copy keeps the id, which makes it a newer version of the same job; the later `time`
  // decides which version FINAL keeps.
  db::JobStatus resaved = saved;
  resaved.time += seconds(5);
  resaved.result = 2;
  resaved.num_failures = 3;
  insert({dec31, jan2, today7, dec30, jan1_6, saved});
  // A second insert puts the new version in a part of its own, so until the engine merges the
  // parts, a read without FINAL could see both.
  insert({resaved});

  ApiContext ctx(ch_->client);
  const struct {
    std::string ref;
    const db::JobStatus* expected;
  } cases[] = {
      {"j1231.5", &dec31},
      {"1231.5", &dec31},
      {"j0102.5", &jan2},
      {"7", &today7},
      {"j7", &today7},
      {"j0101.7", &today7},
      {"j1231.6", &jan1_6},
      {"j0601.9", &resaved},
      {dec31.id.to_string(), &dec31},
      {saved.id.to_string(), &resaved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = ctx.get_job(*ch_->runtime(), c.ref, today);
    ASSERT_OK(got);
    // Compares whole rows, since `saved` and `resaved` have the same id and differ only in time,
    // result and failure count.
    EXPECT_EQ(*got, *c.expected);
  }
}

TEST_F(JobLookup, NoMatchIsNotFoundAndMalformedReferencesAreNeverSent) {
  const db::Date today = ymd(2042, 7, 1);
  insert({job(ymd(2042, 3, 3), 4)});
  ApiContext ctx(ch_->client);
  // Each reference misses for its own reason: the wrong serial, a window starting on 4 March, a
  // window ending on 2 March, today's date in July, and a well-formed UUID that no row has.
  for (const char* ref : {"j0303.5", "j0305.4", "j0301.4", "4", "00000000-0000-0000-0000-000000000001"}) {
    SCOPED_TRACE(ref);
    auto got = ctx.get_job(*ch_->runtime(), ref, today);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::not_found());
  }
  // One day to either side counts, two days do not (j0301.4, j0305.4 above).
  EXPECT_OK(ctx.get_job(*ch_->runtime(), "j0302.4", today));
  // The stored day, 3 March, is the last day of the window for "j0302.4" and the first for
  // "j0304.4", so these two calls check both inclusive ends of BETWEEN.
  EXPECT_OK(ctx.get_job(*ch_->runtime(), "j0304.4", today));

  // The count is taken right before the malformed call. If it is the same afterwards, parsing
  // stopped the lookup before anything was sent.
  const size_t before = requests();
  auto bad = ctx.get_job(*ch_->runtime(), "j12.7", today);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::BadRequest);
  EXPECT_EQ(requests(), before);
}

// None of these texts starts with "j" or is a bare number, so parse_job_ref accepts them as ids
// and the refusal comes from the server. It must surface as a Db error, not as NotFound, which is
// kept for a query that ran and found no row.
TEST_F(JobLookup, TextsThatAreNoJobIdGetTheServersAnswer) {
  const db::JobStatus j = job(ymd(2043, 1, 1), 1);
  insert({j});
  ApiContext ctx(ch_->client);
  // Bound as a parameter, quotes and SQL in the text change nothing: the
  // server refuses the text as a UUID.
  for (const char* ref : {"x' OR 1=1 --", "not-a-job", ""}) {
    SCOPED_TRACE(ref);
    auto got = ctx.get_job(*ch_->runtime(), ref, ymd(2043, 1, 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Db);
    EXPECT_THAT(got.error().to_string(), ::testing::HasSubstr("Cannot parse uuid"));
  }
}

TEST_F(JobLookup, ShortFormsUseTodayInTheLocalTimeZone) {
  // A serial no other test uses, on the machine's current day.
  const db::JobStatus j = job(local_today(), 1'900'000'123);
  insert({j});
  auto got = ApiContext(ch_->client).get_job(*ch_->runtime(), "1900000123");
  ASSERT_OK(got);
  EXPECT_EQ(got->id, j.id);
}

// 1 January exists in every year, so "j0101.1" parses on whatever day the test runs and the lookup
// gets as far as the connection.
TEST(JobLookupFailure, UnreachableServerIsADbError) {
  auto ch = ChClientSync::create([] {
              // Static because the returned config keeps a pointer to it after the lambda has
              // ended.
              static const env::RoleDef def{"collector", false, true};
              env::RoleConfig r;
              r.env.typ = env::EnvType::DockerCompose;
              // free_port closes its socket before returning, so normally nothing listens on this
              // port and the connection is refused.
              r.env.db_addr = fmt::format("127.0.0.1:{}", testing::free_port());
              r.def = &def;
              return r;
            }())
                .value();
  auto got = ApiContext(ch.client).get_job(*ch.runtime(), "j0101.1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Db) << got.error().to_string();
}

}  // namespace
}  // namespace quon::api
