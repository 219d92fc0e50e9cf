// Ending the process on a broken invariant (memory exhausted, an impossible
// state, a program error in the caller): the message goes to standard error,
// flushed, then the process aborts. Not for anything outside input can cause.
//
//   fatal("arena chunk overflow")        prints "quon: arena chunk overflow"
//   fatal_plain("Cannot get random UUID") prints the message as it stands
//
// Not async-signal-safe (stdio): signal handlers write with write(2) instead.
#pragma once

#include <string_view>

namespace quon::infra {

[[noreturn]] void fatal(std::string_view what);
[[noreturn]] void fatal_plain(std::string_view message);

}  // namespace quon::infra
