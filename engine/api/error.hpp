// Errors of the result store.
//
// `ChError` is the ClickHouse client's own error: what went wrong between the
// engine and the server (connection, timeout, HTTP status, row encoding and
// decoding, schema mismatch, no row). `Error` is the error value of every
// result-store operation: building the client, queries and inserts, and the
// lookups built on them. It wraps a client error (`Db`), an I/O error (`Io`) or
// a general error with its chain of context messages (`Other`), or says that
// the request was malformed, the record does not exist or the caller may not
// do it. Each variant has a fixed display text:
//
//   Db, network kind     "Database connection failed: " + debug form of the cause
//   Db, timeout kind     "Database connection timed out: TimedOut"
//   Db, any other kind   "Database error: " + the client error's display text
//   BadRequest           "Bad request: " + message
//   Io                   "IO error: " + the I/O error's display text
//   NotFound             "Not found"
//   Forbidden            "Forbidden: " + message
//   Other                the chain of messages joined with ": "
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "db/rowbinary.hpp"
#include "infra/context_chain.hpp"
#include "infra/error.hpp"
#include "infra/result.hpp"

namespace quon::api {

// A general error: a chain of messages, the outermost context first and the
// root cause last; its display text joins them with ": ".
using GeneralError = infra::ContextChain;

// The ClickHouse client's error.
class ChError {
 public:
  enum class Kind {
    InvalidParams,   // a URL, setting or identifier the client cannot use
    Network,         // connecting, sending or receiving failed
    Compression,     // a request body could not be compressed
    Decompression,   // a response body is not valid compressed data
    RowNotFound,     // fetch_one found no row
    RowBinary,       // a row could not be encoded or decoded
    SchemaMismatch,  // the row type does not fit the table or the result
    BadResponse,     // the server answered with an error
    TimedOut,        // the request took too long
    Custom,          // anything else, with its text
  };

  static ChError invalid_params(std::string message) { return {Kind::InvalidParams, std::move(message)}; }
  // A network failure, with the lower error that caused it when there is one.
  static ChError network(std::string message, std::optional<infra::Error> cause = std::nullopt) {
    ChError e(Kind::Network, std::move(message));
    e.cause_ = std::move(cause);
    return e;
  }
  static ChError compression(std::string message) { return {Kind::Compression, std::move(message)}; }
  static ChError decompression(std::string message) { return {Kind::Decompression, std::move(message)}; }
  static ChError row_not_found() { return {Kind::RowNotFound, {}}; }
  static ChError row_binary(db::RowBinaryError e) {
    ChError out(Kind::RowBinary, e.to_string());
    out.row_binary_ = std::move(e);
    return out;
  }
  static ChError schema_mismatch(std::string message) { return {Kind::SchemaMismatch, std::move(message)}; }
  static ChError bad_response(std::string message) { return {Kind::BadResponse, std::move(message)}; }
  static ChError timed_out() { return {Kind::TimedOut, {}}; }
  static ChError custom(std::string message) { return {Kind::Custom, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The text given at construction (empty for RowNotFound and TimedOut).
  const std::string& message() const { return message_; }
  // Network: the underlying cause, when there is one.
  const infra::Error* cause() const { return cause_ ? &*cause_ : nullptr; }
  // RowBinary: the codec's error.
  const db::RowBinaryError* row_binary_error() const { return row_binary_ ? &*row_binary_ : nullptr; }

  // The display text:
  //   InvalidParams   "invalid params: {}"
  //   Network         "network error: {}"
  //   Compression     "compression error: {}"
  //   Decompression   "decompression error: {}"
  //   RowNotFound     "no rows returned by a query that expected to return at least one row"
  //   RowBinary       the codec's message
  //   SchemaMismatch  "schema mismatch: {}"
  //   BadResponse     "bad response: {}"
  //   TimedOut        "timeout expired"
  //   Custom          the message
  std::string to_string() const;
  // The debug form: the kind's name, and the payload in parentheses for the
  // kinds that carry one: TimedOut, Network("refused"), RowBinary(UnexpectedEnd, "...").
  std::string debug() const;

  bool operator==(const ChError&) const = default;

 private:
  ChError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<infra::Error> cause_;
  std::optional<db::RowBinaryError> row_binary_;
};

// The debug form of an I/O error: Os { code: 2, kind: NotFound, message: "..." }
// for a system failure, Custom { kind: Other, error: "..." } otherwise.
std::string io_debug(const infra::Error& e);

// The error of every result-store operation.
class Error {
 public:
  enum class Kind { Db, BadRequest, Io, NotFound, Forbidden, Other };

  struct BadRequest {
    std::string message;
    bool operator==(const BadRequest&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct Forbidden {
    std::string message;
    bool operator==(const Forbidden&) const = default;
  };

  // The alternatives in the order of `Kind`.
  using Value = std::variant<ChError, BadRequest, infra::Error, NotFound, Forbidden, GeneralError>;

  // A client error travels as Db, an I/O error as Io, a general error as Other.
  Error(ChError e) : value_(std::move(e)) {}
  Error(infra::Error e) : value_(std::move(e)) {}
  Error(GeneralError e) : value_(std::move(e)) {}

  static Error bad_request(std::string message) { return Error(BadRequest{std::move(message)}); }
  static Error not_found() { return Error(NotFound{}); }
  static Error forbidden(std::string message) { return Error(Forbidden{std::move(message)}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }

  // The payloads, or null when the error is of another variant.
  const ChError* db() const { return std::get_if<ChError>(&value_); }
  const infra::Error* io() const { return std::get_if<infra::Error>(&value_); }
  const GeneralError* other() const { return std::get_if<GeneralError>(&value_); }

  // The next error of the cause chain: the client error of Db, the I/O error
  // of Io, the general error of Other; nothing for the other variants.
  using Source = std::variant<std::monostate, const ChError*, const infra::Error*, const GeneralError*>;
  Source source() const;

  // The display text (see the table at the top).
  std::string to_string() const;
  // The debug form: the variant's name, with the payload's debug form in
  // parentheses for the variants that carry one ("NotFound", "BadRequest(\"x\")").
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Value v) : value_(std::move(v)) {}

  Value value_;
};

template <class T>
using Result = infra::Expected<T, Error>;

}  // namespace quon::api

template <>
struct fmt::formatter<quon::api::Error> : fmt::formatter<std::string_view> {
  auto format(const quon::api::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quon::api::ChError> : fmt::formatter<std::string_view> {
  auto format(const quon::api::ChError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
