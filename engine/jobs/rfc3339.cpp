/*
 * Converts between 64-bit nanosecond instants and RFC 3339 texts. Formatting splits an instant
 * into a day and the time within it, then picks the fraction's width. Parsing moves a cursor once
 * over the text, checks the field ranges, and only then does the arithmetic, in 128 bits, with a
 * range check before narrowing. Each refusal yields the same error, quoting the whole input.
 */
#include "jobs/rfc3339.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace quon::jobs {

namespace {

using namespace std::chrono;

constexpr int64_t NS_PER_SEC = 1'000'000'000;

std::string year_text(int y) {
  if (y < 0) return fmt::format("-{:04}", -static_cast<int64_t>(y));
  if (y > 9999) return fmt::format("+{}", y);
  return fmt::format("{:04}", y);
}

// A cursor over the text being parsed.
struct Scan {
  std::string_view s;
  size_t pos = 0;

  bool at_end() const { return pos == s.size(); }
  bool peek_is(char c) const { return pos < s.size() && s[pos] == c; }
  bool eat(char c) {
    if (!peek_is(c)) return false;
    ++pos;
    return true;
  }
  bool eat_any(std::string_view cs) {
    if (pos < s.size() && cs.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly `n` decimal digits.
  bool digits(size_t n, int& out) {
    // The cursor never passes the end, so the subtraction cannot wrap. On failure both the cursor
    // and `out` keep their values.
    if (s.size() - pos < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
};

std::unexpected<infra::Error> bad_time(std::string_view text) {
  return std::unexpected(infra::Error::invalid_data(fmt::format("invalid RFC 3339 date-time \"{}\"", text)));
}

}  // namespace

std::string format_rfc3339(UtcTime t) {
  // In a wide type: the day's start of the earliest instants lies outside the
  // 64-bit nanosecond range.
  constexpr __int128 NS_PER_DAY = __int128{86400} * NS_PER_SEC;
  const __int128 ns = t.time_since_epoch().count();
  __int128 day_count = ns / NS_PER_DAY;
  // Division truncates toward zero, so an instant before the epoch that is not at midnight lands
  // one day late. For -1 ns the day goes from 0 to -1, leaving 86'399'999'999'999 ns in the day,
  // which is 23:59:59.999999999.
  if (ns % NS_PER_DAY < 0) --day_count;
  const int64_t in_day = static_cast<int64_t>(ns - day_count * NS_PER_DAY);
  const year_month_day ymd(sys_days(days(static_cast<int64_t>(day_count))));
  const hh_mm_ss<nanoseconds> hms{nanoseconds(in_day)};
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text(static_cast<int>(ymd.year())),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    // The coarsest unit that divides the fraction is tried first. The padding keeps leading zeros:
    // 120'000 ns becomes 120 microseconds, written .000120.
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += 'Z';
  return out;
}

infra::Result<UtcTime> parse_rfc3339(std::string_view text) {
  Scan sc{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!sc.digits(4, y) || !sc.eat('-') || !sc.digits(2, mo) || !sc.eat('-') || !sc.digits(2, d)) return bad_time(text);
  if (!sc.eat_any("Tt ")) return bad_time(text);
  if (!sc.digits(2, h) || !sc.eat(':') || !sc.digits(2, mi) || !sc.eat(':') || !sc.digits(2, sec))
    return bad_time(text);
  int64_t frac_ns = 0;
  if (sc.eat('.')) {
    size_t n = 0;
    // The weight of the next digit: the 5 in ".5" adds 500'000'000. After the ninth digit it
    // reaches 0, so later digits are consumed but add nothing and the sum stays below one second.
    int64_t scale = NS_PER_SEC / 10;
    while (!sc.at_end() && sc.s[sc.pos] >= '0' && sc.s[sc.pos] <= '9') {
      if (scale > 0) {
        frac_ns += (sc.s[sc.pos] - '0') * scale;
        scale /= 10;
      }
      ++sc.pos;
      ++n;
    }
    if (n == 0) return bad_time(text);
  }
  int offset_min = 0;
  if (!sc.eat_any("Zz")) {
    // The sign must be looked at before eat_any moves the cursor past it.
    const bool neg = sc.peek_is('-');
    if (!sc.eat_any("+-")) return bad_time(text);
    int oh = 0, om = 0;
    if (!sc.digits(2, oh) || !sc.eat(':') || !sc.digits(2, om) || oh > 23 || om > 59) return bad_time(text);
    offset_min = (oh * 60 + om) * (neg ? -1 : 1);
  }
  if (!sc.at_end()) return bad_time(text);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check covers month lengths and leap years. Second 60 is accepted in any minute,
  // not just where a leap second took place.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad_time(text);

  // Whole seconds first, in a wide type, so that no step can overflow.
  const __int128 days_since_epoch = sys_days(ymd).time_since_epoch().count();
  // Local time is ahead of UTC for a positive offset, hence the minus. Day changes need no special
  // step: 00:30 at +01:00 simply gives a sum that falls at 23:30 of the day before, and second 60
  // carries over likewise.
  const __int128 secs = days_since_epoch * 86400 + h * 3600 + mi * 60 + sec - offset_min * 60;
  const __int128 ns = secs * NS_PER_SEC + frac_ns;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) return bad_time(text);
  return UtcTime(nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace quon::jobs
