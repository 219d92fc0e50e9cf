// The error of every hub operation (hub, client connection, factory).
//
// Seven variants, each with a fixed display text:
//
//   Http       "HTTP <status>: <body>"      an HTTP answer in place of an upgrade
//   WebSocket  "WebSocket error: <text>"    the WebSocket client's error
//   Tls        "TLS error: <text>"          the TLS library's error
//   Io         "IO error: <text>"           an I/O error (`IoError`)
//   Errno      "Errno <NAME>: <description>" a raw errno, e.g. "Errno EBADF: Bad file descriptor"
//   Other      the chain of contexts, outermost first, joined by ": "
//   Encoding   "Ser/de error: <text>"       a compact-encoding error
//
// `source()` names the cause: the wrapped error of Tls, Io, Errno and
// Encoding, the rest of the chain for Other, nothing for Http and WebSocket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "infra/context_chain.hpp"
#include "infra/error.hpp"
#include "infra/result.hpp"

namespace quon::hub {

// What an I/O error is about; callers branch on it (an interrupted wait is not
// a failure, end of stream ends a connection).
enum class IoKind {
  Other,
  NotConnected,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  UnexpectedEof,
  WriteZero,
  TimedOut,
  WouldBlock,
  Interrupted,
  InvalidInput,
};

// An I/O error: its kind, the errno it came from (0 when none) and its text.
struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;
  std::string message;

  // A system failure: the kind follows the errno; the text is
  // "<strerror text> (os error N)".
  static IoError from_errno(int os_code);
  static IoError last_os_error();

  bool operator==(const IoError&) const = default;
};

IoKind io_kind_from_errno(int os_code);

enum class ErrorKind { Http, WebSocket, Tls, Io, Errno, Other, Encoding };

class Error {
 public:
  static Error http(uint16_t status, std::string body);
  static Error websocket(std::string text);
  static Error tls(std::string text);
  static Error io(IoError err);
  static Error io(IoKind kind, std::string text);
  // `Io` for a system failure with that errno.
  static Error io_errno(int os_code);
  // `Errno`: a raw errno.
  static Error from_errno(int os_code);
  // `Other` with a single message and no cause.
  static Error other(std::string message);
  static Error encoding(infra::Error err);

  ErrorKind kind() const { return kind_; }
  // The display text.
  std::string to_string() const;
  // The display text of the cause, if the variant has one.
  std::optional<std::string> source() const;

  // The errno behind an `Io` or `Errno` error, 0 otherwise.
  int os_code() const;
  // The I/O error of an `Io` error, null otherwise.
  const IoError* io_error() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }
  // Whether this is an `Io` error of that kind.
  bool is_io(IoKind kind) const { return kind_ == ErrorKind::Io && io_.kind == kind; }
  uint16_t http_status() const { return status_; }
  // The contexts of an `Other` error, outermost first.
  const std::vector<std::string>& chain() const { return chain_.chain(); }

  // Wraps the error with a context naming the operation: the result is an
  // `Other` error whose chain is `ctx` followed by this error (its chain, or
  // its display text).
  Error context(std::string_view ctx) const&;
  Error context(std::string_view ctx) &&;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  uint16_t status_ = 0;
  int errno_ = 0;
  std::string text_;               // Http body, WebSocket / Tls / Encoding text
  IoError io_;                     // Io
  infra::ContextChain chain_;      // Other
};

template <class T>
using Result = infra::Expected<T, Error>;

}  // namespace quon::hub

template <>
struct fmt::formatter<quon::hub::Error> : fmt::formatter<std::string_view> {
  auto format(const quon::hub::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
