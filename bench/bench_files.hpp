// The source files a benchmark runs over: listed one path a line in the file
// named by the environment variable QUON_PYAST_BENCH_FILES, read once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quon::bench {

inline const std::vector<std::string>& bench_sources() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    const char* list = std::getenv("QUON_PYAST_BENCH_FILES");
    if (!list) return out;
    std::ifstream in(list);
    std::string path;
    while (std::getline(in, path)) {
      std::ifstream f(path, std::ios::binary);
      std::ostringstream ss;
      ss << f.rdbuf();
      out.push_back(std::move(ss).str());
    }
    return out;
  }();
  return files;
}

inline int64_t bench_total_bytes() {
  int64_t n = 0;
  for (const std::string& s : bench_sources()) n += static_cast<int64_t>(s.size());
  return n;
}

}  // namespace quon::bench
