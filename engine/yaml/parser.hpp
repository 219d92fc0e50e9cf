// The second stage of the YAML reader: tokens to a `Value` tree plus metadata.
//
// `parse` tokenizes the text and reads it by recursive descent, driven by the
// Indent tokens at line starts: block mappings and block sequences by
// indentation, flow mappings and sequences by brackets, scalars with the
// templates that follow them. While it reads it records every comment and
// template line, inline comment and templated value in the caller's `Metadata`
// under the path of the key or sequence item it belongs to:
//
//   Metadata md;
//   auto v = parse("# the port\nport: 8080  # default\n", md);
//   // v: {"port": 8080}; md: comment "the port" above port, tail "default"
//
// Plain scalars are typed: null (~, null, Null, NULL, empty), booleans
// (true/True/TRUE, false/...), 64-bit integers, decimal floats (and inf,
// infinity, nan in any case), otherwise text. Quoted and block scalars are
// always text. Mapping keys are typed and then turned back into text with
// `scalar_to_string`, so a key 007 is stored as "7".
//
// Block sequences of mappings that carry comment or template lines must name
// each item by an "id" or "name" key, which becomes the item's path segment
// ([name=web]); a sequence with a single item uses "[]".
//
// Anything the document structure does not take is a syntax error at its first
// token, as is nesting deeper than `MAX_NESTING_DEPTH`. Entries recorded in the
// metadata before an error stay there.
#pragma once

#include <cstddef>
#include <string_view>

#include "yaml/error.hpp"
#include "yaml/metadata.hpp"
#include "yaml/value.hpp"

namespace quon::yaml {

// Deepest nesting of collections and values the parser reads.
inline constexpr std::size_t MAX_NESTING_DEPTH = 128;

// Parses one document (a leading byte-order mark is ignored).
Result<Value> parse(std::string_view text, Metadata& metadata);

// The typed value of a plain scalar's text (see above).
Value type_plain_scalar(std::string_view text);

}  // namespace quon::yaml
