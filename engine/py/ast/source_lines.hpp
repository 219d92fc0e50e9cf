// Joining of bracketed lines before tree-sitter sees the source.
//
// Inside brackets (and inside the replacement fields of f-strings) line ends
// are plain white space to Python, whatever the indentation of the next line;
// tree-sitter's Python scanner still reads indentation there and breaks on
// code such as "(a.\n  b)" written below the current block's indentation.
// `join_bracketed_lines` overwrites, byte for byte, every line end, comment and
// backslash continuation inside brackets with spaces, so that offsets stay the
// same and tree-sitter reads one physical line. It also renames, with names of
// the same length, the identifiers `type` and `__future__` where the grammar
// would misread them as keywords. On the way it checks what a tokenizer
// checks: balanced brackets and terminated string literals.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "py/ast/error.hpp"

namespace quon::py::ast {

/// Writes into `out` the source with its bracketed line ends blanked (`out`
/// is left empty when nothing needed blanking; then parse `source` itself).
/// Fails with a syntax error for an unclosed, unmatched or mismatched bracket
/// and for an unterminated string literal.
std::expected<void, Error> join_bracketed_lines(std::string_view source, std::string& out);

}  // namespace quon::py::ast
