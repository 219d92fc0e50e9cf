/*
 * Drains the calling thread's OpenSSL errors into one message, so that old entries are not
 * mistaken for a later failure's.
 */
#include "env/ossl.hpp"

#include <openssl/err.h>

namespace quon::env::ossl {

std::string take_errors(const char* fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace quon::env::ossl
