// Running an external program to completion and taking its standard output.
//
//   auto head = get_command_output("git", {"rev-parse", "HEAD"}, root);
//
// The program (a bare name is looked up on PATH) runs in `dir` with the
// caller's environment, the arguments passed as they are (no shell), standard
// input on the null device. Both output streams are collected in full; the call
// blocks until the child has exited, without a time limit.
//
// Anything on standard error is logged as a warning (target
// "quon_infra::command") whatever the exit status. A child that cannot start
// gives the system error; a child that fails gives an error of kind Other,
// "<program> <args joined by blanks> exited with <status>", where the status
// reads "exit status: 128" or "signal: 9 (SIGKILL)" (plus " (core dumped)").
// Success gives standard output, decoded lossily as UTF-8 and trimmed.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "infra/error.hpp"

namespace quon::infra {

Result<std::string> get_command_output(std::string_view program, std::span<const std::string> args,
                                       const std::filesystem::path& dir);
Result<std::string> get_command_output(std::string_view program, std::initializer_list<std::string_view> args,
                                       const std::filesystem::path& dir);

// As `get_command_output`, for output that is data: standard output exactly
// as the child wrote it (no decoding, no trimming), and standard error left
// unlogged (a failed lookup the caller expects and handles warns nobody).
Result<std::string> get_command_bytes(std::string_view program, std::initializer_list<std::string_view> args,
                                      const std::filesystem::path& dir);

// The exit status of a finished child (a `waitpid` status) as text:
// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core
// was written; signals above 31 carry no name.
std::string exit_status_text(int wait_status);

}  // namespace quon::infra
