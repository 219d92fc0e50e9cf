// Text helpers for bytes that come from outside: program output, terminal
// streams, environment variables and files.
//
// `from_utf8_lossy` turns arbitrary bytes into valid UTF-8, replacing every
// maximal invalid subpart with U+FFFD (the replacement practice of the Unicode
// standard, so "\xF0\x9F\x98" becomes one U+FFFD and "\xFF\xFE" two).
// `trim_unicode_whitespace` strips the characters with the Unicode White_Space
// property from both ends (ASCII blanks and line ends, NEL, NBSP, the
// U+2000 range, line and paragraph separators, ideographic space).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quon::infra {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Where `bytes` stops being well-formed UTF-8: the length of the valid prefix
// and the length of the invalid sequence there, 0 when the input ends inside a
// sequence that was correct so far.
struct Utf8Fault {
  size_t valid_up_to;
  size_t error_len;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// Appends the UTF-8 encoding of a code point; surrogates and values up to
// 0x1FFFFF are encoded by the same bit layout (the Python parser keeps lone
// surrogates of string literals that way).
void append_utf8(std::string& out, char32_t cp);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quon::infra
