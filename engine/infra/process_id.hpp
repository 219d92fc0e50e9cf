// The calling process's id without a system call per read.
//
// `current_pid` reads a cached value; a fork handler (pthread_atfork, which
// fork() in C and os.fork() in Python both run) refreshes it in the child, so
// a forked worker sees its own id from its first instruction on. A child made
// by a raw clone() that skips the fork handlers would still see its parent's
// id; nothing in this system makes one.
#pragma once

#include <cstdint>

namespace quon::infra {

uint32_t current_pid();

}  // namespace quon::infra
