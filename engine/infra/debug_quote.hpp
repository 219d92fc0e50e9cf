// The one quoting rule of every debug form in the engine.
//
// debug_quote("a\"b\n") is "\"a\\\"b\\n\"": the text in double quotes, with
// backslash escapes for quotes, backslashes, \n, \r, \t and \0, and \u{XX} for
// the other control characters (bytes below 0x20 and 0x7f). Other bytes,
// UTF-8 sequences included, pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quon::infra {

std::string debug_quote(std::string_view text);

}  // namespace quon::infra
