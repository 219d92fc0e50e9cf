/*
 * Pins the byte layouts of the database rows and the rules for span ids. Sample rows with fixed
 * values are written as RowBinary and compared with hex assembled by hand, and several are read
 * back and compared with the sample, so a change in field order, width or byte order shows up as a
 * mismatch. The error tests reuse the samples and spoil a value, a schema, a header or the length
 * of the input. The id tests replace the process-wide entropy source, or draw ids in a forked
 * child and a second thread; a replaced source must be put back, since later tests draw from it
 * too.
 */
#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/job_status.hpp"
#include "db/log_row.hpp"
#include "db/resource.hpp"
#include "db/span.hpp"
#include "db/sub_span.hpp"
#include "db/testing/column_values.hpp"
#include "infra/hex.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::db {
namespace {

using namespace std::chrono;
using infra::to_hex;

using testing::bytes;
using testing::uuid_of;
using testing::ymd;

// A String in RowBinary, as hex (texts under 128 bytes).
std::string str(std::string_view s) {
  // The length prefix is a varint, which is a single byte only below 128, hence the limit. For
  // example "ab" gives 02 followed by 6162.
  return fmt::format("{:02x}", s.size()) + to_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// 32 hex digits, the 16 zero bytes of a UUID that was not set.
const std::string NIL_UUID(32, '0');

// A failed write is reported but does not stop the helper, so the caller's comparison still runs
// and shows whatever bytes were produced.
template <class Row>
std::string rowbinary_hex(const Row& row) {
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  auto r = write_row(w, row);
  EXPECT_OK(r);
  return to_hex(out);
}

// Pairs the types with the row's declared column names by position, so the list must follow the
// order of COLUMNS and must not be longer. The parse result is dereferenced unchecked: each type
// text has to be valid.
template <class Row>
std::vector<Column> schema_of(std::initializer_list<std::string_view> types) {
  std::vector<Column> cols;
  size_t i = 0;
  for (std::string_view t : types) cols.push_back({std::string(Row::COLUMNS[i++]), *ColumnType::parse(t)});
  return cols;
}

// The variations are deliberate test input: one time column carries a time zone and the other does
// not, and `branch` is LowCardinality. The validating writer has to accept them for the plain
// field types. Other tests address these entries by index, for example 3 for `serial`, 16 for
// `num_ok` and 19 for `report`.
std::vector<Column> job_status_schema() {
  return schema_of<JobStatus>({"UUID",
                               "String",
                               "Date",
                               "UInt64",
                               "DateTime64(9, 'UTC')",
                               "String",
                               "LowCardinality(String)",
                               "String",
                               "String",
                               "String",
                               "String",
                               "String",
                               "DateTime64(9)",
                               "UUID",
                               "UUID",
                               "UInt64",
                               "UInt64",
                               "UInt8",
                               "String",
                               "String"});
}

// Fields not set here (user_id, profile, version, error and both baselines) keep their defaults
// and appear in the golden bytes as empty strings and zero UUIDs. The 300 in num_ok needs two
// bytes, so it exposes a wrong byte order, which a value below 256 would show less clearly.
JobStatus sample_job() {
  JobStatus j;
  j.id = uuid_of("00112233445566778899aabbccddeeff");
  j.external_id = "github:42";
  j.date = ymd(2026, 3, 7);
  j.serial = 12;
  j.start_time = UtcTime(nanoseconds(1'000'000'001));
  j.project_uri = "p";
  j.branch = "main";
  j.git_hash = "ab";
  j.quon_version = "0.1";
  j.time = UtcTime(nanoseconds(2'000'000'000));
  j.num_failures = 1;
  j.num_ok = 300;
  j.result = 2;
  j.report = "{}";
  return j;
}

// Values are picked to reach the edges of both encodings: 300 takes two varint bytes, the negative
// deltas need sign handling, and the odd nanosecond in start_time is lost if anything rounds. The
// byte offsets in the truncation and malformed-input tests depend on these values.
Span sample_span() {
  Span s;
  s.resource_id = uuid_of("0102030405060708090a0b0c0d0e0f10");
  s.parent_id = 5;
  s.type = "test";
  s.id = 300;
  s.name = "t";
  s.flags = 0x20000;
  s.result = 1;
  s.attempt = 2;
  s.start_time = UtcTime(nanoseconds(1'000'000'001));
  s.elapsed = 1000;
  s.self_elapsed = 10;
  s.cpu = 7;
  s.iops = 3;
  s.self_iops = 1;
  s.rss_private_delta = -4;
  s.rss_shared_delta = 5;
  s.rss_peak_delta = -1;
  s.attribs = {{"k", "v"}};
  return s;
}

// The counts and the two indexed names catch a column that is added, dropped or moved without the
// tables following. Indexes start at 0, so 23 is the last of Span's 24 columns.
TEST(Rows, ColumnListsFollowTheTables) {
  EXPECT_EQ(JobStatus::COLUMNS.size(), 20u);
  EXPECT_EQ(Span::COLUMNS.size(), 24u);
  EXPECT_EQ(SubSpan::COLUMNS.size(), 11u);
  EXPECT_EQ(Log::COLUMNS.size(), 12u);
  EXPECT_EQ(Resource::COLUMNS.size(), 11u);
  EXPECT_EQ(Span::COLUMNS[23], "attribs");
  EXPECT_EQ(Log::COLUMNS[6], "thread_id");
}

// Integers are little-endian at their full width: day 20519 is 0x5027 and becomes 2750, and 300 is
// 0x012c and becomes 2c01 followed by six zero bytes. A UUID is stored as two little-endian 64-bit
// halves, which is why each half appears reversed.
TEST(Rows, JobStatusGoldenBytes) {
  const std::string want = "7766554433221100ffeeddccbbaa9988"  // id: each half reversed
                           + str("github:42")                  // external_id
                           + "2750"                            // date 2026-03-07: day 20519
                           + "0c00000000000000"                // serial
                           + "01ca9a3b00000000"                // start_time 1.000000001 s
                           + str("p") + str("main") + str("") + str("ab") + str("0.1") + str("") + str("") +
                           "0094357700000000"                         // time 2 s
                           + NIL_UUID + NIL_UUID                      // no baselines
                           + "0100000000000000" + "2c01000000000000"  // num_failures, num_ok
                           + "02"                                     // result FAILED
                           + str("") + str("{}");
  EXPECT_EQ(rowbinary_hex(sample_job()), want);

  // The validating writer writes the same bytes.
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  ASSERT_OK(write_row_checked(w, sample_job(), job_status_schema()));
  EXPECT_EQ(to_hex(out), want);

  // Equality alone would miss surplus bytes after the last field, so the reader must also have
  // reached the end.
  RowBinaryReader r(out);
  auto back = read_row<JobStatus>(r);
  ASSERT_OK(back);
  EXPECT_EQ(*back, sample_job());
  EXPECT_TRUE(r.at_end());
}

// Signed deltas are four-byte two's complement, so -4 is fcffffff. The attributes are a map: a
// count, then each key and value as a string. Fields the sample leaves unset still take their full
// width, such as the eight zero bytes of end_time.
TEST(Rows, SpanGoldenBytes) {
  const std::string want = std::string("0807060504030201100f0e0d0c0b0a09")  // resource_id
                           + NIL_UUID                                       // job_id
                           + "0500000000000000" + str("test") + "2c01000000000000" + str("t") +
                           "0000020000000000"                         // flags TXN
                           + "01" + "02" + str("") +                  // result, attempt, error
                           "01ca9a3b00000000" + "0000000000000000" +  // start, end
                           "e803000000000000" + "0a00000000000000" + "0700000000000000" + "0000000000000000" +
                           "0000000000000000" + "0000000000000000" +  // elapsed .. self_kcpu
                           "03000000" + "01000000" +                  // iops, self_iops
                           "fcffffff" + "05000000" + "ffffffff" +     // memory deltas
                           "01" + str("k") + str("v");                // attribs
  EXPECT_EQ(rowbinary_hex(sample_span()), want);
  auto b = bytes(want);
  RowBinaryReader r(b);
  EXPECT_EQ(*read_row<Span>(r), sample_span());
}

// A span that has just been created has no resource, job or end yet. Those columns are still
// written, as zero bytes, because RowBinary has no way to leave a column out of a row.
TEST(Rows, FreshSpanWritesZeroIdsAndEpochEnd) {
  const Span s = Span::create("test", std::string("tests/test_a.py::test_x"));
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  ASSERT_OK(write_row(w, s));
  const std::string hex = to_hex(out);
  EXPECT_EQ(hex.substr(0, 64), NIL_UUID + NIL_UUID) << "resource_id and job_id";
  RowBinaryReader r(out);
  auto back = read_row<Span>(r);
  ASSERT_OK(back);
  EXPECT_EQ(back->end_time, UtcTime{});
  EXPECT_EQ(back->type, "test");
  EXPECT_EQ(back->name, "tests/test_a.py::test_x");
  EXPECT_EQ(back->result, 0);
  EXPECT_GE(back->id, 2u);
  EXPECT_GT(back->start_time, UtcTime{});
  // end_time is the 12th column: Int64 0 right after start_time.
  const size_t end_at = 16 + 16 + 8 + (1 + 4) + 8 + (1 + 23) + 8 + 1 + 1 + 1 + 8;
  EXPECT_EQ(to_hex(std::span(out).subspan(end_at, 8)), "0000000000000000");
}

// Covers the remaining row types. The std::string wrapped around a literal in the expected values
// is needed because two string literals cannot be joined with +.
TEST(Rows, OtherRowsGoldenBytes) {
  SubSpan sub;
  sub.job_id = uuid_of("ffeeddccbbaa99887766554433221100");
  sub.parent_id = 7;
  sub.type = "db";
  sub.type_path = "db";
  sub.count = 3;
  sub.failed = 1;
  sub.elapsed = 2;
  sub.self_elapsed = 1;
  sub.cpu = 0;
  sub.self_cpu = 0;
  sub.time = UtcTime(seconds(1));
  EXPECT_EQ(rowbinary_hex(sub), "8899aabbccddeeff0011223344556677" + std::string("0700000000000000") + str("db") +
                                    str("db") + "03000000" + "01000000" + "0200000000000000" + "0100000000000000" +
                                    "0000000000000000" + "0000000000000000" + "00ca9a3b00000000");

  // The time of -1 ns checks that moments before 1970 survive: as a signed 64-bit number it is
  // eight ff bytes. The thread id 0x01020304 has four different bytes, so its order in the output,
  // 04030201, is unambiguous.
  Log log;
  log.span_id = 1;
  log.span_slug = "s";
  log.system_name = "pytest";
  log.scope_name = "quon_infra::command";
  log.thread_id = 0x01020304;
  log.time = UtcTime(nanoseconds(-1));
  log.kind = 0;
  log.level = 30;
  log.msg = "hi";
  log.attribs = {{"b", "1"}, {"a", "2"}};  // insertion order, not sorted
  EXPECT_EQ(rowbinary_hex(log), NIL_UUID + "0100000000000000" + str("s") + NIL_UUID + str("pytest") +
                                    str("quon_infra::command") + "04030201" + "ffffffffffffffff" + "00" + "1e" +
                                    str("hi") + "02" + str("b") + str("1") + str("a") + str("2"));

  // The pid 4242 is 0x1092 and is written in four bytes as 92100000. The three columns after
  // create_time are left unset and take one zero byte each.
  Resource res;
  res.id = uuid_of("00000000000000000000000000000001");
  res.short_id = "master";
  res.hostname = "h";
  res.pid = 4242;
  res.framework = "pytest";
  res.app_name = "";
  res.ip_addr = "10.0.0.1";
  res.create_time = UtcTime{};
  EXPECT_EQ(rowbinary_hex(res), "0000000000000000" + std::string("0100000000000000") + str("master") + str("h") +
                                    "92100000" + str("pytest") + str("") + str("10.0.0.1") + "0000000000000000" +
                                    str("") + str("") + "00");

  // Each reads back.
  for (const std::string& hex : {rowbinary_hex(log)}) {
    auto b = bytes(hex);
    RowBinaryReader r(b);
    EXPECT_EQ(*read_row<Log>(r), log);
  }
  auto rb = bytes(rowbinary_hex(res));
  RowBinaryReader r(rb);
  EXPECT_EQ(*read_row<Resource>(r), res);
}

// Both writers must fail in the same way and leave the buffer untouched. The bad date is the third
// field, so id and external_id come before it and must not be left behind in the output.
TEST(Rows, WritingFailures) {
  using K = RowBinaryError::Kind;
  JobStatus before = sample_job();
  before.date = ymd(1969, 12, 31);
  // A failed row leaves the buffer as it was: the rows before it stay whole.
  std::vector<uint8_t> out = {0xAB};
  RowBinaryWriter w(out);
  auto e = write_row(w, before);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), K::OutOfRange);
  EXPECT_EQ(e.error().to_string(),
            "JobStatus.date: date 1969-12-31 is out of range for Date (1970-01-01 to 2149-06-06)");
  EXPECT_EQ(out, std::vector<uint8_t>{0xAB});
  auto checked = write_row_checked(w, before, job_status_schema());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), e.error());
  EXPECT_EQ(out, std::vector<uint8_t>{0xAB});

  // A schema with fewer columns than the row has fields.
  auto schema = job_status_schema();
  // Dropping the last column leaves 19 for 20 fields. The error names both counts, and nothing is
  // written.
  schema.pop_back();
  out.clear();
  auto few = write_row_checked(w, sample_job(), schema);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().kind(), K::TooManyFields);
  EXPECT_EQ(few.error().to_string(), "JobStatus has 20 fields but the insert's schema has 19 columns");
  EXPECT_TRUE(out.empty());

  // A column whose type does not admit its field stops the row before that field.
  struct Case {
    size_t column;
    const char* type;
    std::string message;
  };
  // `column` is an index into job_status_schema(). The cases cover a narrower integer, a coarser
  // time precision, an unrelated type and a Nullable wrapper. Each would change the number or the
  // meaning of the bytes in the row, so a writer that let them pass would shift or corrupt the
  // columns that follow.
  const Case cases[] = {
      {3, "UInt32", "JobStatus.serial: column `serial` of type UInt32 does not admit the field's type UInt64"},
      {4, "DateTime64(3)",
       "JobStatus.start_time: column `start_time` of type DateTime64(3) does not admit the field's type "
       "DateTime64(9)"},
      {0, "String", "JobStatus.id: column `id` of type String does not admit the field's type UUID"},
      {17, "Nullable(UInt8)",
       "JobStatus.result: column `result` of type Nullable(UInt8) does not admit the field's type UInt8"},
  };
  for (const Case& c : cases) {
    auto bad = job_status_schema();
    bad[c.column].type = *ColumnType::parse(c.type);
    // The buffer is shared by all cases, so it is emptied first; otherwise the check at the end
    // could not be tied to this case.
    out.clear();
    auto r = write_row_checked(w, sample_job(), bad);
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().kind(), K::TypeMismatch);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_TRUE(out.empty()) << c.type;
  }
  EXPECT_EQ(Span::create("a", "b").attribs.size(), 0u);
}

// A query may return columns in another order than the row declares. The layout built from the
// header has to route each value to its field by name, so the test builds a row by hand in that
// other order and expects the original job back.
TEST(Rows, ReadsColumnsInTheHeadersOrder) {
  // The result lists `num_ok` and `id` first, the rest in declared order.
  auto schema = job_status_schema();
  std::vector<Column> header{schema[16], schema[0]};
  // Index 0 and index 16 are already in the header, so the loop adds the other 18 for a total of
  // 20.
  for (size_t i = 1; i < 20; ++i) {
    if (i != 16) header.push_back(schema[i]);
  }
  auto layout = RowLayout<JobStatus>::from_header(header);
  ASSERT_OK(layout);
  EXPECT_FALSE(layout->is_declared_order());

  const JobStatus j = sample_job();
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  w.uint64(j.num_ok);
  w.uuid(j.id);
  std::vector<uint8_t> rest;
  RowBinaryWriter rw(rest);
  ASSERT_OK(write_row(rw, j));
  // Drop id (16 bytes) from the declared-order bytes and num_ok from where it stood.
  std::vector<uint8_t> declared(rest.begin() + 16, rest.end());
  // Counted from the end: num_ok 8 bytes, result 1, the empty error 1, and report "{}" 3 (a length
  // byte and two characters), so num_ok starts 13 bytes before the end. The 16 accounts for the id
  // already dropped from `declared`. A longer report or error in the sample would change the sum.
  const size_t ok_at = rest.size() - 16 - (8 + 1 + 1 + 3);  // num_ok, result, error, report
  declared.erase(declared.begin() + static_cast<long>(ok_at), declared.begin() + static_cast<long>(ok_at) + 8);
  out.insert(out.end(), declared.begin(), declared.end());

  RowBinaryReader r(out);
  auto back = read_row<JobStatus>(r, *layout);
  ASSERT_OK(back);
  EXPECT_EQ(*back, j);
  EXPECT_TRUE(r.at_end());
}

// Each header differs from the correct one in a single column. In `twice` the last column is
// renamed to "error", so that name occurs twice and `report` is absent; the count of 20 is still
// right, which shows that counting columns is not enough.
TEST(Rows, HeaderMismatches) {
  using K = RowBinaryError::Kind;
  auto schema = job_status_schema();
  auto missing = schema;
  missing.pop_back();
  auto renamed = schema;
  renamed[19].name = "reports";
  auto twice = schema;
  twice[19].name = "error";
  auto typed = schema;
  typed[3].type = *ColumnType::parse("String");
  for (const auto& [header, kind] : std::vector<std::pair<std::vector<Column>, K>>{{missing, K::ColumnMismatch},
                                                                                   {renamed, K::ColumnMismatch},
                                                                                   {twice, K::ColumnMismatch},
                                                                                   {typed, K::TypeMismatch}}) {
    auto l = RowLayout<JobStatus>::from_header(header);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), kind) << l.error().to_string();
  }
  EXPECT_TRUE(RowLayout<JobStatus>::from_header(renamed).error().to_string().starts_with(
      "JobStatus: the result's columns do not match the row's fields (column `reports` is no field); columns: [id, "))
      << RowLayout<JobStatus>::from_header(renamed).error().to_string();
  // Without types only the names count.
  EXPECT_TRUE(RowLayout<JobStatus>::from_header(typed, false));
}

// The cuts fall on different spots: no input at all, one byte short of the first UUID, exactly
// after parent_id (16 + 16 + 8 = 40) where the length of `type` is due, and one byte before the
// end, inside the attributes.
TEST(Rows, ReadingFailsInsideARow) {
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  ASSERT_OK(write_row(w, sample_span()));
  for (size_t cut : {size_t{0}, size_t{15}, size_t{40}, out.size() - 1}) {
    RowBinaryReader r{std::span(out).first(cut)};
    auto back = read_row<Span>(r);
    ASSERT_FALSE(back) << cut;
    EXPECT_EQ(back.error().kind(), RowBinaryError::Kind::UnexpectedEnd) << cut;
  }
  // parent_id occupies bytes 32 to 39, so 35 bytes end inside it. The 15 characters compared are
  // the row and field name with the colon, which shows that the error points to the field being
  // read.
  RowBinaryReader r{std::span(out).first(35)};
  EXPECT_EQ(read_row<Span>(r).error().to_string().substr(0, 15), "Span.parent_id:");
}

// Month and day are padded to two digits and the serial is not padded. The year is left out, so
// jobs from different years can share a reference.
TEST(Rows, PrettyJobReference) {
  struct Case {
    Date date;
    uint64_t serial;
    const char* want;
  };
  const Case cases[] = {
      {ymd(2026, 3, 7), 12, "j0307.12"},
      {ymd(2026, 12, 1), 1, "j1201.1"},
      {ymd(2026, 1, 9), 305, "j0109.305"},
      {ymd(1999, 10, 31), 0, "j1031.0"},
  };
  for (const Case& c : cases) {
    JobStatus j;
    j.date = c.date;
    j.serial = c.serial;
    EXPECT_EQ(j.pretty(), c.want);
  }
}

TEST(Rows, SelectColumns) {
  const std::string all =
      "id, external_id, date, serial, start_time, project_uri, branch, user_id, git_hash, quon_version, profile, "
      "version, time, master_baseline_id, branch_baseline_id, num_failures, num_ok, result, error, report";
  struct Case {
    std::string_view prefix;
    std::vector<std::pair<std::string_view, std::string_view>> overrides;
    std::string want;
  };
  // The prefix is put before an override's expression as well as before plain columns, as
  // `t.max(x) AS serial` shows. In the last case the 6 is the length of "report", the final name
  // in the list, which is cut off and replaced.
  const Case cases[] = {
      {"", {}, all},
      {"t.",
       {{"max(x)", "serial"}},
       "t.id, t.external_id, t.date, t.max(x) AS serial, t.start_time, t.project_uri, t.branch, t.user_id, "
       "t.git_hash, t.quon_version, t.profile, t.version, t.time, t.master_baseline_id, t.branch_baseline_id, "
       "t.num_failures, t.num_ok, t.result, t.error, t.report"},
      // The first override of a column counts; one naming no column changes nothing.
      {"", {{"1", "report"}, {"2", "report"}, {"3", "nope"}}, all.substr(0, all.size() - 6) + "1 AS report"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_select_cols(c.prefix, c.overrides), c.want);
}

// The position in the sequence lives in globals, so a test using `feed` must reset fed_calls
// first.
uint64_t fed_value;
int fed_calls;
bool feed(void* buf, size_t len) {
  // 0, then 1, then a value with bits above 53: each draw takes the next.
  static const uint64_t values[] = {0, 1, 0xFFE0000000000000ull, 0xFFFFFFFFFFFFFFFFull};
  // The index stops at 3, so further draws repeat the all-ones value, which is accepted as an id.
  // This keeps generate_id from looping without end.
  fed_value = values[std::min(fed_calls, 3)];
  ++fed_calls;
  uint8_t b[8];
  // Lays the value out lowest byte first, the order in which generate_id puts it together again,
  // so the result does not depend on the machine's byte order.
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(fed_value >> (8 * i));
  std::memcpy(buf, b, len);
  return true;
}

TEST(Rows, GenerateIdSkipsZeroAndOneAndKeeps53Bits) {
  set_entropy_source_for_tests(feed);
  fed_calls = 0;
  // 0 and 1 are drawn again; 0xFFE0... masks to 0, drawn again; all ones masks to 2^53 - 1.
  EXPECT_EQ(Span::generate_id(), (uint64_t{1} << 53) - 1);
  EXPECT_EQ(fed_calls, 4);
  // Null brings back the system source for the draws below and for later tests. The checks above
  // are EXPECTs, which do not leave the test on failure, so this line is reached either way.
  set_entropy_source_for_tests(nullptr);

  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t id = Span::generate_id();
    EXPECT_GE(id, 2u);
    EXPECT_LT(id, uint64_t{1} << 53);
    seen.insert(id);
  }
  // Random ids may repeat in principle, so the bound leaves room for a few duplicates while still
  // catching a stream that is stuck or has a short cycle.
  EXPECT_GT(seen.size(), 990u);
}

// Ids come from a per-thread stream: a forked child (which inherits the
// parent's stream) and another thread must each draw ids of their own, not
// repeat the parent's next ones.
TEST(Rows, GenerateIdStreamsAreNotShared) {
  Span::generate_id();  // the parent's stream is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the remaining tests nor the exit handlers
  // and buffered output it inherited from the parent.
  if (child == 0) {
    uint64_t ids[4];
    for (uint64_t& id : ids) id = Span::generate_id();
    const bool ok = ::write(fds[1], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::set<uint64_t> parent;
  // These are the draws that directly follow the fork. If the child kept its copy of the stream,
  // its four ids would be exactly these.
  for (int i = 0; i < 4; ++i) parent.insert(Span::generate_id());
  uint64_t from_child[4] = {};
  // The parent has closed its own write end by now, so a child that dies before writing yields end
  // of file here instead of blocking the test.
  EXPECT_EQ(::read(fds[0], from_child, sizeof from_child), static_cast<ssize_t>(sizeof from_child));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (uint64_t id : from_child) EXPECT_FALSE(parent.contains(id)) << id;

  std::set<uint64_t> other;
  // Joined at once, so `other` is complete and no longer shared when the loop below reads it.
  std::thread([&] {
    for (int i = 0; i < 4; ++i) other.insert(Span::generate_id());
  }).join();
  for (uint64_t id : other) EXPECT_FALSE(parent.contains(id)) << id;
}

// The statement runs in a child process, so the failing source does not remain set for other
// tests. GoogleTest runs suites whose names end in DeathTest before the others, and so before the
// test that starts a thread.
TEST(RowsDeathTest, GenerateIdStopsWithoutEntropy) {
  EXPECT_DEATH(
      {
        set_entropy_source_for_tests([](void*, size_t) { return false; });
        Span::generate_id();
      },
      "Cannot get random span id");
}

// Pins the variable-length encoding used in messages. Varints hold seven bits per byte, lowest
// first: 300 becomes ac 02. Zig-zag maps a signed n to 2n, or to -2n - 1 when negative, so -4
// becomes 7, 5 becomes 10 and -1 becomes 1. The sample takes 59 bytes here against 155 in
// RowBinary.
TEST(Rows, SpanCompactEncoding) {
  Span s = sample_span();
  s.end_time = UtcTime(nanoseconds(-1));
  const std::string want =
      "888e98a8c0e0808101"  // resource_id bytes 0-7 as a big-endian number, varint
      "909eb8e8c0e1828509"  // bytes 8-15
      "0000"                // job_id
      "05"
      "0474657374"
      "ac02"
      "0174"
      "808008"  // parent_id, type, id 300, name, flags
      "0102"
      "00"  // result, attempt, error
      "82a8d6b907"
      "01"              // start_time 1000000001 ns, end_time -1 ns (zig-zag)
      "e8070a07000000"  // elapsed 1000, self_elapsed, cpu, self_cpu, kcpu, self_kcpu
      "0301"            // iops, self_iops
      "070a01"          // memory deltas -4, 5, -1 (zig-zag)
      "01016b0176";     // attribs
  EXPECT_EQ(to_hex(infra::encode(s)), want);
  auto back = infra::decode<Span>(bytes(want));
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);

  // A sequence of spans, as a finished test's message carries them.
  std::vector<Span> spans{s, Span::create("test", "x"), Span{}};
  auto seq = infra::decode<std::vector<Span>>(infra::encode(spans));
  ASSERT_OK(seq);
  EXPECT_EQ(*seq, spans);

  // Truncated or malformed input is a decoding error, never a partial span.
  const auto full = bytes(want);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    EXPECT_FALSE(infra::decode<Span>(std::span(full).first(cut))) << cut;
  }
  auto bad_text = full;
  // The two UUIDs take 18 + 2 bytes and parent_id one, which puts the length of `type` at offset
  // 21. 0x7f claims 127 bytes, more than the whole input holds.
  bad_text[21] = 0x7f;  // the length of `type` runs past the end
  EXPECT_FALSE(infra::decode<Span>(bad_text));
  // Ten bytes of seven bits are enough for a 64-bit number, so an eleventh has to be refused
  // rather than dropped or wrapped.
  auto long_varint = bytes("ffffffffffffffffffff01");  // eleven-byte varint for resource_id
  EXPECT_FALSE(infra::decode<Span>(long_varint));
}

}  // namespace
}  // namespace quon::db
