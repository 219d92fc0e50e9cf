/*
 * Prints a last message to standard error, then aborts the process.
 */
#include "infra/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quon::infra {

void fatal(std::string_view what) {
  // A string_view need not end in NUL, so the precision bounds the read.
  std::fprintf(stderr, "quon: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void fatal_plain(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quon::infra
