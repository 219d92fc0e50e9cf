// Decoding of Python literals: string and bytes escapes (with `\N{...}`),
// raw strings, integers of any size in every base, floats and imaginary
// numbers. Used by the parser.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "infra/lossy_utf8.hpp"
#include "infra/result.hpp"

namespace quon::py::ast {

/// Why a literal is invalid: a message in the interpreter's words and the
/// byte range of the offending text, relative to the text that was decoded.
struct LiteralError {
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string message;
};

/// How a string body is decoded.
struct StringMode {
  bool raw = false;
  bool bytes = false;
  /// f-string literal text: "{{" and "}}" stand for one brace.
  bool fstring = false;
};

/// Appends the value of a string literal's body (the text between its quotes)
/// to `out`: escapes resolved unless raw, line ends ("\r\n", "\r") read as
/// "\n". A str value is UTF-8, with lone surrogates in their 3-byte form; a
/// bytes value holds the bytes. Unknown escapes stay as written, as the
/// interpreter keeps them.
infra::Expected<void, LiteralError> decode_string_body(std::string_view body, StringMode mode, std::string& out);

/// Appends the UTF-8 (generalised to surrogates) encoding of a code point.
using infra::append_utf8;

/// The code point of a Unicode character name or alias, matched without regard
/// to case, as `\N{...}` accepts it; -1 when unknown.
int32_t lookup_unicode_name(std::string_view name);

/// An integer literal's value: `digits` is empty when it fits 64 bits, else it
/// holds the value in decimal, or in lower-case hexadecimal after "0x" when the
/// decimal form would pass 4300 digits (the interpreter's own limit for
/// converting an int to text; finding the decimal digits takes time quadratic
/// in their number, hexadecimal ones linear).
struct IntDecoded {
  uint64_t small = 0;
  std::string digits;
};

/// Decodes an integer literal (decimal, 0x, 0o, 0b; underscores between digits).
infra::Expected<IntDecoded, LiteralError> decode_int(std::string_view text);

/// Decodes a float literal, or an imaginary literal without its "j".
infra::Expected<double, LiteralError> decode_float(std::string_view text);

}  // namespace quon::py::ast
