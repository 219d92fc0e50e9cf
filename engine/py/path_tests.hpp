// The file tests the module lookups make: whether a candidate path is a file
// or a directory (an unreadable path is neither), and a candidate's name with
// a module suffix appended.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quon::py {

inline bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

inline bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// `p` with ".<ext>" appended to its last component ("pkg/mod" + "py").
inline std::filesystem::path with_ext(const std::filesystem::path& p, std::string_view ext) {
  std::filesystem::path r = p;
  r += ".";
  r += std::string(ext);
  return r;
}

}  // namespace quon::py
