// Resource: a row of the result store's table `resources`, one per process
// record; spans and logs refer to it by `id`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/row_codec.hpp"

namespace quon::db {

struct Resource {
  static constexpr std::string_view NAME = "Resource";
  static constexpr std::array<std::string_view, 11> COLUMNS = {
      "id",      "short_id",    "hostname", "pid",       "framework", "app_name",
      "ip_addr", "create_time", "pod_name", "image_tag", "attribs",
  };

  Uuid id;
  std::string short_id;  // "p" and the process id, or the process's name ("master")
  std::string hostname;
  uint32_t pid = 0;
  std::string framework;
  std::string app_name;
  std::string ip_addr;  // the host's primary local IP address
  UtcTime create_time{};
  std::string pod_name;
  std::string image_tag;
  StringMap attribs;

  QUON_ROW_FIELDS(id, short_id, hostname, pid, framework, app_name, ip_addr, create_time, pod_name, image_tag, attribs)

  bool operator==(const Resource&) const = default;
};

}  // namespace quon::db
