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

#include <string>
#include <string_view>

namespace quon::infra {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quon::infra
