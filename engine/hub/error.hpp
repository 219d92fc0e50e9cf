// The error of every hub operation (hub, client connection, factory).
//
// Seven variants, each with a fixed display text:
//
//   Http       "HTTP <status>: <body>"      an HTTP answer in place of an upgrade
//   WebSocket  "WebSocket error: <text>"    the WebSocket client's error
//   Tls        "TLS error: <text>"          the TLS library's error
//   Io         "IO error: <text>"           an I/O error (`infra::Error`)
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
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/context_chain.hpp"
#include "infra/error.hpp"
#include "infra/result.hpp"

namespace quon::hub {

enum class ErrorKind { Http, WebSocket, Tls, Io, Errno, Other, Encoding };

class Error {
 public:
  static Error http(uint16_t status, std::string body);
  static Error websocket(std::string text);
  static Error tls(std::string text);
  // `Io`: an I/O error. Its kind tells callers what the failure is about (an
  // interrupted wait is not a failure, end of stream ends a connection).
  static Error io(infra::Error err);
  static Error io(infra::ErrorKind kind, std::string text);
  // `Io` for a system failure with that errno: the kind follows the errno, the
  // text is "<strerror text> (os error N)".
  static Error io_errno(int os_code);
  // `Errno`: a raw errno.
  static Error from_errno(int os_code);
  // `Other` with a single message and no cause.
  static Error other(std::string message);
  // `Other` whose one message is a foundation error's display text.
  static Error from_infra(const infra::Error& err);
  static Error encoding(infra::Error err);

  ErrorKind kind() const { return kind_; }
  // The display text.
  std::string to_string() const;
  // The display text of the cause, if the variant has one.
  std::optional<std::string> source() const;

  // The errno behind an `Io` or `Errno` error, 0 otherwise.
  int os_code() const;
  // The I/O error of an `Io` error, null otherwise.
  const infra::Error* io_error() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }
  // Whether this is an `Io` error of that kind.
  bool is_io(infra::ErrorKind kind) const { return kind_ == ErrorKind::Io && io_.kind() == kind; }
  uint16_t http_status() const { return status_; }
  // The contexts of an `Other` error, outermost first.
  const std::vector<std::string>& chain() const { return chain_.chain(); }

  // The error as a foundation error with the same display text, of its I/O
  // error's kind for `Io` and of kind Other for the rest.
  infra::Error to_infra() const;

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
  std::string text_;                              // Http body, WebSocket / Tls / Encoding text
  infra::Error io_{infra::ErrorKind::Other, {}};  // Io
  infra::ContextChain chain_;                     // Other
};

template <class T>
using Result = infra::Expected<T, Error>;

// A decoder's result as a hub result, its error as `Encoding`: the one
// conversion of the hub's message decoders, made for QUON_TRY.
template <class T>
Result<T> decoded(infra::Result<T> r) {
  if (!r) return std::unexpected(Error::encoding(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace quon::hub

template <>
struct fmt::formatter<quon::hub::Error> : fmt::formatter<std::string_view> {
  auto format(const quon::hub::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
