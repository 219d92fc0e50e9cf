// quon_pyast_dump: prints the typed Python syntax tree of source files.
//
//   quon_pyast_dump FILE                text view with byte ranges
//   quon_pyast_dump --json FILE...      one JSON line per file
//   quon_pyast_dump --json -            the same, paths read from standard input
//   --version 3.N                       the grammar of Python 3.N (default 3.13)
//
// A JSON line is {"path": ..., "tree": {...}} or {"path": ..., "error":
// {"message": ..., "range": [start, end]}}. In text mode a syntax error is
// printed as "FILE:LINE:COL: MESSAGE" and the exit status is 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "py/ast/dump.hpp"
#include "py/ast/parser.hpp"

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

std::pair<size_t, size_t> line_col(std::string_view src, uint32_t offset) {
  size_t line = 1, start = 0;
  for (size_t i = 0; i < offset && i < src.size(); ++i)
    if (src[i] == '\n') ++line, start = i + 1;
  return {line, offset - start + 1};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quon::py::ast;
  std::vector<std::string> paths;
  bool json = false;
  Version version;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json")
      json = true;
    else if (a == "--version" && i + 1 < argc) {
      std::string v = argv[++i];
      if (v.size() < 4 || !v.starts_with("3.") || std::stoi(v.substr(2)) < 10 || std::stoi(v.substr(2)) > 13) {
        std::fputs("quon_pyast_dump: --version takes 3.10 to 3.13\n", stderr);
        return 2;
      }
      version.minor = std::stoi(v.substr(2));
    } else if (a == "-") {
      std::string line;
      while (std::getline(std::cin, line))
        if (!line.empty()) paths.push_back(line);
    } else
      paths.push_back(a);
  }
  if (paths.empty() || (!json && paths.size() != 1)) {
    std::fputs("usage: quon_pyast_dump FILE | quon_pyast_dump --json FILE... | quon_pyast_dump --json -\n", stderr);
    return 2;
  }
  Parser parser;
  int status = 0;
  std::string src;
  for (const std::string& path : paths) {
    if (!read_file(path, src)) {
      if (json)
        fmt::print("{{\"path\":{},\"error\":{{\"message\":\"cannot read file\",\"range\":[0,0]}}}}\n",
                   json_quote(path));
      else
        fmt::print(stderr, "{}: cannot read file\n", path);
      status = 1;
      continue;
    }
    auto tree = parser.parse_module(src, version);
    if (json) {
      if (tree) {
        std::string out = fmt::format("{{\"path\":{},\"tree\":", json_quote(path));
        out += dump_json(*tree);
        out += "}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
      } else {
        fmt::print("{{\"path\":{},\"error\":{{\"message\":{},\"range\":[{},{}]}}}}\n", json_quote(path),
                   json_quote(tree.error().message), tree.error().range.start, tree.error().range.end);
      }
      continue;
    }
    if (!tree) {
      auto [line, col] = line_col(src, tree.error().range.start);
      fmt::print(stderr, "{}:{}:{}: {}\n", path, line, col, tree.error().message);
      return 1;
    }
    std::string out = dump_text(*tree);
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return status;
}
