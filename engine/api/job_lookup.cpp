/*
 * Turns the text a user gives for a job into a typed key, then fetches the matching row.
 * parse_job_ref decides whether the text is a short reference or an id; for a short one, parse_day
 * and parse_serial read its two halves, both through parse_decimal. get_job runs one of two
 * queries depending on the key, binding its values. A parse error returns before a query is built,
 * and only a missing row becomes NotFound.
 */
#include "api/job_lookup.hpp"

#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace quon::api {

namespace {

using namespace std::chrono;

constexpr std::string_view EMPTY = "cannot parse integer from empty string";
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";
constexpr std::string_view TOO_SMALL = "number too small to fit in target type";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether byte `i` of `s` starts a UTF-8 character (or is the end).
bool on_char_boundary(std::string_view s, size_t i) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so a masked value of 0x80 means that `i` lies
  // inside a character.
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Decimal digits with an optional sign, into a value in [min, max]; the
// messages of the integer parser.
infra::Expected<int64_t, std::string_view> parse_decimal(std::string_view s, bool allow_minus, int64_t min,
                                                         int64_t max) {
  if (s.empty()) return std::unexpected(EMPTY);
  bool negative = false;
  // A sign is dropped only when something follows it, so a lone "-" fails as an invalid digit and
  // not as an empty string.
  if (s.size() > 1 && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Left to right, the first fault wins: "99999999999x" is too large.
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(INVALID_DIGIT);
    const int64_t d = c - '0';
    // Negative numbers are built downwards so that -2147483648 is reached without passing through
    // +2147483648, which exceeds the maximum. Checking the range after each digit also keeps `v`
    // small enough that the next step cannot overflow int64_t.
    v = negative ? v * 10 - d : v * 10 + d;
    if (v > max || v < min) return std::unexpected(negative ? TOO_SMALL : TOO_LARGE);
  }
  return v;
}

Result<int32_t> parse_serial(std::string_view s) {
  auto v = parse_decimal(s, true, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!v) return std::unexpected(Error::bad_request(fmt::format("Invalid job serial: {}", v.error())));
  return static_cast<int32_t>(*v);
}

Result<db::Date> parse_day(std::string_view date_part, const std::string& normalized, db::Date today) {
  auto bad = [](std::string_view detail) {
    return std::unexpected(Error::bad_request(fmt::format("Invalid job date: {}", detail)));
  };
  // The month is read before the day's length is checked: "1x" reports an invalid digit, "12" the
  // whole reference. Bytes after the fourth are ignored, so "121299" is 12 December.
  if (date_part.size() < 2 || !on_char_boundary(date_part, 2)) return bad(normalized);
  auto m = parse_decimal(date_part.substr(0, 2), false, 0, std::numeric_limits<uint32_t>::max());
  if (!m) return bad(m.error());
  if (date_part.size() < 4 || !on_char_boundary(date_part, 4)) return bad(normalized);
  auto d = parse_decimal(date_part.substr(2, 2), false, 0, std::numeric_limits<uint32_t>::max());
  if (!d) return bad(d.error());
  const year_month_day now{today};
  const auto mo = month(static_cast<unsigned>(*m));
  const auto da = day(static_cast<unsigned>(*d));
  year_month_day ymd{now.year(), mo, da};
  if (!ymd.ok()) return bad(normalized);
  // Tomorrow still counts as this year. On 1 January 2027, "0102" stays in 2027 and "0103" becomes
  // 2026. The earlier year needs its own ok() check, because 29 February may not exist there.
  if (sys_days(ymd) > today + days(1)) {
    ymd = year_month_day{now.year() - years(1), mo, da};
    if (!ymd.ok()) return bad(normalized);
  }
  return sys_days(ymd);
}

}  // namespace

db::Date local_today() {
  const std::time_t t = std::time(nullptr);
  std::tm lt{};
  ::localtime_r(&t, &lt);
  return sys_days(year_month_day{year(lt.tm_year + 1900), month(static_cast<unsigned>(lt.tm_mon + 1)),
                                 day(static_cast<unsigned>(lt.tm_mday))});
}

Result<JobLookupKey> parse_job_ref(std::string_view ref, db::Date today) {
  // Only digits and dots after a leading digit make a bare short reference, so "12.5x" or a UUID
  // starting with a digit stays an id.
  const bool bare = !ref.empty() && is_digit(ref[0]) && ref.find_first_not_of("0123456789.") == std::string_view::npos;
  std::string normalized = bare ? fmt::format("j{}", ref) : std::string(ref);
  if (normalized.empty() || normalized[0] != 'j') return JobIdKey{std::move(normalized)};

  const std::string_view rest = std::string_view(normalized).substr(1);
  // `rest` and `serial_part` are views into `normalized`, which must stay unchanged while they are
  // in use.
  const size_t dot = rest.find('.');
  db::Date date = today;
  std::string_view serial_part = rest;
  if (dot != std::string_view::npos) {
    auto d = QUON_TRY(parse_day(rest.substr(0, dot), normalized, today));
    date = d;
    serial_part = rest.substr(dot + 1);
  }
  auto serial = QUON_TRY(parse_serial(serial_part));
  return ShortJobKey{date, serial};
}

Result<db::JobStatus> ApiContext::get_job(ChRuntime& rt, std::string_view job_ref) const {
  return get_job(rt, job_ref, local_today());
}

Result<db::JobStatus> ApiContext::get_job(ChRuntime& rt, std::string_view job_ref, db::Date today) const {
  auto key = QUON_TRY(parse_job_ref(job_ref, today));
  // The lambda gives both queries one result, so the not-found mapping below covers either path.
  Result<db::JobStatus> row = [&]() -> Result<db::JobStatus> {
    if (const auto* k = std::get_if<ShortJobKey>(&key)) {
      return client_
          ->query(
              "SELECT * FROM job_status FINAL WHERE date BETWEEN ? AND ? AND serial = ? "
              "ORDER BY date DESC LIMIT 1")
          .bind(k->date - days(1))
          .bind(k->date + days(1))
          .bind(k->serial)
          .fetch_one<db::JobStatus>(rt);
    }
    return client_->query("SELECT * FROM job_status FINAL WHERE id = ?")
        .bind(std::get<JobIdKey>(key).id)
        .fetch_one<db::JobStatus>(rt);
  }();
  // Other database errors, such as a refused id or a lost connection, pass through unchanged.
  if (!row && row.error().db() && row.error().db()->kind() == ChError::Kind::RowNotFound)
    return std::unexpected(Error::not_found());
  return row;
}

}  // namespace quon::api
