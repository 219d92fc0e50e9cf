// Texts for system error numbers, in the two forms the engine shows.
//
//   errno_text(EACCES)       "EACCES: Permission denied"
//   errno_text(99999)        "E99999: Unknown error"
//   os_error_text(ENOENT)    "No such file or directory (os error 2)"
//   errno_description(EPIPE) "Broken pipe" ("Unknown error" for numbers
//                            the C library has no text for)
//
// errno_name and errno_description return static texts and take no locks, so
// signal handlers may call them; the two std::string forms allocate.
#pragma once

#include <string>

namespace quon::infra {

// The symbolic name ("EACCES"), or null when the number has none.
const char* errno_name(int code);
// The description ("Permission denied"), or "Unknown error".
const char* errno_description(int code);
// "<NAME>: <description>", "E<n>" standing in for a missing name.
std::string errno_text(int code);
// "<strerror text> (os error <n>)".
std::string os_error_text(int code);

}  // namespace quon::infra
