/*
 * Builds the hub's errors through one factory per cause and renders them as text. A factory sets
 * the kind and fills the field that kind uses; to_string(), source() and os_code() then choose by
 * kind_ which field to read. to_string() is also the base for to_infra() and for context(), which
 * turn an error into a foundation error or into a chain of messages.
 */
#include "hub/error.hpp"

#include <cerrno>

#include "infra/errno_text.hpp"

namespace quon::hub {

Error Error::http(uint16_t status, std::string body) {
  Error e(ErrorKind::Http);
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}

Error Error::websocket(std::string text) {
  Error e(ErrorKind::WebSocket);
  e.text_ = std::move(text);
  return e;
}

Error Error::tls(std::string text) {
  Error e(ErrorKind::Tls);
  e.text_ = std::move(text);
  return e;
}

Error Error::io(infra::Error err) {
  Error e(ErrorKind::Io);
  e.io_ = std::move(err);
  return e;
}

Error Error::io(infra::ErrorKind kind, std::string text) { return io(infra::Error(kind, std::move(text))); }

// The errno ends up inside io_, while from_errno() keeps it in errno_, so the same code displays
// as "IO error: ..." from here and as "Errno ..." from there.
Error Error::io_errno(int os_code) { return io(infra::Error::from_errno(os_code)); }

Error Error::from_errno(int os_code) {
  Error e(ErrorKind::Errno);
  e.errno_ = os_code;
  return e;
}

Error Error::other(std::string message) {
  Error e(ErrorKind::Other);
  e.chain_ = infra::ContextChain(std::move(message));
  return e;
}

Error Error::from_infra(const infra::Error& err) {
  Error e(ErrorKind::Other);
  e.chain_ = infra::ContextChain::from(err);
  return e;
}

// Keeps only the display text; the kind of the foundation error is not carried over.
Error Error::encoding(infra::Error err) {
  Error e(ErrorKind::Encoding);
  e.text_ = err.to_string();
  return e;
}

using infra::errno_text;

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Http: return fmt::format("HTTP {}: {}", status_, text_);
    case ErrorKind::WebSocket: return "WebSocket error: " + text_;
    case ErrorKind::Tls: return "TLS error: " + text_;
    case ErrorKind::Io: return "IO error: " + io_.message();
    case ErrorKind::Errno: return "Errno " + errno_text(errno_);
    case ErrorKind::Other: return chain_.to_string();
    case ErrorKind::Encoding: return "Ser/de error: " + text_;
  }
  return text_;
}

// Gives the cause without the prefix to_string() adds: a Tls error with text "bad record" displays
// as "TLS error: bad record" and has the source "bad record".
std::optional<std::string> Error::source() const {
  switch (kind_) {
    case ErrorKind::Http:
    case ErrorKind::WebSocket: return std::nullopt;
    case ErrorKind::Tls:
    case ErrorKind::Encoding: return text_;
    case ErrorKind::Io: return io_.message();
    case ErrorKind::Errno: return errno_text(errno_);
    case ErrorKind::Other:
      // A lone message is the error itself, so a cause exists only from the second entry on.
      if (chain_.size() < 2) return std::nullopt;
      return chain_.to_string(1);
  }
  return std::nullopt;
}

int Error::os_code() const {
  if (kind_ == ErrorKind::Io) return io_.os_code();
  if (kind_ == ErrorKind::Errno) return errno_;
  return 0;
}

infra::Error Error::to_infra() const {
  // For Io the kind survives, and the text includes the "IO error: " prefix because it comes from
  // to_string().
  return infra::Error(kind_ == ErrorKind::Io ? io_.kind() : infra::ErrorKind::Other, to_string());
}

// Works on a copy, so the caller's error stays unchanged.
Error Error::context(std::string_view ctx) const& {
  Error e = *this;
  return std::move(e).context(ctx);
}

// An Other error grows its own chain; any other kind is flattened to text in a new Other error.
// Http 403 with body "denied" under the context "connect" displays as "connect: HTTP 403: denied".
// After wrapping, is_io() is false and os_code() is 0, so callers that branch on these must do so
// first.
Error Error::context(std::string_view ctx) && {
  if (kind_ == ErrorKind::Other) {
    chain_ = std::move(chain_).context(std::string(ctx));
    return std::move(*this);
  }
  // A context over an I/O error shows the I/O error's own text.
  std::string cause = kind_ == ErrorKind::Io ? io_.message() : to_string();
  Error e(ErrorKind::Other);
  e.chain_ = infra::ContextChain(std::move(cause)).context(std::string(ctx));
  return e;
}

}  // namespace quon::hub
