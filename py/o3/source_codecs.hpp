// Source decoding by the interpreter's own codecs.
//
// The engine reads module sources itself (analysis, coverage, the test
// scope) and decodes those with a coding declaration. Inside an interpreter
// it must read exactly the text the interpreter compiles: `install_source_codecs`
// (called once, when the module is made) has every declared encoding other
// than UTF-8 decoded by `bytes.decode(encoding)` under the interpreter lock,
// so an encoding the interpreter knows and iconv lacks (mac_greek, hz,
// shift_jis_2004, ...) no longer fails the module's import, and one iconv
// maps differently (its SHIFT_JIS) is read as the interpreter reads it.
// Outside an interpreter (the engine's own tools) iconv stays in use.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "infra/result.hpp"

namespace quon::o3 {

// `source` decoded from `encoding` by the interpreter's codec registry into
// UTF-8, or the interpreter's message: "unknown encoding: {}" when no codec
// has that name, "(unicode error) {}" with the codec's own error otherwise.
// Takes the interpreter lock itself (any thread); an exception pending on
// the calling thread is kept.
infra::Expected<std::string, std::string> decode_by_codec(std::string_view source, std::string_view encoding);

void install_source_codecs();

}  // namespace quon::o3
