// Printing of the typed tree: an indented text view with byte ranges for
// people, and one JSON object per tree for tools (the differential test
// against CPython's `ast` reads it).
//
// Text form: one node, field or value a line, two spaces a level; a line more
// than 40 levels deep is indented as level 40 and starts with its level
// between bars ("|41| "), which keeps the text of a deep chain linear in its
// length (CPython's `ast.dump(indent=...)` grows with the square of the depth
// but meets its recursion limit first).
//
// JSON form: a node is {"_": kind, "r": [start, end], field: value...}; field
// names are those of CPython's `ast` plus this tree's own ("parens",
// "is_elif", "has_parens", "parts", ...). Texts are JSON strings (lone
// surrogates as \u escapes); bytes are strings of code points 0-255; integers
// are numbers, or past 64 bits strings of their decimal digits (of their
// hexadecimal digits after "0x" past 4300 decimal ones); floats are strings
// in their shortest round-trip form ("inf" included).
#pragma once

#include <string>

#include "py/ast/ast.hpp"

namespace quon::py::ast {

std::string dump_text(const Tree& tree);
std::string dump_json(const Tree& tree);

/// A JSON string literal (quotes included) of UTF-8 text whose lone
/// surrogates are in their 3-byte form; invalid bytes read as U+FFFD.
std::string json_quote(std::string_view text);

}  // namespace quon::py::ast
