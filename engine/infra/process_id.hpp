// The calling process's id without a system call per read.
//
// `current_pid` reads a cached value; a fork handler (pthread_atfork, which
// fork() in C and os.fork() in Python both run) refreshes it in the child, so
// a forked worker sees its own id from its first instruction on. A child made
// by a raw clone() that skips the fork handlers would still see its parent's
// id; nothing in this system makes one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quon::infra {

uint32_t current_pid();

// How long the calling process has run: from its start as the kernel records
// it (Linux, /proc/self/stat, in clock ticks of usually 10 ms) to now. Counts
// what ran before this library was loaded (the interpreter's own start-up).
// None where /proc is not there or cannot be read.
std::optional<std::chrono::nanoseconds> process_age();

// The start time field (the 22nd, in clock ticks since boot) of a
// /proc/<pid>/stat line; none when the line does not have it. The command
// name in parentheses may hold spaces and parentheses of its own.
std::optional<uint64_t> parse_stat_start_ticks(std::string_view stat);

}  // namespace quon::infra
