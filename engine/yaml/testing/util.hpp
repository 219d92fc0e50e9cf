// Helpers shared by the YAML reader's tests.
#pragma once

#include <string>
#include <string_view>

#include "yaml/metadata.hpp"
#include "yaml/parser.hpp"
#include "yaml/value.hpp"

namespace quon::yaml::testing {

// The parsed value in its debug form, or "error: " and the error's display.
inline std::string parsed(std::string_view text) {
  Metadata md;
  auto v = parse(text, md);
  return v ? to_debug_string(*v) : "error: " + v.error().to_string();
}

// The metadata the parser recorded (see dump_metadata), with the parse error's
// display as a last line when it failed.
inline std::string metadata_of(std::string_view text) {
  Metadata md;
  auto v = parse(text, md);
  std::string out = dump_metadata(md);
  if (!v) out += "error: " + v.error().to_string() + "\n";
  return out;
}

}  // namespace quon::yaml::testing
