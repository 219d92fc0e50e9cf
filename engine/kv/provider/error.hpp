// Errors of the KV client.
//
// Each variant has a fixed display text:
//
//   Flatbuf          "Cannot deserialize flatbuffer: <fault>"
//   Io               the I/O error's own text
//   Tls              the TLS error's own text
//   Storage          the storage engine's text
//   StorageIndex     the index engine's text
//   InvalidRequest   "Server received an invalid request"
//   InvalidResponse  "Client received an invalid response: <text>"
//   NotFound         "Item not found in KV server"
//   ClientDisconnected "Client disconnected"
//   PutError         "PutError: <text>"
//   Other            a general error: its chain of contexts, outermost first,
//                    joined by ": "
//
// Tls, the two storage variants, InvalidRequest and ClientDisconnected belong
// to the service's side of the protocol; this client never makes them. `Io`
// and `Other` carry an `infra::Error` (their `source`).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "infra/error.hpp"
#include "infra/result.hpp"

namespace quon::kv {

enum class ErrorKind {
  Flatbuf,
  Io,
  Tls,
  Storage,
  StorageIndex,
  InvalidRequest,
  InvalidResponse,
  NotFound,
  ClientDisconnected,
  PutError,
  Other,
};

class Error {
 public:
  static Error flatbuf(std::string fault) { return {ErrorKind::Flatbuf, std::move(fault)}; }
  static Error io(infra::Error err) { return {ErrorKind::Io, std::move(err)}; }
  static Error tls(std::string text) { return {ErrorKind::Tls, std::move(text)}; }
  static Error storage(std::string text) { return {ErrorKind::Storage, std::move(text)}; }
  static Error storage_index(std::string text) { return {ErrorKind::StorageIndex, std::move(text)}; }
  static Error invalid_request() { return {ErrorKind::InvalidRequest, std::string()}; }
  static Error invalid_response(std::string text) { return {ErrorKind::InvalidResponse, std::move(text)}; }
  static Error not_found() { return {ErrorKind::NotFound, std::string()}; }
  static Error client_disconnected() { return {ErrorKind::ClientDisconnected, std::string()}; }
  static Error put_error(std::string text) { return {ErrorKind::PutError, std::move(text)}; }
  static Error other(infra::Error chain) { return {ErrorKind::Other, std::move(chain)}; }
  // `Other` over `cause` with `ctx` as its outer text.
  static Error other(std::string_view ctx, const infra::Error& cause) { return other(cause.context(ctx)); }
  // `Other` with a single text and no cause.
  static Error other(std::string text) { return other(infra::Error::other(std::move(text))); }

  ErrorKind kind() const { return kind_; }
  // The variant's payload text (the fault, the service's text, ...); empty
  // for the variants without one.
  const std::string& text() const { return text_; }
  // The wrapped error of `Io` and `Other`, null for the rest.
  const infra::Error* source() const {
    return kind_ == ErrorKind::Io || kind_ == ErrorKind::Other ? &source_ : nullptr;
  }

  // The display text.
  std::string to_string() const;

  // The error as a general error with its display text (for callers whose
  // errors are context chains); `Io` keeps the I/O error's kind.
  infra::Error to_infra() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)), source_(infra::ErrorKind::Other, {}) {}
  Error(ErrorKind kind, infra::Error source) : kind_(kind), source_(std::move(source)) {}

  ErrorKind kind_;
  std::string text_;
  infra::Error source_;
};

template <class T>
using Result = infra::Expected<T, Error>;

}  // namespace quon::kv
