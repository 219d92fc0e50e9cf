// The header of a function definition: what its def statement hands its
// decorators apart from the body's code.
//
// A decorator receives the function object its def statement made: its name,
// signature, defaults, annotations and docstring come from the statement's
// text before the body; the body's code runs only when the function is
// called. Two definitions whose headers are equal therefore give a decorator
// that does not call the function the same object to register, except for
// what the body's code object carries: whether it is a generator (a `yield`
// in the body) is part of the header too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "py/ast/tokenizer.hpp"

namespace quon::py {

// For `text` holding exactly one `def` or `async def` statement (decorators
// included) at the left margin, its header: the text from its start to the
// first statement of its body after the docstring (the whole text when the
// body is only a docstring), followed by a marker when the rest of the text
// holds the word "yield" anywhere (in a nested function or a string too:
// either way the header then differs from that of a body without it). Absent
// for any other text: one that does not parse, another statement, more than
// one statement, an indented method.
std::optional<std::string> function_header(std::string_view text, ast::Version version);

}  // namespace quon::py
