// quon_yaml_dump: prints what the YAML reader makes of a file.
//
//   quon_yaml_dump FILE
//
// Three sections: "== tokens" (one token per line with line:column), "== value"
// (the value tree, or "error: ..." with the parse error) and "== metadata" (the
// tracked paths and every comment, template and tail by path). Exits 1 when the
// file cannot be read or parsed, 2 on wrong usage.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "yaml/metadata.hpp"
#include "yaml/parser.hpp"
#include "yaml/tokenizer.hpp"
#include "yaml/value.hpp"

int main(int argc, char** argv) {
  using namespace quon::yaml;
  if (argc != 2) {
    fmt::print(stderr, "usage: quon_yaml_dump FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fmt::print(stderr, "quon_yaml_dump: cannot read {}\n", argv[1]);
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();

  fmt::print("== tokens\n");
  std::string_view body = text;
  if (body.size() > 2 && body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto tokens = Tokenizer(body).tokenize();
  if (tokens) {
    for (const TokenSpan& t : *tokens) fmt::print("{}:{} {}\n", t.line, t.column, t.token.debug_string());
  } else {
    fmt::print("error: {}\n", tokens.error().to_string());
  }

  fmt::print("== value\n");
  Metadata metadata;
  auto value = parse(text, metadata);
  if (value) {
    fmt::print("{}\n", to_debug_string(*value, 2));
  } else {
    fmt::print("error: {}\n", value.error().to_string());
  }

  fmt::print("== metadata\n{}", dump_metadata(metadata));
  return value ? 0 : 1;
}
