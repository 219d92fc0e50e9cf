// Credentials removed from text that goes to logs and telemetry.
//
// `redact_secrets` masks, wherever they appear in free text:
// - the user information of URLs: "https://user:pw@host/x" becomes
//   "https://***@host/x";
// - the values of `password=`, `passwd=`, `pwd=`, `secret=`, `token=`,
//   `apikey=`, `api_key=` and `api-key=`, also as the last word of a longer
//   name (`DB_PASSWORD=`, `access_token=`), names in any case, also with ':'
//   instead of '=', up to the next white space, quote, '&', ',' or ';':
//   "token=abc&x=1" becomes "token=***&x=1";
// - everything after an `Authorization:` (or `Proxy-Authorization:`) header
//   name up to the end of its line.
// `redact_argv` joins a command line with single spaces after masking each
// argument, and also masks the argument that follows an option named like a
// secret (`--password hunter2`, `--token t`).
//
// Masking errs on the side of hiding: a value that merely looks like a
// credential is masked too. Text without any of the patterns comes back
// unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quon::infra {

inline constexpr std::string_view REDACTED = "***";

std::string redact_secrets(std::string_view text);
std::string redact_argv(std::span<const std::string> argv);

}  // namespace quon::infra
