/*
 * Turns the client's and the store's errors into two texts, a display form for messages and a
 * debug form that names the kind and quotes the payload. The store error picks its text by variant
 * and builds it from the texts of the error it wraps, so a change to a client error's text shows
 * up in the store's as well. Connection failures and time-outs are the exception in the display
 * form: they show debug text. Nothing here changes an error.
 */
#include "api/error.hpp"

#include "infra/debug_quote.hpp"

namespace quon::api {

using infra::debug_quote;

namespace {

std::string_view io_kind_name(infra::ErrorKind kind) {
  using K = infra::ErrorKind;
  // Without a default label, compilers can warn when a new kind has no case; the return after the
  // switch serves values outside the enumeration.
  switch (kind) {
    case K::NotFound: return "NotFound";
    case K::PermissionDenied: return "PermissionDenied";
    case K::AlreadyExists: return "AlreadyExists";
    case K::InvalidInput: return "InvalidInput";
    case K::InvalidData: return "InvalidData";
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::Interrupted: return "Interrupted";
    case K::TimedOut: return "TimedOut";
    case K::WouldBlock: return "WouldBlock";
    case K::BrokenPipe: return "BrokenPipe";
    case K::Unsupported: return "Unsupported";
    // The store's texts have always named socket failures Other.
    case K::NotConnected:
    case K::ConnectionRefused:
    case K::ConnectionReset:
    case K::WriteZero:
    case K::Other: return "Other";
  }
  return "Other";
}

std::string_view ch_kind_name(ChError::Kind kind) {
  using K = ChError::Kind;
  switch (kind) {
    case K::InvalidParams: return "InvalidParams";
    case K::Network: return "Network";
    case K::Compression: return "Compression";
    case K::Decompression: return "Decompression";
    case K::RowNotFound: return "RowNotFound";
    case K::RowBinary: return "RowBinary";
    case K::SchemaMismatch: return "SchemaMismatch";
    case K::BadResponse: return "BadResponse";
    case K::TimedOut: return "TimedOut";
    case K::Custom: return "Custom";
  }
  return "Custom";
}

std::string_view row_binary_kind_name(db::RowBinaryError::Kind kind) {
  using K = db::RowBinaryError::Kind;
  switch (kind) {
    case K::UnexpectedEnd: return "UnexpectedEnd";
    case K::InvalidValue: return "InvalidValue";
    case K::OutOfRange: return "OutOfRange";
    case K::UnknownType: return "UnknownType";
    case K::TypeMismatch: return "TypeMismatch";
    case K::TooManyFields: return "TooManyFields";
    case K::ColumnMismatch: return "ColumnMismatch";
  }
  return "InvalidValue";
}

}  // namespace

std::string io_debug(const infra::Error& e) {
  // A non-zero system code selects the Os form, which prints the code too. Doubled braces in the
  // format string print as single ones.
  if (e.os_code() != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", e.os_code(), io_kind_name(e.kind()),
                       debug_quote(e.message()));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(e.kind()), debug_quote(e.message()));
}

// ---------------------------------------------------------------------------

std::string ChError::to_string() const {
  switch (kind_) {
    case Kind::InvalidParams: return "invalid params: " + message_;
    case Kind::Network: return "network error: " + message_;
    case Kind::Compression: return "compression error: " + message_;
    case Kind::Decompression: return "decompression error: " + message_;
    case Kind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
    // The codec's text stands alone, without a prefix such as the other kinds have; Custom does
    // the same.
    case Kind::RowBinary: return message_;
    case Kind::SchemaMismatch: return "schema mismatch: " + message_;
    case Kind::BadResponse: return "bad response: " + message_;
    // The message is empty for this kind, so the text is fixed.
    case Kind::TimedOut: return "timeout expired";
    case Kind::Custom: return message_;
  }
  return message_;
}

std::string ChError::debug() const {
  switch (kind_) {
    case Kind::RowNotFound:
    case Kind::TimedOut: return std::string(ch_kind_name(kind_));
    case Kind::Network:
      // With a cause there are two parts, as in Network("tcp connect error", Os { ... }); without
      // one only the quoted message.
      if (cause_) return fmt::format("Network({}, {})", debug_quote(message_), io_debug(*cause_));
      return fmt::format("Network({})", debug_quote(message_));
    case Kind::RowBinary:
      // Dereferencing row_binary_ relies on ChError::row_binary() being the only maker of this
      // kind, as it always fills the field.
      return fmt::format("RowBinary({}, {})", row_binary_kind_name(row_binary_->kind()), debug_quote(message_));
    default: return fmt::format("{}({})", ch_kind_name(kind_), debug_quote(message_));
  }
}

// ---------------------------------------------------------------------------

Error::Source Error::source() const {
  if (auto* e = db()) return e;
  if (auto* e = io()) return e;
  if (auto* e = other()) return e;
  return std::monostate{};
}

std::string Error::to_string() const {
  // kind() is the variant's index, so Kind and the alternatives of Value must keep the same order;
  // otherwise the dereferences below would meet null.
  switch (kind()) {
    case Kind::Db: {
      const ChError& e = *db();
      if (e.kind() == ChError::Kind::Network) {
        // The underlying cause says more than the client's summary of it.
        return "Database connection failed: " + (e.cause() ? io_debug(*e.cause()) : e.debug());
      }
      // debug() adds just the bare name, TimedOut, since this kind has no payload.
      if (e.kind() == ChError::Kind::TimedOut) return "Database connection timed out: " + e.debug();
      return "Database error: " + e.to_string();
    }
    case Kind::BadRequest: return "Bad request: " + std::get<BadRequest>(value_).message;
    case Kind::Io: return "IO error: " + io()->to_string();
    case Kind::NotFound: return "Not found";
    case Kind::Forbidden: return "Forbidden: " + std::get<Forbidden>(value_).message;
    case Kind::Other: return other()->to_string();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    // Debug forms nest: a time-out gives Db(TimedOut).
    case Kind::Db: return "Db(" + db()->debug() + ")";
    case Kind::BadRequest: return "BadRequest(" + debug_quote(std::get<BadRequest>(value_).message) + ")";
    case Kind::Io: return "Io(" + io_debug(*io()) + ")";
    case Kind::NotFound: return "NotFound";
    case Kind::Forbidden: return "Forbidden(" + debug_quote(std::get<Forbidden>(value_).message) + ")";
    case Kind::Other: return "Other(" + other()->debug() + ")";
  }
  return {};
}

}  // namespace quon::api
