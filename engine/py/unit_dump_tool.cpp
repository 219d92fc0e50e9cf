// quon_unit_dump: prints the code units of Python source files, with their
// canonical text.
//
//   quon_unit_dump FILE                per unit: ordinal, start, flags, hash, text
//   quon_unit_dump --json FILE...      one JSON line per file
//   quon_unit_dump --json -            the same, paths read from standard input
//
// A JSON line is {"path": ..., "units": [...], "text_len": N} (see
// py/unit_dump.hpp) or {"path": ..., "error": MESSAGE}. In text mode a file
// that does not parse is reported as "FILE:LINE:COL: MESSAGE", exit status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "py/ast/dump.hpp"
#include "py/unit_dump.hpp"

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using quon::py::ast::json_quote;
  std::vector<std::string> paths;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "-") {
      std::string line;
      while (std::getline(std::cin, line))
        if (!line.empty()) paths.push_back(line);
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty() || (!json && paths.size() != 1)) {
    std::fputs("usage: quon_unit_dump FILE | quon_unit_dump --json FILE... | quon_unit_dump --json -\n", stderr);
    return 2;
  }
  quon::py::ast::Parser parser;
  int status = 0;
  std::string src;
  for (const std::string& path : paths) {
    if (!read_file(path, src)) {
      if (json)
        fmt::print("{{\"path\":{},\"error\":\"cannot read file\"}}\n", json_quote(path));
      else
        fmt::print(stderr, "{}: cannot read file\n", path);
      status = 1;
      continue;
    }
    auto file = quon::py::analyse_source(parser, src);
    if (json) {
      std::string line = fmt::format("{{\"path\":{},", json_quote(path));
      if (file) {
        std::string body = quon::py::dump_json(*file);
        line += std::string_view(body).substr(1);  // into the same object
      } else {
        line += fmt::format("\"error\":{}}}", json_quote(file.error().message()));
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      continue;
    }
    if (!file) {
      fmt::print(stderr, "{}:{}\n", path, file.error().message());
      return 1;
    }
    const std::string out = quon::py::dump_text(*file, src);
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return status;
}
