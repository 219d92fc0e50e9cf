// Job lookup: an earlier job's current `job_status` row from the reference a
// user gives for it.
//
// A reference takes one of these forms:
//   "j1214.3"   "j", month and day as four digits, ".", the serial: the job of
//               that day (this year, or last year when the day lies beyond
//               tomorrow) with that serial
//   "1214.3"    the same without the "j"
//   "3", "j3"   today's job with serial 3
//   anything else, such as a job id: matched against the `id` column as text
//
// The date of the short forms is a day in the machine's local time zone while
// a job's stored `date` is its day in the configured time zone, so the query
// looks one day to either side and takes the latest match.
//
//   ApiContext ctx(sync.client);
//   auto job = ctx.get_job(*sync.runtime(), "j0307.12");
//
// The reference reaches the server only as a bound query parameter. Malformed
// short references are reported (BadRequest) and never looked up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api/ch_client.hpp"
#include "api/error.hpp"
#include "db/job_status.hpp"

namespace quon::api {

// A short reference resolved to the day it names and the serial.
struct ShortJobKey {
  db::Date date;
  int32_t serial = 0;
  bool operator==(const ShortJobKey&) const = default;
};

// Any other reference: the text to compare with the job id.
struct JobIdKey {
  std::string id;
  bool operator==(const JobIdKey&) const = default;
};

using JobLookupKey = std::variant<ShortJobKey, JobIdKey>;

// Reads a reference against the given local date. Fails with BadRequest:
//   "Invalid job date: " + the reference (with the "j" put in front), when the
//        date part is shorter than four bytes, splits a character, or names no
//        calendar day;
//   "Invalid job date: " + the integer-parse message, when month or day are no
//        unsigned decimal number;
//   "Invalid job serial: " + the integer-parse message, when the serial is no
//        signed 32-bit decimal number.
// The integer-parse messages are "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type"
// and "number too small to fit in target type".
Result<JobLookupKey> parse_job_ref(std::string_view ref, db::Date today);

// Today's date in the machine's local time zone.
db::Date local_today();

// Holds the client for one lookup; the client must outlive the context.
class ApiContext {
 public:
  explicit ApiContext(const ChClient& client) : client_(&client) {}

  // The job's current row. Runs at most one query, blocking on `rt`.
  // BadRequest for a malformed reference, NotFound when no row matches, Db
  // for any other failure of the query (the server's answer included, such
  // as a text that is no valid UUID).
  Result<db::JobStatus> get_job(ChRuntime& rt, std::string_view job_ref) const;
  // The same against a given local date.
  Result<db::JobStatus> get_job(ChRuntime& rt, std::string_view job_ref, db::Date today) const;

 private:
  const ChClient* client_;
};

}  // namespace quon::api
