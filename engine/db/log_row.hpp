// Log: a row of the result store's table `logs`, one log record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/row_codec.hpp"

namespace quon::db {

struct Log {
  static constexpr std::string_view NAME = "Log";
  static constexpr std::array<std::string_view, 12> COLUMNS = {
      "job_id",    "span_id", "span_slug", "resource_id", "system_name", "scope_name",
      "thread_id", "time",    "kind",      "level",       "msg",         "attribs",
  };

  Uuid job_id;
  uint64_t span_id = 0;     // the span the record was logged in, 0 when none
  std::string span_slug;    // that span's slug, empty when none
  Uuid resource_id;         // the process's `resources` row
  std::string system_name;  // the emitting system ("pytest" for the trace context's records)
  std::string scope_name;   // the logger's target
  uint32_t thread_id = 0;   // the emitting thread
  UtcTime time{};
  uint8_t kind = 0;
  uint8_t level = 0;  // a Python logging number
  std::string msg;
  AttribList attribs;  // written in insertion order

  QUON_ROW_FIELDS(job_id, span_id, span_slug, resource_id, system_name, scope_name, thread_id, time, kind, level, msg,
                  attribs)

  bool operator==(const Log&) const = default;
};

}  // namespace quon::db
