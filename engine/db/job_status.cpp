/*
 * Builds two short texts for the `job_status` table: a job's short reference and the select list
 * of its queries.
 */
#include "db/job_status.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quon::db {

std::string JobStatus::pretty() const {
  // Converts the day count to calendar fields; the year is left out below.
  const std::chrono::year_month_day ymd(date);
  return fmt::format("j{:02}{:02}.{}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), serial);
}

std::string build_select_cols(std::string_view prefix,
                              const std::vector<std::pair<std::string_view, std::string_view>>& overrides) {
  std::string out;
  for (size_t i = 0; i < JobStatus::COLUMNS.size(); ++i) {
    const std::string_view column = JobStatus::COLUMNS[i];
    if (i > 0) out += ", ";
    out += prefix;
    for (const auto& [expr, name] : overrides) {
      if (name != column) continue;
      out += expr;
      out += " AS ";
      break;
    }
    // Closes both forms, as the alias after AS or as the plain column.
    out += column;
  }
  return out;
}

}  // namespace quon::db
