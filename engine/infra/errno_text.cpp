#include "infra/errno_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quon::infra {

const char* errno_name(int code) {
  // glibc names numbers it has no description for as well; only a number
  // with a description counts as known.
  return ::strerrordesc_np(code) != nullptr ? ::strerrorname_np(code) : nullptr;
}

const char* errno_description(int code) {
  const char* d = ::strerrordesc_np(code);
  return d != nullptr ? d : "Unknown error";
}

std::string errno_text(int code) {
  const char* name = errno_name(code);
  return fmt::format("{}: {}", name != nullptr ? std::string(name) : fmt::format("E{}", code), errno_description(code));
}

std::string os_error_text(int code) {
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace quon::infra
