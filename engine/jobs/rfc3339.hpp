// RFC 3339 date-time texts for UTC instants, as the compact encoding of a
// JobRef carries its start time.
//
//   format_rfc3339(t)  "2024-03-12T08:05:09Z", "...09.002Z", "...09.001500Z",
//                      "...09.000000001Z": a fraction only when the nanoseconds
//                      are not zero, with 3, 6 or 9 digits, the fewest that are
//                      exact; years outside 0..9999 carry a sign.
//   parse_rfc3339(s)   the reverse for any offset ("Z", "z", "+05:30",
//                      "-00:00"), converted to UTC; "T", "t" or a space between
//                      date and time; a fraction of one or more digits (digits
//                      past the ninth are dropped); second 60 (a leap second)
//                      counts as the first second of the next minute.
#pragma once

#include <string>
#include <string_view>

#include "infra/error.hpp"
#include "jobs/job_ref.hpp"

namespace quon::jobs {

std::string format_rfc3339(UtcTime t);

// Fails with InvalidData for text that is not an RFC 3339 date-time or names
// an instant outside the signed 64-bit nanosecond range.
infra::Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace quon::jobs
