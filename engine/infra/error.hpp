// I/O-style error values of the foundation, graph and workspace components.
//
// The rest of the error toolkit sits beside it: the nodiscard result and the
// QUON_TRY macros (result.hpp), the context chain of general errors
// (context_chain.hpp), errno texts (errno_text.hpp) and the quoting rule of
// debug forms (debug_quote.hpp).
//
// An `Error` is a kind (not found, invalid data, unexpected end of input, other,
// or the kind of an underlying file or system failure, with its errno) and the
// message text that users see. Callers wrap a lower error with a short context
// naming the operation: `err.context("read daemon.yaml")` displays as
// "read daemon.yaml: <message>".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "infra/result.hpp"

namespace quon::infra {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  TimedOut,
  WouldBlock,
  BrokenPipe,
  NotConnected,
  ConnectionRefused,
  ConnectionReset,
  // A write that took no byte.
  WriteZero,
  Unsupported,
  Other,
};

// The short name of a kind, as in "not found".
std::string_view error_kind_name(ErrorKind kind);

// The kind that an errno value falls into (ENOENT is NotFound, ECONNRESET is
// ConnectionReset, and so on; numbers without a kind of their own are Other).
ErrorKind error_kind_from_errno(int os_code);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A failure of a system call: the kind follows the errno, the message is
  // "<what>: <strerror text> (os error N)" or, without `what`, the system text alone.
  static Error from_errno(int os_code, std::string_view what = {});
  // The current errno.
  static Error last_os_error(std::string_view what = {});

  static Error not_found(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
  static Error invalid_data(std::string message) { return {ErrorKind::InvalidData, std::move(message)}; }
  static Error invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
  static Error unexpected_eof(std::string message) { return {ErrorKind::UnexpectedEof, std::move(message)}; }
  static Error other(std::string message) { return {ErrorKind::Other, std::move(message)}; }

  ErrorKind kind() const { return kind_; }
  // The errno of a system failure, 0 otherwise.
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }
  // The display text: the message with every context in front of it.
  const std::string& to_string() const { return message_; }

  // Wraps the error with a context: the display becomes "<ctx>: <message>".
  Error context(std::string_view ctx) const&;
  Error context(std::string_view ctx) &&;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  int os_code_ = 0;
  std::string message_;
};

template <class T>
using Result = infra::Expected<T, Error>;

// Adds a context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string_view ctx) {
  if (!r) return std::unexpected(std::move(r.error()).context(ctx));
  return r;
}

}  // namespace quon::infra
