// SubSpan: a row of the result store's table `sub_spans`: the summary of the
// sub-spans of one kind that finished while one span was current.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/row_codec.hpp"

namespace quon::db {

struct SubSpan {
  static constexpr std::string_view NAME = "SubSpan";
  static constexpr std::array<std::string_view, 11> COLUMNS = {
      "job_id",  "parent_id",    "type", "type_path", "count", "failed",
      "elapsed", "self_elapsed", "cpu",  "self_cpu",  "time",
  };

  Uuid job_id;
  uint64_t parent_id = 0;  // the id of the span that holds the summary
  std::string type;        // the sub-spans' "otel_type" attribute, or their type
  std::string type_path;   // the same key
  uint32_t count = 0;      // sub-spans covered
  uint32_t failed = 0;     // of them ended FAILED or ERROR
  uint64_t elapsed = 0;    // sums, as in `spans`
  uint64_t self_elapsed = 0;
  uint64_t cpu = 0;
  uint64_t self_cpu = 0;
  UtcTime time{};  // the start_time of the span that holds the summary

  QUON_ROW_FIELDS(job_id, parent_id, type, type_path, count, failed, elapsed, self_elapsed, cpu, self_cpu, time)

  bool operator==(const SubSpan&) const = default;
};

}  // namespace quon::db
